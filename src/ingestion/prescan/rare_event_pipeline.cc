/*
 * Takes a video from its rare-event profile to published events, and holds the rules for profile
 * ids, sampling settings and reference windows that this needs. run_static_rare_event_pipeline
 * obtains the profile, picks the static scan engine or the dense detector, and gives the chosen
 * path a Run, through which results reach the job's context and the stored snapshot. Both paths
 * turn detector output into records, trim them to the measured fixed-camera stretches and the
 * video's duration, and publish interim stages before the final "ready". A failure or a
 * cancellation returns before "ready", so an interim stage can be the last one published. Times
 * are in seconds, except a profile's reference windows, which are in milliseconds.
 */
#include "ingestion/prescan/rare_event_pipeline.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "concurrency/thread.h"
#include "db/records/library_reads.h"
#include "ingestion/prescan/rare_event_detection.h"
#include "ingestion/prescan/rare_event_rows.h"
#include "static_scan/scan.h"

namespace zarvo::ingestion::prescan {
namespace {

constexpr const char* kLogTarget = "zarvo::ingestion::prescan::rare_events";
constexpr std::string_view kPhase = "rare-events";

using records::RareEventSensitivity;
using records::VideoRareEvent;
using records::VideoRareEventProfile;

// One clause per line, as the statement is kept.
const std::string& load_profile_sql() {
  // Formatted once, on the first call; the returned reference stays valid because the string is
  // static.
  static const std::string sql = fmt::format(
      "SELECT {}\n"
      "FROM video_rare_event_profiles\n"
      "WHERE id = ?",
      records::kRareEventProfileColumns);
  return sql;
}

// Seconds to whole milliseconds, half away from zero, saturating; NaN is 0.
std::int64_t to_ms(double seconds) {
  // llround has no defined result for NaN, and NaN would pass both limit checks below, since it
  // compares false.
  if (std::isnan(seconds)) return 0;
  const double ms = seconds * 1000.0;
  // Just under the int64 maximum of about 9.223e18, so llround is never given a value it cannot
  // represent. Example of the rounding: 0.0625 s is 62.5 ms and becomes 63, and -0.0625 s becomes
  // -63.
  constexpr double kLimit = 9.2e18;
  if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return std::llround(ms);
}

// Used both when the static scan is interrupted and when the flag is found set after a path has
// finished, so the two cases reach the caller with the same text and kind.
Error canceled() { return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled); }

// One run's shared state: who it reports to and what it publishes.
class Run {
 public:
  // The context and the settings are held by reference and must outlive the Run. The profile is
  // taken by value: changes the caller makes to its own profile afterwards do not reach the
  // published snapshots.
  Run(scheduler::IngestionContext& context, VideoRareEventProfile profile, std::string scan_mode,
      const RareEventPipelineSettings& settings)
      : ctx_(context), profile_(std::move(profile)), scan_mode_(std::move(scan_mode)), settings_(settings) {}

  const VideoRareEventProfile& profile() const { return profile_; }

  // Takes the complete list for a stage, not an increment, and may be called several times in one
  // run. The summary is built from the same records that are set and persisted, so the two agree
  // at every stage.
  void publish(std::string_view status, const std::vector<VideoRareEvent>& records) {
    records::VideoRareEventSummary summary = build_summary(ctx_.video_id, status, scan_mode_, records);
    ctx_.set_rare_event_summary(summary);
    ctx_.set_rare_events(records);
    persist_snapshot(ctx_, summary, profile_, records, settings_.persist_time_limit);
  }

  void progress(std::string_view message, std::int32_t percent) { ctx_.emit_progress(kPhase, message, percent); }

