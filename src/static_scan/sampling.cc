/*
 * Decides which moments of a video a scan looks at, either evenly spaced from a start time and a
 * rate or taken from the keyframe times ffprobe lists. resolve_scan_sampling_plan builds the plan;
 * in keyframe mode it waits for a pool worker that runs ffprobe, then parses, filters and sorts
 * the times and estimates their usual gap. The plan's methods answer frame times, totals and
 * progress spacing from whichever form it holds. Reference windows are resolved separately and
 * need no probe.
 */
#include "static_scan/sampling.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/log.h"
#include "base/unicode.h"
#include "concurrency/blocking_pool.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"

namespace zarvo::static_scan {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::static_camera_scan";
// Applies to each ffprobe run on its own, so a probe that needs its second run can take about
// twice this.
constexpr std::chrono::seconds kKeyframeProbeLimit{60};

// ceil(max(d, 0) * max(fps, 0)) within u32; NaN counts as 0.
std::uint32_t frames_for(double duration_sec, double fps) {
  const double product = std::ceil(std::max(duration_sec, 0.0) * std::max(fps, 0.0));
  // std::max hands back a NaN first argument, and the negated comparison catches it here. Both
  // bounds are checked before the cast because converting an out-of-range double to an integer is
  // undefined. For example, 10.1 s at 2.5 fps gives 25.25, so 26 frames.
  if (!(product > 0)) return 0;
  if (product >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(product);
}

std::uint32_t clamp_u32_round(double x) {
  const double r = std::round(x);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Reads a time given as a JSON number or as text, such as "1.250000". Missing members and text
// that is not wholly a number, such as "N/A", give nullopt, which lets the caller try the next
// field name.
std::optional<double> timestamp_member(const nlohmann::json& frame, const char* name) {
  auto it = frame.find(name);
  if (it == frame.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Distinguishes the probe's own error from its worker task failing.
struct ProbeOutcome {
  Result<std::vector<double>> timestamps;
};

}  // namespace

// At 2 fps from 10 s, frame 6 is at 13 s. The rate is floored at 0.25, so a zero rate steps 4 s at
// a time instead of dividing by zero. A uniform plan has no last index; a keyframe plan fails past
// its list.
Result<double> ScanSamplingPlan::timestamp_for_frame(std::uint64_t index) const {
  if (const UniformFps* u = uniform()) {
    return u->start_sec + static_cast<double>(index) / std::max(u->fps, 0.25);
  }
  // Relies on keyframes() being non-null whenever uniform() is null, as do the other methods of
  // the plan.
  const Keyframes& k = *keyframes();
  if (index >= k.timestamps.size()) {
    return make_errorf(ErrorKind::kInvalidInput, "Missing keyframe timestamp for sampled frame {}",
                       index);
  }
  return k.timestamps[index];
}

// At least 1 in both forms. A keyframe plan counts its list and ignores the duration.
std::uint32_t ScanSamplingPlan::estimated_frames_total(double duration_sec) const {
  if (const UniformFps* u = uniform()) return std::max<std::uint32_t>(1, frames_for(duration_sec, u->fps));
  const std::size_t n = keyframes()->timestamps.size();
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Roughly the number of samples in five seconds of video, and never 0. A uniform 2 fps gives 10;
// 30 keyframes over 60 s are 0.5 per second, so 2.5 rounds to 3. The duration is floored at one
// second to keep the division sane for tiny or zero lengths.
std::uint32_t ScanSamplingPlan::progress_emit_interval_frames(double duration_sec) const {
  double rate = 0;
  if (const UniformFps* u = uniform()) {
    rate = u->fps;
  } else {
    rate = static_cast<double>(keyframes()->timestamps.size()) / std::max(duration_sec, 1.0);
  }
  return std::max<std::uint32_t>(1, clamp_u32_round(5.0 * std::max(rate, 0.25)));
}

std::string ScanSamplingPlan::progress_message(std::uint32_t estimated_frames) const {
  if (const UniformFps* u = uniform()) {
    return fmt::format("Scanning video at {:.2f} fps across roughly {} sampled frames.", u->fps,
                       estimated_frames);
  }
  return fmt::format("Scanning keyframes only across roughly {} sampled frames.", estimated_frames);
}

double ScanSamplingPlan::sample_interval_sec() const {
  if (const UniformFps* u = uniform()) return 1.0 / std::max(u->fps, 0.25);
  return keyframes()->interval_hint_sec;
}

// For keyframes this is the distance from first to last, so a single keyframe spans 0 even in a
// long scan range.
double ScanSamplingPlan::span_sec() const {
  if (const UniformFps* u = uniform()) return u->duration_sec;
  const std::vector<double>& t = keyframes()->timestamps;
  return t.empty() ? 0.0 : t.back() - t.front();
}

// All or nothing: the first window that is too short after clamping fails the whole call. Plans
// come back in the order of the windows.
Result<std::vector<ReferenceSamplingPlan>> resolve_reference_sampling_plans(
    const std::vector<StaticCameraScanReferenceWindow>& windows, double d) {
  std::vector<StaticCameraScanReferenceWindow> effective = windows;
  if (effective.empty()) {
    // With no windows given, the first second of the video is the reference. For a video of 0.1 s
    // the end is raised to 0.2, clamped back to 0.1 below, and then rejected as too short.
    effective.push_back({0.0, std::max(std::min(d, 1.0), 0.2), std::nullopt});
  }
  std::vector<ReferenceSamplingPlan> plans;
  for (const StaticCameraScanReferenceWindow& w : effective) {
    const double requested_start = std::isnan(w.start_sec) ? 0.0 : w.start_sec;
    const double start = std::fmin(d, std::fmax(requested_start, 0.0));
    // fmax and fmin ignore a NaN operand, so a NaN end becomes the start and the zero length is
    // rejected below. An end before the start goes the same way.
    const double end = std::fmin(d, std::fmax(w.end_sec, start));
    const double length = end - start;
    if (!std::isfinite(length) || length < 0.2) {
      return make_error(
          "Reference ranges must be at least 0.2 seconds after clamping to video duration",
          ErrorKind::kInvalidInput);
    }
    ReferenceSamplingPlan plan{std::nullopt, start, end, length, 10.0};
    // A count of 0 is treated as absent and keeps the default 10 fps. Otherwise the rate follows
    // from the count: 8 frames over 4 s give 2 fps. 100 frames over 2 s would need 50 fps, so the
    // rate stops at 30 while target_frames stays 100.
    if (w.frame_count && *w.frame_count != 0) {
      plan.target_frames = std::min<std::uint32_t>(*w.frame_count, 1000);
      plan.fps = std::clamp(static_cast<double>(*plan.target_frames) / length, 0.25, 30.0);
    }
    plans.push_back(plan);
  }
  return plans;
}

// Uses the median gap so that a few long stretches without keyframes don't distort the hint. Times
// 0, 1, 1.5 and 5 have gaps 1, 0.5 and 3.5, whose median is 1. With an even number of gaps the
// upper middle one is taken. The result, fallback included, stays within 0.25 to 2 seconds.
double estimate_keyframe_interval_hint_sec(const std::vector<double>& timestamps,
                                           double fallback_sec) {
  const auto clamp_hint = [](double x) { return std::fmin(2.0, std::fmax(0.25, x)); };
  if (timestamps.size() < 2) return clamp_hint(fallback_sec);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < timestamps.size(); ++i) {
    const double gap = timestamps[i] - timestamps[i - 1];
    if (std::isfinite(gap) && gap > 0) gaps.push_back(gap);
  }
  if (gaps.empty()) return clamp_hint(fallback_sec);
  std::sort(gaps.begin(), gaps.end());
  return clamp_hint(gaps[gaps.size() / 2]);
}

// An ffprobe that runs but exits with a failure still comes back as a normal Output, so callers
// must check its status. Only a bad path argument or a failure of the runner itself is an error
// here.
Result<platform::process::Output> run_keyframe_ffprobe_command(std::string_view video_path,
                                                               std::string_view ffprobe_path,
                                                               bool skip_audio,
                                                               std::optional<TimeRange> range) {
  // ffprobe has no "-an": "-select_streams v:0" already keeps audio out, so
  // the audio-less rerun asks for the same listing.
  (void)skip_audio;
  ZARVO_ASSIGN_OR_RETURN(std::string input, media::tool_path_argument(video_path));
  platform::process::Command command{std::string(ffprobe_path)};
  media::configure_background_process(command);
  command.args({"-v", "error"});
  if (range) {
    const double length = std::max(range->second - range->first, 0.0);
    // The form is start%+length, so the range 12.5 to 20 becomes "12.500000%+7.500000". A reversed
    // range asks for length 0.
    command.args({"-read_intervals", fmt::format("{:.6f}%+{:.6f}", range->first, length)});
  }
  // "nokey" makes the decoder skip everything but keyframes. The three time fields must match the
  // names parse_keyframe_timestamps looks up.
  command.args({"-skip_frame", "nokey", "-select_streams", "v:0", "-show_entries",
                "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time", "-of", "json"});
  command.arg(std::move(input));
  Result<platform::process::Output> output =
      media::run_command_with_timeout(std::move(command), kKeyframeProbeLimit);
  if (!output) {
    return make_errorf(output.error().kind(),
                       "Failed to run ffprobe for static camera scan keyframes: {}",
                       output.error().message());
  }
  return output;
}

// Only malformed JSON is an error. A missing or non-array "frames" gives an empty list, and
// unusable entries are skipped one by one.
Result<std::vector<double>> parse_keyframe_timestamps(std::string_view json_text,
                                                      std::optional<TimeRange> range) {
  Result<nlohmann::json> parsed = json::parse(json_text);
  if (!parsed) {
    ZARVO_WARN(kLogTarget, "Invalid ffprobe keyframe json output error=\"{}\"", parsed.error().message());
    return make_error("Invalid ffprobe keyframe json output", ErrorKind::kParse);
  }
  std::vector<double> kept;
  const nlohmann::json* frames = nullptr;
  if (parsed->is_object()) {
    auto it = parsed->find("frames");
    if (it != parsed->end() && it->is_array()) frames = &*it;
  }
  if (frames != nullptr) {
    for (const nlohmann::json& frame : *frames) {
      if (!frame.is_object()) continue;
      std::optional<double> t;
      for (const char* name : {"best_effort_timestamp_time", "pkt_pts_time", "pkt_dts_time"}) {
        t = timestamp_member(frame, name);
        if (t) break;
      }
      // The finite check is needed because from_chars also accepts "inf" and "nan", and a NaN
      // would break the sort below.
      if (!t || !std::isfinite(*t) || *t < 0) continue;
      // ffprobe seeks to a point at or before the requested start, so it may list frames outside
      // the range. Both ends are inclusive.
      if (range && (*t < range->first || *t > range->second)) continue;
      kept.push_back(*t);
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<double> out;
  for (double t : kept) {
    // Drops near-duplicates by comparing with the last time kept, not the last one seen. Of
    // 1.0000, 1.0003 and 1.0006 the second is dropped and the third stays. This depends on the
    // sort above.
    if (!out.empty() && t - out.back() < 0.0005) continue;
    out.push_back(t);
  }
  return out;
}

Result<std::vector<double>> collect_keyframe_timestamps_blocking(std::string_view video_path,
                                                                 std::optional<TimeRange> range) {
  ZARVO_ASSIGN_OR_RETURN(std::string ffprobe, media::resolve_ffprobe_path_string_internal());
  if (ffprobe.empty()) return make_error("ffprobe sidecar path is empty", ErrorKind::kUnavailable);
  ZARVO_ASSIGN_OR_RETURN(platform::process::Output first,
                         run_keyframe_ffprobe_command(video_path, ffprobe, false, range));
  platform::process::Output* used = &first;
  // Declared outside the branch because `used` may point to it until the parse at the end.
  platform::process::Output second;
  if (!first.status.success()) {
    const std::string err = media::lossy_utf8(first.stderr_data);
    bool audio_trouble = false;
    // One of these words in stderr earns a single second run; any other failure is returned at
    // once with ffprobe's own text.
    for (std::string_view word : {"aac", "sampling rate", "audio", "decoder"}) {
      if (err.find(word) != std::string::npos) {
        audio_trouble = true;
        break;
      }
    }
    if (!audio_trouble) {
      return make_errorf(ErrorKind::kIo, "ffprobe keyframe extraction failed: {}", base::trim(err));
    }
    ZARVO_ASSIGN_OR_RETURN(second, run_keyframe_ffprobe_command(video_path, ffprobe, true, range));
    if (!second.status.success()) {
      return make_errorf(ErrorKind::kIo, "ffprobe keyframe extraction failed: {}",
                         base::trim(media::lossy_utf8(second.stderr_data)));
    }
    used = &second;
  }
  return parse_keyframe_timestamps(used->stdout_data, range);
}

Result<std::vector<double>> collect_keyframe_timestamps(std::string video_path,
                                                        std::optional<TimeRange> range) {
  auto handle = concurrency::spawn_blocking([path = std::move(video_path), range]() {
    return ProbeOutcome{collect_keyframe_timestamps_blocking(path, range)};
  });
  // Blocks the calling thread until the worker ends. An error at this level means the task itself
  // failed, and its details go to the log only; an error of the probe travels inside the outcome
  // and is returned unchanged.
  Result<ProbeOutcome> outcome = handle.wait();
  if (!outcome) {
    ZARVO_WARN(kLogTarget, "Keyframe timestamp probe task failed error=\"{}\"", outcome.error().message());
    return make_error("Keyframe timestamp probe task failed", ErrorKind::kInternal);
  }
  return std::move(outcome->timestamps);
}

Result<ScanSamplingPlan> resolve_scan_sampling_plan(StaticCameraScanMode mode, double fps,
                                                    std::string_view video_path, double start_sec,
                                                    double end_sec) {
  const double window = std::fmax(end_sec - start_sec, 0.0);
  // Uniform mode returns before any process is started, so it cannot fail and never reads the
  // video path.
  if (mode == StaticCameraScanMode::kUniform) return ScanSamplingPlan(UniformFps{start_sec, window, fps});
  ZARVO_ASSIGN_OR_RETURN(std::vector<double> timestamps,
                         collect_keyframe_timestamps(std::string(video_path), TimeRange{start_sec, end_sec}));
  // Keeps a keyframe plan from being empty: with no keyframe in range, the scan samples its start.
  // The hint then falls back to the window length, so 60 s is clamped to 2. It must be computed
  // before the list is moved into the plan.
  if (timestamps.empty()) timestamps.push_back(start_sec);
  const double hint = estimate_keyframe_interval_hint_sec(timestamps, window);
  return ScanSamplingPlan(Keyframes{std::move(timestamps), hint});
}

}  // namespace zarvo::static_scan
