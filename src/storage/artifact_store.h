// The content-addressed thumbnail store: each distinct JPEG is kept once under
// the SHA-256 of its bytes in a two-level sharded tree below the application's
// own data directory (not the workspace's), and referred to by path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::platform::shell {
class AppHandle;
}

namespace zarvo::storage {

// Stores `bytes` (not inspected) and returns the stored file's path as text.
// A stored file is never rewritten: an existing one is returned as it is.
// Writes go through a synced ".tmp-<digest>-<uuid>" sibling and a rename, so
// concurrent stores of the same image are safe. `app` is required.
Result<std::string> put_jpeg(const platform::shell::AppHandle* app, std::span<const uint8_t> bytes);

// <first resolvable shell dir>/storage/thumbnails, created when missing.
Result<std::filesystem::path> get_thumbnails_dir_sync(const platform::shell::AppHandle& app);

// The first present root (application data, local data, cache) joined with
// storage/thumbnails.
Result<std::filesystem::path> resolve_owned_thumbnail_storage_dir_from_roots(
    const std::optional<std::filesystem::path>& app_data_dir,
    const std::optional<std::filesystem::path>& app_local_data_dir,
    const std::optional<std::filesystem::path>& app_cache_dir);

// `dir` as given when anything exists there, else created with its parents.
Result<std::filesystem::path> ensure_thumbnail_storage_dir(std::filesystem::path dir);

// dir/<digest bytes 1-2>/<bytes 3-4>/<digest>.<extension without leading dots>;
// shards fall back as the text's length and character boundaries require.
std::filesystem::path get_sharded_thumbnail_path(const std::filesystem::path& dir,
                                                 std::string_view digest,
                                                 std::string_view extension);

}  // namespace zarvo::storage