 private:
  scheduler::IngestionContext& ctx_;
  VideoRareEventProfile profile_;
  std::string scan_mode_;
  const RareEventPipelineSettings& settings_;
};

// The scan reads the proxy, whose end can lie a little past the video's own
// duration; no stored event reaches past the video's end.
void keep_inside_the_video(std::vector<VideoRareEvent>& records, double duration) {
  // Written as a negation so that a NaN duration also returns here. With an unknown or
  // non-positive duration there is no end to clamp to, and std::clamp requires its lower bound not
  // to exceed its upper one.
  if (!(duration > 0) || !std::isfinite(duration)) return;
  for (auto& r : records) {
    // The order matters: the end is clamped against the already clamped start, and the peak
    // against both. With a duration of 60, an event from 59.5 to 60.4 peaking at 60.2 becomes 59.5
    // to 60 peaking at 60. An event wholly past the end shrinks to zero length there instead of
    // being removed.
    r.start_time = std::clamp(r.start_time, 0.0, duration);
    r.end_time = std::clamp(r.end_time, r.start_time, duration);
    r.peak_time = std::clamp(r.peak_time, r.start_time, r.end_time);
  }
}

// The stretches of the video the scan looks in: where the prescan measured
// the camera fixed, inside the job's time range; the whole range when the
// camera was not measured. A stretch too short to hold a reference second
// and a second to compare with it is passed over.
constexpr double kShortestScannedSpanSeconds = 2.0;

// Intersects the measured stretches with the job's range. For a range of 10 to 50 and stretches 0
// to 11.5, 20 to 30 and 45 to 60, the first shrinks to 1.5 s and is passed over, leaving 20 to 30
// and 45 to 50. An unmeasured camera gives the whole range as one span, while a measured camera
// with no usable stretch gives an empty list, and the static path then makes no scan request.
std::vector<std::pair<double, double>> scanned_spans(const records::SceneMapRouteDiagnostics& route,
                                                     const records::IngestionOptions& options, double duration) {
  const double from = options.time_range ? options.time_range->start : 0.0;
  double to = options.time_range && options.time_range->end ? *options.time_range->end : duration;
  // An end that is NaN, infinite or not after the start is treated as open, so an unknown duration
  // does not empty the range.
  if (!(to > from) || !std::isfinite(to)) to = std::numeric_limits<double>::infinity();
  if (!route.fixed_camera_spans) return {{from, to}};
  std::vector<std::pair<double, double>> out;
  for (auto [start, end] : *route.fixed_camera_spans) {
    start = std::fmax(start, from);
    end = std::fmin(end, to);
    if (end - start >= kShortestScannedSpanSeconds) out.emplace_back(start, end);
  }
  return out;
}

// Events lie in the fixed stretch that holds their peak, cut back to it:
// a cut or a moving camera changes the whole picture, which is no event.
void keep_inside_spans(std::vector<VideoRareEvent>& records, const std::vector<std::pair<double, double>>& spans) {
  // The peak alone decides which stretch an event belongs to. With a stretch of 20 to 30, an event
  // from 28 to 33 is cut to 28 to 30 if it peaks at 29, and dropped if it peaks at 31.
  std::vector<VideoRareEvent> kept;
  for (auto& r : records) {
    for (const auto& [start, end] : spans) {
      if (r.peak_time < start || r.peak_time > end) continue;
      r.start_time = std::fmax(r.start_time, start);
      r.end_time = std::fmin(r.end_time, end);
      // An event with no length left after the cut is dropped. The record is moved from here, so
      // the loop must break before anything reads it again; the break also means that a peak on a
      // boundary shared by two stretches goes to the first one.
      if (r.end_time > r.start_time) kept.push_back(std::move(r));
      break;
    }
  }
  records = std::move(kept);
}

// A change of the whole view's light (the lights going out or coming on, a
// switch to infrared, the exposure) is no event, as it is no cut: the
// prescan's pictures of the view show it, where the scan's own measure
// (the share of pixels off the background) cannot tell it from something
// large crossing near the lens.
void drop_changes_of_light(std::vector<VideoRareEvent>& records, const std::vector<std::pair<double, double>>& spans,
                           const std::optional<records::MomentAtlasArtifact>& atlas) {
  // Without the prescan's pictures there is nothing to judge the light by, so every event stays.
  if (!atlas) return;
  std::erase_if(records, [&](const VideoRareEvent& r) {
    // The comparison needs the stretch around the event as context, found by its peak. An event
    // whose peak lies in no stretch is kept. When stretches were measured, the static path has
    // already run keep_inside_spans, so the times judged here are the trimmed ones.
    const auto span = std::find_if(spans.begin(), spans.end(),
                                   [&](const auto& s) { return r.peak_time >= s.first && r.peak_time <= s.second; });
    return span != spans.end() && only_the_light_changed(atlas->frame_proxies, *span, r.start_time, r.end_time);
  });
}

Result<std::vector<VideoRareEvent>> run_static_path(scheduler::IngestionContext& ctx, Run& run,
                                                    const records::IngestionOptions& options,
                                                    const std::string& video_path, double duration,
                                                    const records::SceneMapRouteDiagnostics& route) {
  run.progress("Scanning rare events...", 1);
  // The engine call below dereferences the handle. The automatic choice never comes here without
  // one, but settings.detector can force the static scan on a job that has none.
  if (!ctx.app_handle) {
    return make_error("rare-event static scan failed: no application handle", ErrorKind::kUnavailable);
  }
  // Serves as the template for the per-stretch requests, which override its times, its reference
  // windows and, with several stretches, its key.
  const static_scan::StaticCameraScanRequest whole =
      build_static_scan_request(run.profile(), options, video_path, duration);
  std::vector<static_scan::StaticCameraScanRequest> requests;
  const std::vector<std::pair<double, double>> spans = scanned_spans(route, options, duration);
  // The unmeasured case sends the template unsplit, with its own times. The spans are still needed
  // further down, for the light check.
  if (!route.fixed_camera_spans) {
    requests.push_back(whole);
  } else {
    // Each fixed stretch is its own view: its background is its own first
    // second (or the profile's windows inside it), not a picture of
    // another shot.
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto [start, end] = spans[i];
      static_scan::StaticCameraScanRequest r = whole;
      r.start_sec = start;
      r.end_sec = end;
      r.reference_windows.clear();
      for (const auto& w : whole.reference_windows) {
        // A window must lie wholly inside the stretch; one that straddles its edge would bring
        // part of another view into the background.
        if (w.start_sec >= start && w.end_sec <= end) r.reference_windows.push_back(w);
      }
      // With no profile window inside, a stretch of 20 to 30 uses 20 to 21 as its reference.
      // Stretches are at least kShortestScannedSpanSeconds long, so footage remains to compare
      // with it.
      if (r.reference_windows.empty()) r.reference_windows.push_back({start, std::fmin(start + 1.0, end), std::nullopt});
      // Requests from one run would otherwise share a key. A key ending in "rare-profile-full:v"
      // becomes "rare-profile-full:v:0", "rare-profile-full:v:1" and so on; a single stretch keeps
      // the plain key.
      if (spans.size() > 1 && whole.request_key) r.request_key = fmt::format("{}:{}", *whole.request_key, i);
      requests.push_back(std::move(r));
    }
  }
  // Stretches are scanned one after another and their events gathered before anything is
  // published, so a failure in a later stretch discards the events of the earlier ones.
  std::vector<VideoRareEvent> records;
  for (const auto& request : requests) {
    auto response = static_scan::run_registered_static_camera_scan(request, *ctx.app_handle, &ctx.cancel);
    if (!response) {
      // The job's own cancellation ends the scan with the engine's internal
      // marker; the job reports it as the user's cancellation instead.
      if (ctx.cancel.is_cancelled()) return std::unexpected(canceled());
      return make_errorf(ErrorKind::kGeneric, "rare-event static scan failed: {}", response.error());
    }
    for (const auto& event : response->events) {
      records.push_back(static_scan_event_to_record(run.profile(), event));
    }
  }
  // Trimming to stretches comes before the light check, which works on the trimmed times. Sorting
  // comes last, after the steps that change or remove records.
  if (route.fixed_camera_spans) keep_inside_spans(records, spans);
  drop_changes_of_light(records, spans, ctx.visual_moment_atlas());
  keep_inside_the_video(records, duration);
  sort_records(records);
  run.publish("scanned", records);
  return records;
}

