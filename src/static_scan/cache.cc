/*
 * Stores scan responses on disk under a name derived from the video's state and the scan settings.
 * A context is built first; it carries the hash key and the file path that both the reader and the
 * writer use. Reading treats every problem as a miss, so the caller simply scans again, while
 * writing reports its errors. A changed file size or modification time leads to a different key,
 * which leaves the older entry unread instead of overwriting it.
 */
#include "static_scan/cache.h"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"
#include "storage/workspace_paths.h"

namespace zarvo::static_scan {

// The sign is tested before the casts to unsigned, where a negative count would turn into a huge
// number. Fractions of a millisecond are cut off: 1.2399 s after the epoch gives 1239.
std::optional<unsigned __int128> system_time_to_unix_millis(std::filesystem::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto since = system.time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<unsigned __int128>(secs.count()) * 1000 +
         static_cast<unsigned __int128>(nanos.count() / 1000000);
}

// Hashes the JSON text, so two scans share an entry only when every field of the input is written
// identically.
Result<std::string> static_scan_cache_key(const StaticCameraScanCacheKeyInput& input) {
  return base::sha256_hex(to_json_text(input));
}

// The source must be readable for status and size, or the call fails. The canonical path and the
// modification time are optional: without them the path as given and an empty time go into the
// key.
Result<StaticScanCacheContext> build_static_scan_cache_context(const platform::shell::AppHandle& app,
                                                               const std::filesystem::path& video_path,
                                                               const StaticScanCacheKeyParams& params) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(video_path, ec);
  const std::uintmax_t size = ec ? 0 : std::filesystem::file_size(video_path, ec);
  // The exists test catches a missing file that is reported through its type and not through ec;
  // the error then needs a code supplied here.
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(storage::fs_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))
                               .with_context(fmt::format("Failed to stat source video for static scan cache: {}",
                                                         video_path.string())));
  }
  std::error_code canonical_ec;
  std::filesystem::path canonical = std::filesystem::canonical(video_path, canonical_ec);
  if (canonical_ec) canonical = video_path;
  std::error_code time_ec;
  const std::filesystem::file_time_type mtime = std::filesystem::last_write_time(video_path, time_ec);

  StaticCameraScanCacheKeyInput input;
  input.scanner_version = kStaticScanScannerVersion;
  // A file path may hold arbitrary bytes, but the key is hashed as JSON text, hence the
  // conversion.
  input.canonical_path = base::from_utf8_lossy(canonical.string());
  input.file_size = size;
  input.file_mtime_ms = time_ec ? std::nullopt : system_time_to_unix_millis(mtime);
  input.duration_sec = params.duration_sec;
  input.source_width = params.source_width;
  input.source_height = params.source_height;
  input.scan_start_sec = params.scan_start_sec;
  input.scan_end_sec = params.scan_end_sec;
  input.reference_windows = params.reference_windows;
  // sampling_plan is null by default and is dereferenced here, so the caller has to set it and
  // keep the plan alive during this call.
  input.scan_mode = params.sampling_plan->mode();
  const UniformFps* uniform = params.sampling_plan->uniform();
  // A plan that is not uniform has no single rate and is keyed with 0.0; scan_mode is part of the
  // key beside it.
  input.scan_fps = uniform ? uniform->fps : 0.0;
  input.scan_width = params.scan_width;
  input.scan_height = params.scan_height;
  input.diff_threshold = params.detector.diff_threshold;
  input.min_changed_ratio = params.detector.min_changed_ratio;
  input.merge_gap_sec = params.merge_gap_sec;
  input.execution_mode = params.execution_mode;
  Result<std::string> key = static_scan_cache_key(input);
  if (!key) return std::unexpected(key.error().with_context("Failed to serialize scan cache key"));

  Result<std::filesystem::path> cache_dir = storage::active_workspace_cache_dir(app);
  if (!cache_dir) {
    return std::unexpected(cache_dir.error().with_context("Failed to resolve active workspace cache directory"));
  }
  std::filesystem::path path = *cache_dir / kStaticScanCacheDirName / (*key + ".json");
  // The path is composed above, before the key is moved out of its Result.
  return StaticScanCacheContext{std::move(*key), std::move(path)};
}

std::optional<StaticCameraScanResponse> read_static_scan_cache(const StaticScanCacheContext& context) {
  Result<std::string> text = storage::read_whole_file(context.cache_path);
  if (!text) return std::nullopt;
  Result<StaticCameraScanCacheRecord> record = read_cache_record(*text);
  if (!record) return std::nullopt;
  if (record->scanner_version != kStaticScanScannerVersion) return std::nullopt;
  // The file name alone is not trusted to identify the record: one copied or renamed to another
  // key's name is a miss.
  if (record->cache_key != context.cache_key) return std::nullopt;
  return std::move(record->response);
}

// Writes a temporary file and renames it over the target, so a reader finds either the old record
// or the whole new one. The random part of the name keeps two writers of the same key off each
// other's temporary file.
Status write_static_scan_cache(const StaticScanCacheContext& context,
                               const StaticCameraScanResponse& response) {
  const std::filesystem::path dir = context.cache_path.parent_path();
  if (dir.empty()) return make_error("Static scan cache path has no parent", ErrorKind::kInvalidInput);
  if (Status made = storage::create_dir_all(dir); !made) {
    return std::unexpected(made.error().with_context(
        fmt::format("Failed to create static camera scan cache directory: {}", dir.string())));
  }
  const StaticCameraScanCacheRecord record{kStaticScanScannerVersion, context.cache_key, response};
  const std::string bytes = to_json_text(record);
  std::filesystem::path temp = context.cache_path;
  // Only the last extension is replaced, so "<key>.json" becomes "<key>.json.tmp.<uuid>" in the
  // same folder, which lets the rename stay within one file system.
  temp.replace_extension(fmt::format("json.tmp.{}", base::uuid_v4()));
  auto replaced = storage::replace_file_atomically(context.cache_path, temp, bytes);
  if (replaced) return ok();
  // The failed step decides whether the message names the temporary file or the final one.
  switch (replaced.error().step) {
    case storage::AtomicWriteStep::kCreateTemp:
    case storage::AtomicWriteStep::kWrite:
    case storage::AtomicWriteStep::kSync:
      return std::unexpected(std::move(replaced.error().error)
                                 .with_context(fmt::format("Failed to write temporary static scan cache file: {}",
                                                           temp.string())));
    case storage::AtomicWriteStep::kRename:
      return std::unexpected(std::move(replaced.error().error)
                                 .with_context(fmt::format("Failed to move static scan cache into place: {}",
                                                           context.cache_path.string())));
    case storage::AtomicWriteStep::kSyncFolder:
      // The record is in place; a folder that cannot be synced only risks
      // losing a cache entry to a crash, which costs one rescan.
      break;
  }
  return ok();
}

}  // namespace zarvo::static_scan
