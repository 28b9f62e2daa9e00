/*
 * Turns a scan request and the video's measurements into one StaticScanSettings. plan_static_scan
 * drives the work: it sizes the frames, fixes the time window, resolves the reference and sampling
 * plans, then derives the detector and execution settings. The first step that fails ends planning
 * with its error. The functions here share no state.
 */
#include "static_scan/planning.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvo::static_scan {
namespace {

constexpr double kDefaultScanFps = 2.0;
constexpr std::uint32_t kDefaultScanWidth = 320;
constexpr std::uint32_t kDefaultDiffThreshold = 30;
constexpr double kDefaultMinChangedRatio = 0.0025;
constexpr double kDefaultMergeGapSec = 1.5;

}  // namespace

// The window is cut to 0..duration: start -2 and end 50 on a 10 second video give 0..10. Start 5
// with end 3 gives 5..5, which is empty and so an error.
Result<std::pair<double, double>> resolve_scan_scope(std::optional<double> start,
                                                     std::optional<double> end, double duration) {
  // fmin/fmax ignore a NaN operand, so a NaN start becomes 0.
  double s = start ? std::fmax(*start, 0.0) : 0.0;
  s = std::fmin(s, duration);
  double e = end ? *end : duration;
  if (std::isfinite(s)) {
    // A NaN end becomes the start here, so it too ends as an empty window.
    e = std::fmin(duration, std::fmax(e, s));
    if (s < e && std::isfinite(e)) return std::make_pair(s, e);
  }
  return make_error("Scan range must resolve to a non-empty video window", ErrorKind::kInvalidInput);
}

Result<std::uint32_t> compute_scaled_height(std::uint32_t w, std::uint32_t h, std::uint32_t target) {
  if (w == 0 || h == 0 || target == 0) {
    return make_error("Cannot scale from zero-sized dimensions", ErrorKind::kInvalidInput);
  }
  // 1920x1080 at target 320 gives 1080 * 320 / 1920 = 180. Working in double keeps the product
  // from overflowing 32 bits.
  const double x = std::round(static_cast<double>(h) * target / w);
  // Converting a double beyond the 32-bit range is undefined, hence the clamp before the cast.
  const double clamped = std::clamp(x, 0.0, 4294967295.0);
  // A very flat source, such as 10000x10 at 320, rounds 0.32 to 0, so the height is raised to 1.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
}

FrameDiffDetectorConfig resolve_detector_config(const StaticCameraScanRequest& request) {
  FrameDiffDetectorConfig config;
  const double ratio = request.min_changed_ratio.value_or(kDefaultMinChangedRatio);
  config.min_changed_ratio = static_cast<float>(std::fmin(1.0, std::fmax(0.0001, ratio)));
  config.cell_size_px = 16;
  config.cell_active_ratio = 0.12f;
  const std::uint32_t threshold = request.diff_threshold.value_or(kDefaultDiffThreshold);
  // Clamped before narrowing: 300 becomes 255, where a bare cast to 8 bits would give 44.
  config.diff_threshold = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(threshold, 1, 255));
  return config;
}

StaticCameraScanCacheStatus initial_cache_status(StaticCameraScanCacheMode mode) {
  switch (mode) {
    case StaticCameraScanCacheMode::kUse:
      return StaticCameraScanCacheStatus::kMiss;
    case StaticCameraScanCacheMode::kRefresh:
      return StaticCameraScanCacheStatus::kRefresh;
    case StaticCameraScanCacheMode::kDisabled:
      break;
  }
  return StaticCameraScanCacheStatus::kDisabled;
}

Result<StaticScanSettings> plan_static_scan(const StaticCameraScanRequest& request,
                                            double video_duration, std::uint32_t video_width,
                                            std::uint32_t video_height, std::string_view video_path,
                                            std::optional<std::uint32_t> processors) {
  StaticScanSettings s;
  s.cache_mode = request.cache_mode.value_or(StaticCameraScanCacheMode::kUse);
  const StaticCameraScanExecutionMode requested_mode =
      request.execution_mode.value_or(StaticCameraScanExecutionMode::kAuto);
  s.hardware_decode = request.hardware_decode;
  s.emit_partial_events = request.emit_partial_events;

  // The width is clamped before the height is derived from it: 1000 becomes 640, and a 1920x1080
  // video then gets 360 rows.
  s.scan_width = std::clamp<std::uint32_t>(request.scan_width.value_or(kDefaultScanWidth), 64, 640);
  ZARVO_ASSIGN_OR_RETURN(s.scan_height, compute_scaled_height(video_width, video_height, s.scan_width));
  const double requested_fps = request.scan_fps.value_or(kDefaultScanFps);
  ZARVO_ASSIGN_OR_RETURN(auto scope, resolve_scan_scope(request.start_sec, request.end_sec, video_duration));
  s.scope_start_sec = scope.first;
  s.scope_end_sec = scope.second;
  ZARVO_ASSIGN_OR_RETURN(s.reference_plans,
                         resolve_reference_sampling_plans(request.reference_windows, video_duration));
  // A NaN rate drops out in fmax and becomes 0.25.
  const double fps = std::fmin(12.0, std::fmax(0.25, requested_fps));
  ZARVO_ASSIGN_OR_RETURN(s.sampling_plan, resolve_scan_sampling_plan(request.mode, fps, video_path,
                                                                     s.scope_start_sec, s.scope_end_sec));

  // NaN means "no bound yet", since fmin and fmax skip it. Windows 5..8 and 2..4 give the span
  // 2..8, gap included; with no windows both bounds stay NaN and become 0 below.
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  for (const ReferenceSamplingPlan& p : s.reference_plans) {
    s.reference_windows.push_back({p.start_sec, p.end_sec, p.target_frames});
    lo = std::fmin(lo, p.start_sec);
    hi = std::fmax(hi, p.end_sec);
  }
  s.reference_span_start_sec = std::isnan(lo) ? 0.0 : lo;
  s.reference_span_end_sec = std::isnan(hi) ? 0.0 : hi;

  s.detector = resolve_detector_config(request);
  s.merge_gap_sec = std::fmin(10.0, std::fmax(0.0, request.merge_gap_sec.value_or(kDefaultMergeGapSec)));
  s.sample_interval_sec = s.sampling_plan.sample_interval_sec();
  const double window = std::fmax(0.0, s.scope_end_sec - s.scope_start_sec);
  // Without a given count the argument is left off, so resolve_scan_execution settles it by
  // itself.
  s.execution = processors ? resolve_scan_execution(requested_mode, s.sampling_plan,
                                                    request.decoder_count, window, processors)
                           : resolve_scan_execution(requested_mode, s.sampling_plan,
                                                    request.decoder_count, window);
  return s;
}

}  // namespace zarvo::static_scan