// The scan's extraction and metrics on a worker thread of their own; frames
// are scored as they arrive, so memory does not grow with the video.
Result<std::vector<DenseFrameMetric>> scan_dense_metrics(const std::string& video_path, bool has_length,
                                                         double start, double length,
                                                         const RareEventDenseThresholds& row,
                                                         const DenseScanControl& control) {
  // Written by the worker and read by this thread without a lock, which is sound because the read
  // happens after join. The lambda captures locals by reference, so this function must not return
  // before the worker has ended.
  std::optional<Result<std::vector<DenseFrameMetric>>> outcome;
  auto worker = concurrency::start_thread({"rare-event-scan", 0}, [&] {
    // An exception is turned into an error result here, on the worker, so the caller receives it
    // like any other failure.
    try {
      std::vector<DenseFrameMetric> metrics;
      DenseMetricAccumulator acc(row, row.scan_fps, start);
      Result<std::uint64_t> streamed = stream_dense_gray_frames(
          video_path, has_length, row.scan_fps, start, length, control,
          [&](std::span<const std::uint8_t> frame) {
            // The frame points into a buffer that the next frame overwrites, so it must be used
            // within this call. The accumulator may return nothing for a frame, so there can be
            // fewer metrics than frames.
            if (auto m = acc.push(frame)) metrics.push_back(*m);
          });
      if (streamed) {
        outcome.emplace(std::move(metrics));
      } else {
        outcome.emplace(std::unexpected(streamed.error()));
      }
    } catch (const std::exception& e) {
      outcome.emplace(make_errorf(ErrorKind::kInternal, "rare-event scan join failed: {}", e.what()));
    }
  });
  if (!worker) {
    return make_errorf(ErrorKind::kInternal, "rare-event scan join failed: {}", worker.error().message());
  }
  worker->join();
  // Keeps an empty optional from being dereferenced below.
  if (!outcome) return make_error("rare-event scan join failed: worker ended without a result", ErrorKind::kInternal);
  return std::move(*outcome);
}

