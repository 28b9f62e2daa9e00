// Which frames a scan looks at and which time each stands for: a uniform
// rate or the key frames probed with ffprobe, and the resolved reference
// windows the background is sampled from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/process/child.h"
#include "static_scan/records.h"

namespace zarvo::static_scan {

struct UniformFps {
  double start_sec = 0;
  double duration_sec = 0;
  double fps = 0;
  friend bool operator==(const UniformFps&, const UniformFps&) = default;
};

struct Keyframes {
  std::vector<double> timestamps;  // ascending, at least one
  double interval_hint_sec = 0;    // 0.25..2
  friend bool operator==(const Keyframes&, const Keyframes&) = default;
};

// Either variant converts implicitly: a plan is nothing but one of them.
class ScanSamplingPlan {
 public:
  ScanSamplingPlan(UniformFps plan) : plan_(plan) {}
  ScanSamplingPlan(Keyframes plan) : plan_(std::move(plan)) {}

  const UniformFps* uniform() const { return std::get_if<UniformFps>(&plan_); }
  const Keyframes* keyframes() const { return std::get_if<Keyframes>(&plan_); }
  StaticCameraScanMode mode() const {
    return uniform() ? StaticCameraScanMode::kUniform : StaticCameraScanMode::kKeyframes;
  }

  // "Missing keyframe timestamp for sampled frame {}" past the last key frame.
  Result<double> timestamp_for_frame(std::uint64_t index) const;
  std::uint32_t estimated_frames_total(double duration_sec) const;
  std::uint32_t progress_emit_interval_frames(double duration_sec) const;
  std::string progress_message(std::uint32_t estimated_frames) const;
  // 1 / max(fps, 0.25), or the key-frame interval hint.
  double sample_interval_sec() const;
  // The span the scan loops measure: the uniform duration, or the last key
  // frame minus the first.
  double span_sec() const;

  friend bool operator==(const ScanSamplingPlan&, const ScanSamplingPlan&) = default;

 private:
  std::variant<UniformFps, Keyframes> plan_;
};

struct ReferenceSamplingPlan {
  std::optional<std::uint32_t> target_frames;
  double start_sec = 0;
  double end_sec = 0;
  double duration_sec = 0;
  double fps = 0;
  friend bool operator==(const ReferenceSamplingPlan&, const ReferenceSamplingPlan&) = default;
};

// "Reference ranges must be at least 0.2 seconds after clamping to video
// duration" for a window shorter than that.
Result<std::vector<ReferenceSamplingPlan>> resolve_reference_sampling_plans(
    const std::vector<StaticCameraScanReferenceWindow>& windows, double video_duration_sec);

double estimate_keyframe_interval_hint_sec(const std::vector<double>& timestamps,
                                           double fallback_sec);

using TimeRange = std::pair<double, double>;

// ffprobe's key-frame listing of the first video stream. A range is read
// with "-read_intervals" and enforced again on the parsed times.
Result<platform::process::Output> run_keyframe_ffprobe_command(std::string_view video_path,
                                                               std::string_view ffprobe_path,
                                                               bool skip_audio,
                                                               std::optional<TimeRange> range);

// The key-frame times parsed from ffprobe's JSON, filtered to `range`,
// sorted, near-duplicates (< 0.5 ms) dropped.
Result<std::vector<double>> parse_keyframe_timestamps(std::string_view json_text,
                                                      std::optional<TimeRange> range);

Result<std::vector<double>> collect_keyframe_timestamps_blocking(std::string_view video_path,
                                                                 std::optional<TimeRange> range);
// The blocking probe on a worker thread; "Keyframe timestamp probe task
// failed" when that thread's task itself fails.
Result<std::vector<double>> collect_keyframe_timestamps(std::string video_path,
                                                        std::optional<TimeRange> range);

// The scan plan of a mode over the scope [start, end]; `fps` already clamped.
Result<ScanSamplingPlan> resolve_scan_sampling_plan(StaticCameraScanMode mode, double fps,
                                                    std::string_view video_path, double start_sec,
                                                    double end_sec);

}  // namespace zarvo::static_scan
