// A finished run's proxy file recorded as the video's default ready proxy
// variant, with the video's proxy columns then rewritten from the variants
// table; and the file test that decides whether a staged proxy counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/transaction.h"

namespace zarvo::ingestion::persist {

// Used when a run's options name no proxy profile.
inline constexpr std::string_view kDefaultProxyProfile = "balanced";

// An existing, non-empty regular file that ffprobe reads as media. The same
// test the scheduler applies to ready proxies; never fails.
bool is_valid_proxy_file(const std::filesystem::path& path);

// The profile a recording would store: the given name or "balanced",
// compared byte for byte against the four accepted names. Otherwise
// "Unknown optimized variant profile: {}".
Result<std::string> accepted_proxy_profile(const std::optional<std::string>& profile);

// Makes `file_path` the video's default ready 'proxy' variant (taking over
// an existing row of that file, which keeps its id, created_at, dimensions
// and codec) and projects the default ready proxy onto the video's proxy
// columns. All in one transaction of its own, so a failed statement leaves
// the earlier default in place. Errors are the database's own texts; an
// unknown profile writes nothing.
Status record_proxy_variant_ready(const db::DbPool& pool, std::string_view video_id,
                                  std::string_view file_path,
                                  const std::optional<std::string>& profile,
                                  std::optional<std::uint64_t> size_bytes);

// The same statements on an open transaction; the caller commits.
Status record_proxy_variant_ready_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                          std::string_view file_path,
                                          const std::optional<std::string>& profile,
                                          std::optional<std::uint64_t> size_bytes);

}  // namespace zarvo::ingestion::persist