// Works in two passes: a scan of the whole range at the row's rate, published as "scanned", then a
// closer look at each candidate, published as "refining". If a refinement fails, the run ends with
// the coarse records as the last ones published.
Result<std::vector<VideoRareEvent>> run_dense_path(scheduler::IngestionContext& ctx, Run& run,
                                                   const records::IngestionOptions& options,
                                                   const std::string& video_path, double duration,
                                                   const records::SceneMapRouteDiagnostics& route,
                                                   const RareEventDenseThresholds& row,
                                                   const RareEventPipelineSettings& settings) {
  run.progress("Scanning rare events...", 1);
  // The same control serves the first pass and every refinement, so cancellation and the stall
  // limit apply to both.
  const DenseScanControl control{ctx.cancel, settings.stall_limit};
  double start = 0;
  bool has_length = false;
  double length = 0;
  if (options.time_range) {
    start = options.time_range->start;
    if (options.time_range->end) {
      has_length = true;
      // A range from 12 to 12.05 is read as 0.2 s. The floor also keeps the length above 0, since
      // the extraction leaves out "-t" for a length of 0 and would then read on to the end of the
      // video.
      length = std::max(*options.time_range->end - start, 0.2);
    }
  }
  ZARVO_ASSIGN_OR_RETURN(std::vector<DenseFrameMetric> metrics,
                         scan_dense_metrics(video_path, has_length, start, length, row, control));
  std::vector<RareEventCandidate> candidates = build_candidates(ctx.video_id, metrics, row, duration);
  // Clamping and sorting are done on the records, not on the candidates, so refinement starts from
  // the detector's own times.
  const auto to_records = [&](const std::vector<RareEventCandidate>& list) {
    std::vector<VideoRareEvent> records;
    for (const auto& c : list) records.push_back(event_to_record(c, run.profile().video_id));
    keep_inside_the_video(records, duration);
    sort_records(records);
    return records;
  };
  run.publish("scanned", to_records(candidates));
  run.progress("Refining rare events...", 40);

  std::vector<RareEventCandidate> refined;
  for (const RareEventCandidate& c : candidates) {
    ZARVO_ASSIGN_OR_RETURN(RareEventCandidate better, refine_candidate(c, video_path, duration, row, control));
    refined.push_back(std::move(better));
  }
  std::vector<VideoRareEvent> records = to_records(refined);
  // The dense scan reads straight through moving stretches, so their events are removed here,
  // after refinement has settled the peaks that decide. The "scanned" stage published earlier has
  // not had this trimming.
  if (route.fixed_camera_spans) keep_inside_spans(records, scanned_spans(route, options, duration));
  run.publish("refining", records);
  return records;
}

}  // namespace

// The id depends on nothing but the scope, so a later run over the same video or segment looks up
// the same row. For a segment the video id plays no part.
std::string profile_id_for_scope(std::string_view video_id, const std::optional<std::string>& segment_id) {
  if (segment_id) return fmt::format("rare-profile-segment:{}", *segment_id);
  return fmt::format("rare-profile-full:{}", video_id);
}

