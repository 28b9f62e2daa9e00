/*
 * Answers a metadata lookup by trying its sources in a fixed order and stopping at the first
 * success. One resolved path feeds the cache key, the worker and the native fallback, so spellings
 * of one existing absolute path come down to the same lookup. Only the worker's answer is stored,
 * and when every source fails the caller gets the worker's error.
 */
#include "media/quick_metadata.h"

#include <sys/stat.h>

#include "base/unicode.h"
#include "media/native_services.h"
#include "media/worker_client.h"
#include "storage/cache_manager.h"

namespace zarvo::media {

std::filesystem::path resolve_media_path_for_runtime(std::string_view media_path) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t b = media_path.find_first_not_of(blanks);
  // An all-blank path must leave here: substr throws on a start of npos.
  if (b == std::string_view::npos) return {};
  std::filesystem::path trimmed(
      std::string(media_path.substr(b, media_path.find_last_not_of(blanks) - b + 1)));
  struct stat st;
  if (!trimmed.is_absolute() || ::stat(trimmed.c_str(), &st) != 0) return trimmed;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(trimmed, ec);
  return ec ? trimmed : canonical;
}

Result<QuickVideoMetadata> get_quick_video_metadata_inner(const platform::shell::AppHandle& app,
                                                          std::string_view media_path) {
  const std::string path = base::from_utf8_lossy(resolve_media_path_for_runtime(media_path).string());
  std::optional<storage::CacheManager> cache;
  std::string key;
  // A missing workspace or an unreadable file only costs the cache.
  if (Result<storage::CacheManager> manager = storage::CacheManager::create(app)) {
    if (Result<std::string> identity = storage::CacheManager::generate_key(path)) {
      cache.emplace(std::move(*manager));
      key = std::string(kQuickMetadataCachePrefix) + "-" + *identity;
    }
  }
  if (cache) {
    if (std::optional<QuickVideoMetadata> hit = cache->get_json<QuickVideoMetadata>(key)) return *hit;
  }
  Result<QuickVideoMetadata> probed = probe_video_metadata_via_worker(app, path);
  if (probed) {
    if (cache) (void)cache->set_json(key, *probed);
    return probed;
  }
  // A native answer is returned unstored, so the next lookup asks the worker again.
  if (std::optional<QuickVideoMetadata> native = get_video_metadata_native(path)) return *native;
  return probed;
}

}  // namespace zarvo::media
