// One JSON file per (video file, resolved settings) in the active
// workspace's cache, so a repeated scan returns its stored response at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/shell/app_handle.h"
#include "static_scan/detector.h"
#include "static_scan/records.h"
#include "static_scan/sampling.h"

namespace zarvo::static_scan {

inline constexpr std::uint32_t kStaticScanScannerVersion = 2;
inline constexpr std::string_view kStaticScanCacheDirName = "static-camera-scans";

struct StaticScanCacheContext {
  std::string cache_key;  // 64 lowercase hexadecimal characters
  std::filesystem::path cache_path;
};

// What the key covers besides the file itself.
struct StaticScanCacheKeyParams {
  double duration_sec = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  double scan_start_sec = 0;
  double scan_end_sec = 0;
  std::vector<StaticCameraScanReferenceWindow> reference_windows;
  const ScanSamplingPlan* sampling_plan = nullptr;
  std::uint32_t scan_width = 0;
  std::uint32_t scan_height = 0;
  FrameDiffDetectorConfig detector;
  double merge_gap_sec = 0;
  StaticCameraScanExecutionMode execution_mode = StaticCameraScanExecutionMode::kSinglePass;
};

// Milliseconds since 1970 of a file time; none before 1970.
std::optional<unsigned __int128> system_time_to_unix_millis(std::filesystem::file_time_type time);

// SHA-256 of the compact JSON of the key input, in hexadecimal.
Result<std::string> static_scan_cache_key(const StaticCameraScanCacheKeyInput& input);

Result<StaticScanCacheContext> build_static_scan_cache_context(const platform::shell::AppHandle& app,
                                                               const std::filesystem::path& video_path,
                                                               const StaticScanCacheKeyParams& params);

// The stored response when the file is readable, well formed, of this
// scanner version and of this key; none otherwise. Never fails.
std::optional<StaticCameraScanResponse> read_static_scan_cache(const StaticScanCacheContext& context);

// Written to "<key>.json.tmp.<uuid>" beside the cache file, synced and
// renamed over it in one step; the temporary file never outlives a failure.
Status write_static_scan_cache(const StaticScanCacheContext& context,
                               const StaticCameraScanResponse& response);

}  // namespace zarvo::static_scan