// Higher sensitivity samples more often and accepts smaller changes: balanced looks every 0.5 s
// and max recall every 0.1 s, while the pixel threshold falls from 30 to 20 and the changed share
// from 0.0025 to 0.001. Each case fills every field it shares with the others; merge_scan_settings
// relies on that to leave no gaps.
records::RareEventScanSettings default_scan_settings_for_sensitivity(RareEventSensitivity sensitivity) {
  records::RareEventScanSettings s;
  s.scan_mode = "uniform";
  switch (sensitivity) {
    case RareEventSensitivity::kBalanced:
      s.preset = "balanced", s.scan_fps = 2.0, s.scan_width = 256, s.diff_threshold = 30;
      s.min_changed_ratio = 0.0025, s.merge_gap_sec = 1.5;
      break;
    case RareEventSensitivity::kHigh:
      s.preset = "high", s.scan_fps = 6.0, s.scan_width = 320, s.diff_threshold = 24;
      s.min_changed_ratio = 0.0015, s.merge_gap_sec = 1.5;
      break;
    case RareEventSensitivity::kMaxRecallExperimental:
      s.preset = "max_recall_experimental", s.scan_fps = 10.0, s.scan_width = 320, s.diff_threshold = 20;
      s.min_changed_ratio = 0.001, s.merge_gap_sec = 1.0;
      break;
  }
  return s;
}

// Fields are chosen independently, so a result can mix sources: a stored rate of 4 with nothing
// else, under high sensitivity, gives 4 frames per second with width 320 and threshold 24. Merging
// again with the same sensitivity changes nothing, which matters because a loaded profile is
// merged on loading and again when the request is built.
records::RareEventScanSettings merge_scan_settings(const records::RareEventScanSettings& stored,
                                                 RareEventSensitivity sensitivity) {
  const records::RareEventScanSettings d = default_scan_settings_for_sensitivity(sensitivity);
  records::RareEventScanSettings s;
  s.preset = stored.preset ? stored.preset : d.preset;
  s.scan_mode = stored.scan_mode ? stored.scan_mode : d.scan_mode;
  s.scan_fps = stored.scan_fps ? stored.scan_fps : d.scan_fps;
  s.scan_width = stored.scan_width ? stored.scan_width : d.scan_width;
  s.diff_threshold = stored.diff_threshold ? stored.diff_threshold : d.diff_threshold;
  s.min_changed_ratio = stored.min_changed_ratio ? stored.min_changed_ratio : d.min_changed_ratio;
  s.merge_gap_sec = stored.merge_gap_sec ? stored.merge_gap_sec : d.merge_gap_sec;
  return s;
}

std::vector<records::RareEventReferenceWindow> default_reference_windows_for_scope(bool is_segment,
                                                                                 double start, double end,
                                                                                 double duration) {
  if (!is_segment) {
    // A video of 0.4 s gets the window 0 to 400. NaN is handled apart because to_ms would make it
    // 0 and leave an empty window.
    const std::int64_t last = std::isnan(duration) ? 1000 : to_ms(std::min(duration, 1.0));
    return {{0, last, std::nullopt}};
  }
  const std::int64_t s = to_ms(start);
  const std::int64_t e = to_ms(end);
  const std::int64_t d = to_ms(duration);
  // Footage just before the segment is preferred: a segment from 5 to 8 s gets 4000 to 5000. If it
  // starts within the first second, the second after it is tried, so 0.3 to 2 s in a 10 s video
  // gets 2000 to 3000.
  if (s >= 1000) return {{s - 1000, s, std::nullopt}};
  // In doubles: saturated ends must not wrap the difference around.
  if (static_cast<double>(d) - static_cast<double>(e) >= 1000.0) return {{e, std::min(d, e + 1000), std::nullopt}};
  // With no full second on either side, the window comes from the segment itself and is between
  // 200 and 1000 ms long. A segment of 0.3 to 2.5 s in a 3 s video gets 300 to 1300; one of 0.3 to
  // 0.35 s in a 0.9 s video gets 300 to 500, reaching past its own end to have the minimum length.
  return {{s, std::min(std::max(e, s + 200), s + 1000), std::nullopt}};
}

