// A request and the video's size and length resolved into the settings every
// later stage of a scan uses: defaults filled in, every number clamped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "static_scan/detector.h"
#include "static_scan/execution.h"
#include "static_scan/records.h"
#include "static_scan/sampling.h"

namespace zarvo::static_scan {

struct StaticScanSettings {
  double scope_start_sec = 0;
  double scope_end_sec = 0;
  std::uint32_t scan_width = 0;
  std::uint32_t scan_height = 0;
  ScanSamplingPlan sampling_plan = UniformFps{};
  double sample_interval_sec = 0;
  std::vector<ReferenceSamplingPlan> reference_plans;
  std::vector<StaticCameraScanReferenceWindow> reference_windows;
  double reference_span_start_sec = 0;
  double reference_span_end_sec = 0;
  FrameDiffDetectorConfig detector;
  double merge_gap_sec = 0;
  ScanExecutionPlan execution;
  StaticCameraScanHardwareDecode hardware_decode = StaticCameraScanHardwareDecode::kAuto;
  bool emit_partial_events = false;
  StaticCameraScanCacheMode cache_mode = StaticCameraScanCacheMode::kUse;
};

// "Scan range must resolve to a non-empty video window".
Result<std::pair<double, double>> resolve_scan_scope(std::optional<double> start,
                                                     std::optional<double> end, double duration);

// Height for `target_width` keeping the aspect ratio, at least 1;
// "Cannot scale from zero-sized dimensions".
Result<std::uint32_t> compute_scaled_height(std::uint32_t source_width, std::uint32_t source_height,
                                            std::uint32_t target_width);

// The request's detector settings with their defaults and clamps.
FrameDiffDetectorConfig resolve_detector_config(const StaticCameraScanRequest& request);

// `processors` stands in for the machine's count when given (tests).
Result<StaticScanSettings> plan_static_scan(const StaticCameraScanRequest& request,
                                            double video_duration, std::uint32_t video_width,
                                            std::uint32_t video_height, std::string_view video_path,
                                            std::optional<std::uint32_t> processors = std::nullopt);

StaticCameraScanCacheStatus initial_cache_status(StaticCameraScanCacheMode mode);

}  // namespace zarvo::static_scan
