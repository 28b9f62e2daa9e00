// The file tests behind ready-proxy resolution: whether a file may serve as
// a job's proxy, whether it is not older than the source, and whether a
// staged proxy is still the file that was staged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarvo::ingestion::scheduler {

// An existing, non-empty regular file that FFmpeg opens as media (the open
// and stream-info read ffprobe makes before it lists anything).
bool is_valid_proxy_artifact(const std::filesystem::path& path);
// True when the proxy's modification time is not before the source's; false
// when either file cannot be examined.
bool is_proxy_fresh_against_source(const std::filesystem::path& source,
                                   const std::filesystem::path& proxy);
// A non-empty regular file of the expected size (any size when none is
// expected). Probes nothing.
bool has_staged_proxy_artifact(const std::filesystem::path& path,
                               std::optional<std::uint64_t> expected_size);

}  // namespace zarvo::ingestion::scheduler