std::vector<static_scan::StaticCameraScanReferenceWindow> static_scan_reference_windows(
    const VideoRareEventProfile& profile, const records::IngestionOptions& options, double duration) {
  std::vector<records::RareEventReferenceWindow> windows = profile.reference_windows;
  // Profiles from load_or_create_profile already carry a window; the fallback covers a profile
  // that reaches this function without one, and applies the same scope rules.
  if (windows.empty()) {
    const double start = options.time_range ? options.time_range->start : 0.0;
    const double end = options.time_range && options.time_range->end ? *options.time_range->end : duration;
    windows = default_reference_windows_for_scope(options.source_segment_id.has_value(), start, end, duration);
  }
  std::vector<static_scan::StaticCameraScanReferenceWindow> out;
  for (const auto& w : windows) {
    out.push_back({static_cast<double>(w.start_ms) / 1000.0, static_cast<double>(w.end_ms) / 1000.0,
                   w.frame_count});
  }
  return out;
}

std::optional<static_scan::StaticCameraScanMode> parse_scan_mode(const std::optional<std::string>& text) {
  if (text && *text == "uniform") return static_scan::StaticCameraScanMode::kUniform;
  if (text && *text == "keyframes") return static_scan::StaticCameraScanMode::kKeyframes;
  return std::nullopt;
}

// The result labels the run and does not gate it: the pipeline scans in either case, and the text
// goes into the summary and decides the "forced" value in the log. A low-cut video at confidence
// 0.70 is "static_experimental", and at 0.64 it is forced.
std::string_view rare_event_scan_mode_text(const records::SceneMapRouteDiagnostics& route) {
  // The router sends a static long take to the rare-event finder from
  // confidence 0.62; such a video is not scanned against its route. A fixed
  // noisy camera measured 0.640 to 0.650.
  if (route.route_kind == records::SceneMapRouteKind::kRareEventFinder) return "static_experimental";
  const bool static_mode = route.video_mode == records::VideoMode::kLowCut ||
                           route.video_mode == records::VideoMode::kStaticLongTake;
  // NaN compares false, so an unknown confidence counts as too low.
  const bool confident = route.route_confidence >= 0.65;
  return static_mode && confident ? "static_experimental" : "static_experimental_forced";
}

static_scan::StaticCameraScanRequest build_static_scan_request(const VideoRareEventProfile& profile,
                                                               const records::IngestionOptions& options,
                                                               const std::string& video_path,
                                                               double duration) {
  const records::RareEventScanSettings s =
      merge_scan_settings(profile.scan_settings, options.rare_event_sensitivity);
  static_scan::StaticCameraScanRequest r;
  // Without a time range the request's start and end keep their defaults. With one, the end may
  // still be unset.
  if (options.time_range) {
    r.start_sec = options.time_range->start;
    r.end_sec = options.time_range->end;
  }
  r.scan_fps = s.scan_fps;
  r.min_changed_ratio = s.min_changed_ratio;
  r.merge_gap_sec = s.merge_gap_sec;
  r.scan_width = s.scan_width;
  r.diff_threshold = s.diff_threshold;
  // Without a mode the request keeps the engine's own default.
  if (auto mode = parse_scan_mode(s.scan_mode)) r.mode = *mode;
  r.video_path = video_path;
  // Reference windows are not confined to the scanned range: a segment from 5 to 8 s is compared
  // with 4 to 5 s, which lies before it. When the route has fixed stretches, run_static_path later
  // replaces windows that fall outside them.
  r.reference_windows = static_scan_reference_windows(profile, options, duration);
  r.request_key = fmt::format("ingestion-rare-event-scan:{}", profile.id);
  return r;
}

Result<VideoRareEventProfile> load_or_create_profile(const scheduler::IngestionContext& context,
                                                     const records::IngestionOptions& options,
                                                     double duration) {
  const std::string id = profile_id_for_scope(context.video_id, options.source_segment_id);
  const bool is_segment = options.source_segment_id.has_value();
  const double start = options.time_range ? options.time_range->start : 0.0;
  const double end = options.time_range && options.time_range->end ? *options.time_range->end : duration;

  if (context.db_pool) {
    // Works on a copy of the pool object, since the context is const here.
    db::DbPool pool = *context.db_pool;
    Result<bool> exists = db::sqlite_table_exists(pool, "video_rare_event_profiles");
    // A failed check reads as "no table": the run goes on with a new profile.
    if (exists && *exists) {
      // Once the table is known to exist, a failed query or an unreadable row is returned as an
      // error. Falling back to a new profile at this point would replace the stored choices, such
      // as auto_run_enabled, with defaults.
      ZARVO_ASSIGN_OR_RETURN(std::optional<db::sqlite::Row> row, pool.fetch_optional(load_profile_sql(), id));
      if (row) {
        ZARVO_ASSIGN_OR_RETURN(records::VideoRareEventProfileRow stored, records::read_rare_event_profile_row(*row));
        VideoRareEventProfile profile = records::to_profile(std::move(stored));
        profile.scan_settings = merge_scan_settings(profile.scan_settings, options.rare_event_sensitivity);
        if (profile.reference_windows.empty()) {
          profile.reference_windows = default_reference_windows_for_scope(is_segment, start, end, duration);
        }
        return profile;
      }
    }
  }
  // Nothing is written here; the new profile goes to the database with the first snapshot the
  // pipeline persists.
  VideoRareEventProfile profile;
  profile.id = id;
  profile.video_id = context.video_id;
  profile.segment_id = options.source_segment_id;
  profile.scope = is_segment ? records::RareEventProfileScope::kSegment : records::RareEventProfileScope::kFullVideo;
  profile.auto_run_enabled = true;
  profile.reference_windows = default_reference_windows_for_scope(is_segment, start, end, duration);
  profile.scan_settings = default_scan_settings_for_sensitivity(options.rare_event_sensitivity);
  profile.status = "idle";
  profile.created_at = base::now_rfc3339();
  // Copied rather than read from the clock again, so a new profile has equal times.
  profile.updated_at = profile.created_at;
  return profile;
}

Status run_static_rare_event_pipeline(scheduler::IngestionContext& context,
                                      const records::IngestionOptions& options,
                                      const std::string& video_path, double duration,
                                      const records::SceneMapRouteDiagnostics& route,
                                      const RareEventPipelineSettings& settings) {
  ZARVO_ASSIGN_OR_RETURN(VideoRareEventProfile profile, load_or_create_profile(context, options, duration));
  // A loaded profile may carry the error and status of an earlier run. They are reset before the
  // profile is copied into the Run, because each snapshot persists that copy.
  profile.last_error.reset();
  profile.status = "idle";

  // Off clears the job's outputs and persists a snapshot with no summary at all. A profile with
  // automatic runs disabled is different: it publishes a "skipped" summary with an empty event
  // list.
  if (options.rare_event_mode == records::RareEventMode::kOff) {
    context.set_rare_event_summary(std::nullopt);
    context.set_rare_events({});
    persist_snapshot(context, std::nullopt, profile, {}, settings.persist_time_limit);
    return ok();
  }

  const std::string scan_mode(rare_event_scan_mode_text(route));
  const bool forced = scan_mode != "static_experimental";
  Run run(context, profile, scan_mode, settings);
  if (!profile.auto_run_enabled) {
    run.publish("skipped", {});
    return ok();
  }

  // Used by the dense path alone; the static scan takes its thresholds from the profile's merged
  // settings.
  const RareEventDenseThresholds row = dense_thresholds_for(options.rare_event_sensitivity);
  // An explicit detector setting wins over the choice by application handle.
  const RareEventDetector detector = settings.detector.value_or(
      context.app_handle ? RareEventDetector::kStaticScan : RareEventDetector::kDense);
  Result<std::vector<VideoRareEvent>> records =
      detector == RareEventDetector::kStaticScan
          ? run_static_path(context, run, options, video_path, duration, route)
          : run_dense_path(context, run, options, video_path, duration, route, row, settings);
  if (!records) return std::unexpected(records.error());
  // A path can finish successfully just as the job is cancelled; without this check such a job
  // would still be published as "ready".
  if (context.cancel.is_cancelled()) return std::unexpected(canceled());

  run.publish("ready", *records);
  run.progress("Rare events ready", 100);
  ZARVO_INFO(kLogTarget, "Static rare-event pipeline completed video_id={} event_count={} forced={}",
             context.video_id, records->size(), forced);
  return ok();
}

}  // namespace zarvo::ingestion::prescan
