/*
 * Turns one scan request into a response: it checks the source video, plans the settings, then
 * either answers from the result cache or builds a background reference, runs the frame scan with
 * it and merges the hits into events. The settings are planned once and feed the cache key, the
 * background, the scan and the response, so these agree on size, scope and sampling. The
 * registered entry wraps such a run in a key, a cancel token and a failure event, and reduces its
 * error to text.
 */
#include "static_scan/scan.h"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media/quick_metadata.h"
#include "static_scan/background.h"
#include "static_scan/cache.h"
#include "static_scan/execution.h"
#include "static_scan/gray_stream.h"
#include "static_scan/planning.h"
#include "static_scan/registry.h"

namespace zarvo::static_scan {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::static_camera_scan";
using Phase = StaticCameraScanProgressPhase;

// Clamps instead of wrapping: a count above 4294967295 is reported as 4294967295.
std::uint32_t count_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The cached response as this run would report it.
StaticCameraScanResponse adapt_cache_hit(StaticCameraScanResponse cached, const StaticScanSettings& s) {
  // These fields tell how a run was carried out, so they follow the present settings; the
  // reference, the events and the sampled frame count stay as stored.
  cached.scan.chunk_count = s.execution.chunk_count;
  cached.scan.decoder_count = s.execution.decoder_count;
  cached.scan.execution_mode = s.execution.resolved_mode;
  cached.scan.hardware_decode = s.hardware_decode;
  // A hit decodes nothing, so a fallback noted by the run that stored the entry does not apply
  // here.
  cached.scan.hardware_decode_fallback = false;
  cached.scan.cache_status = StaticCameraScanCacheStatus::kHit;
  return cached;
}

}  // namespace

Result<StaticCameraScanResponse> run_static_camera_scan(
    const StaticCameraScanRequest& request, platform::shell::AppHandle app,
    const std::shared_ptr<StaticCameraScanProgressReporter>& reporter,
    const concurrency::CancelToken& cancel) {
  StaticCameraScanProgressReporter& rep = *reporter;

  // The numbers 6 to 12 rise through the checks below in the order they run; a step put between
  // them shifts those after it.
  rep.emit_starting_step("backend_received", 6, "Backend accepted the static camera scan request.");
  rep.emit_starting_step("resolve_media_path", 7, "Resolving the runtime media path.");
  const std::filesystem::path path = media::resolve_media_path_for_runtime(request.video_path);
  rep.emit_starting_step("verify_source_exists", 8, "Checking that the source video exists.");
  struct stat st;
  // Any stat failure, a dangling symlink included, is reported as not found.
  if (::stat(path.c_str(), &st) != 0) {
    return make_errorf(ErrorKind::kNotFound, "Video not found: {}", path.string());
  }
  const std::string path_text = base::from_utf8_lossy(path.string());
  rep.emit_starting_step("load_quick_metadata", 9, "Loading quick video metadata.");
  Result<media::QuickVideoMetadata> meta = media::get_quick_video_metadata_inner(app, path_text);
  if (!meta) {
    // The kind of the original error is kept and only its message gains a prefix, so a caller can
    // still branch on the kind.
    return make_errorf(meta.error().kind(), "Failed to load video metadata: {}", meta.error().message());
  }
  rep.emit_starting_step("validate_video_dimensions", 10, "Validating video dimensions.");
  if (meta->width == 0 || meta->height == 0) {
    return make_errorf(ErrorKind::kInvalidInput, "Video metadata returned invalid dimensions for {}",
                       path.string());
  }
  rep.emit_starting_step("validate_video_duration", 11, "Validating video duration.");
  // NaN and infinity fail the first test, zero and negative values the second, so planning gets a
  // finite, positive duration.
  if (!std::isfinite(meta->duration) || !(meta->duration > 0)) {
    return make_errorf(ErrorKind::kInvalidInput, "Video metadata returned invalid duration for {}",
                       path.string());
  }
  rep.emit_starting_step("plan_scan_settings", 12, "Planning scan parameters.");
  ZARVO_ASSIGN_OR_RETURN(const StaticScanSettings s,
                         plan_static_scan(request, meta->duration, meta->width, meta->height, path_text));
  const StaticCameraScanExecutionMode mode = s.execution.resolved_mode;

  // The cache never fails a scan: an unusable cache only turns it off.
  StaticCameraScanCacheStatus cache_status = initial_cache_status(s.cache_mode);
  // Stays empty when the cache is disabled or its context cannot be built; the lookup and the
  // final write both depend on it.
  std::optional<StaticScanCacheContext> cache;
  if (s.cache_mode != StaticCameraScanCacheMode::kDisabled) {
    // These values tell cached results apart, so a new setting that changes the events has to be
    // added here. Hardware decode and the chunk and decoder counts are not passed, which is why
    // adapt_cache_hit rewrites them.
    StaticScanCacheKeyParams params;
    params.duration_sec = meta->duration;
    params.source_width = meta->width;
    params.source_height = meta->height;
    params.scan_start_sec = s.scope_start_sec;
    params.scan_end_sec = s.scope_end_sec;
    params.reference_windows = s.reference_windows;
    // A pointer into `s`, not a copy; `s` is const and outlives the cache context.
    params.sampling_plan = &s.sampling_plan;
    params.scan_width = s.scan_width;
    params.scan_height = s.scan_height;
    params.detector = s.detector;
    params.merge_gap_sec = s.merge_gap_sec;
    params.execution_mode = mode;
    Result<StaticScanCacheContext> context = build_static_scan_cache_context(app, path, params);
    if (context) {
      cache = std::move(*context);
    } else {
      ZARVO_WARN(kLogTarget, "Static camera scan cache unavailable; continuing without cache error=\"{}\"",
                 context.error().message());
      // Later progress events and the response then show that this run had no cache.
      cache_status = StaticCameraScanCacheStatus::kDisabled;
    }
  }
  // Only kUse reads an entry. Another mode that is not disabled skips the lookup but still stores
  // its result at the end.
  if (s.cache_mode == StaticCameraScanCacheMode::kUse && cache) {
    if (std::optional<StaticCameraScanResponse> cached = read_static_scan_cache(*cache)) {
      StaticCameraScanResponse response = adapt_cache_hit(std::move(*cached), s);
      ProgressDetails done;
      done.background_frames_used = response.reference.frames_used;
      done.frames_processed = response.scan.frames_sampled;
      // The total equals the processed count, so the bar ends full. The count of raw frame hits is
      // left at its default, as the response carries only merged events.
      done.frames_total = response.scan.frames_sampled;
      done.events_found = count_u32(response.events.size());
      // Copied, not moved, because the response is returned with its events still in it.
      done.partial_events = response.events;
      done.execution_mode = mode;
      done.cache_status = StaticCameraScanCacheStatus::kHit;
      rep.emit_detailed(Phase::kCompleted,
                        fmt::format("Static camera scan cache hit with {} candidate events.",
                                    response.events.size()),
                        1.0f, std::move(done));
      return response;
    }
  }

  const bool use_hardware = request.hardware_decode == StaticCameraScanHardwareDecode::kAuto;
  {
    ProgressDetails d;
    d.execution_mode = mode;
    d.cache_status = cache_status;
    // The fractions rise through the run: 0.05 here, 0.16 and 0.18 for the background, 0.97 before
    // the merge and 1.0 at the end. Progress sent during the frame scan has to stay between 0.18
    // and 0.97 if the bar is not to step back.
    rep.emit_detailed(Phase::kBuildingBackground, reference_progress_message(s.reference_plans), 0.05f, d);
  }
  ZARVO_ASSIGN_OR_RETURN(BackgroundBuild built,
                         build_background_reference_with_fallback(path_text, s.reference_plans, s.scan_width,
                                                                  s.scan_height, use_hardware, cancel));
  const std::uint32_t frames_used = built.background.frames_used;
  // Captures by reference and builds fresh details on each call; both calls come before the cache
  // write changes the status.
  const auto background_details = [&] {
    ProgressDetails d;
    d.background_frames_used = frames_used;
    d.execution_mode = mode;
    d.cache_status = cache_status;
    return d;
  };
  if (built.fell_back) {
    rep.emit_detailed(Phase::kBuildingBackground,
                      "Hardware decode failed for background sampling; retried with CPU decode.", 0.16f,
                      background_details());
  }
  rep.emit_detailed(Phase::kBuildingBackground,
                    fmt::format("Built background reference from {} sampled frames.", frames_used), 0.18f,
                    background_details());

  // Taken from the planned scan size, not the source size. A size that is refused here ends the
  // run before the frame scan starts.
  ZARVO_ASSIGN_OR_RETURN(const std::uint32_t frame_len, frame_buffer_len(s.scan_width, s.scan_height));

  ScanExecutionInput input;
  // `s` has to stay intact, since the merge and the response still read it after this input has
  // been moved away.
  input.plan = s.sampling_plan;
  input.video_path = path_text;
  input.background = built.background.pixels;
  // A raw pointer: the caller's shared_ptr keeps the reporter alive for the length of this call,
  // so the scan must not hold on to it after returning.
  input.reporter = reporter.get();
  input.cancel = cancel;
  input.frame_len = frame_len;
  input.detector = s.detector;
  input.merge_gap_sec = s.merge_gap_sec;
  input.execution = s.execution;
  input.width = s.scan_width;
  input.height = s.scan_height;
  input.background_frames_used = frames_used;
  input.emit_partial_events = request.emit_partial_events;
  ScanExecutionAttempt attempt = run_scan_execution_with_fallback(std::move(input), use_hardware);
  if (!attempt.output) return std::unexpected(std::move(attempt.output.error()));
  // Refers into `attempt`, which therefore has to live until the last use of the output below.
  ScanExecutionOutput& output = *attempt.output;

  // No sampled frame is an error rather than a result without events. Returning here also keeps
  // such a run out of the cache.
  if (output.frames_sampled == 0) {
    return make_error("No scan frames were sampled from the video", ErrorKind::kNotFound);
  }
  {
    ProgressDetails d;
    d.background_frames_used = frames_used;
    d.frames_processed = output.frames_sampled;
    // Still the estimate; the completed event replaces it with the number of frames really
    // sampled.
    d.frames_total = output.frames_estimated;
    d.hits_found = count_u32(output.hits.size());
    d.execution_mode = mode;
    d.cache_status = cache_status;
    rep.emit_detailed(Phase::kFinalizing,
                      fmt::format("Merging {} candidate frame hits into timeline events.", output.hits.size()),
                      0.97f, std::move(d));
  }
  std::vector<StaticCameraScanEvent> events =
      merge_frame_hits(output.hits, s.merge_gap_sec, s.sample_interval_sec);

  StaticCameraScanResponse response;
  response.reference.windows = s.reference_windows;
  response.reference.start_sec = s.reference_span_start_sec;
  response.reference.end_sec = s.reference_span_end_sec;
  response.reference.width = s.scan_width;
  response.reference.height = s.scan_height;
  response.reference.frames_used = frames_used;
  StaticCameraScanScanInfo& info = response.scan;
  info.mode = s.sampling_plan.mode();
  info.start_sec = s.scope_start_sec;
  info.end_sec = s.scope_end_sec;
  // A reversed scope gives 0 instead of a negative length: 12 to 10 yields 0, not -2.
  info.duration_sec = std::fmax(0.0, s.scope_end_sec - s.scope_start_sec);
  if (const UniformFps* u = s.sampling_plan.uniform()) {
    info.sampled_fps = u->fps;
  } else {
    // Key frames have no fixed rate, so the average is reported: 45 frames over 90 seconds give
    // 0.5. An empty scope gives 0 and avoids dividing by zero.
    info.sampled_fps = info.duration_sec > 0 ? output.frames_sampled / info.duration_sec : 0.0;
  }
  info.frames_sampled = output.frames_sampled;
  info.execution_mode = mode;
  info.chunk_count = s.execution.chunk_count;
  info.decoder_count = s.execution.decoder_count;
  info.hardware_decode = request.hardware_decode;
  // One stage falling back is enough to set this, even when the other one did not.
  info.hardware_decode_fallback = built.fell_back || attempt.fell_back;
  info.cache_status = cache_status;
  // Has to come before the next line, which moves the events away.
  response.strongest_events = strongest_first(events);
  response.events = std::move(events);

  if (cache) {
    // The response is handed over with the status from before the write. The stored copy need not
    // say more, because adapt_cache_hit sets the status to a hit when it is read back.
    Status written = write_static_scan_cache(*cache, response);
    if (written) {
      cache_status = StaticCameraScanCacheStatus::kWritten;
    } else {
      ZARVO_WARN(kLogTarget, "Failed to write static camera scan cache error=\"{}\"", written.error().message());
      cache_status = StaticCameraScanCacheStatus::kWriteFailed;
    }
    // `info` refers into the response, so this corrects the returned value after the cache has
    // been given its version.
    info.cache_status = cache_status;
  }

  ProgressDetails done;
  done.background_frames_used = frames_used;
  done.frames_processed = output.frames_sampled;
  // Uses the sampled count on both sides, so the bar ends full even when the estimate was off.
  done.frames_total = output.frames_sampled;
  done.hits_found = count_u32(output.hits.size());
  done.events_found = count_u32(response.events.size());
  done.partial_events = response.events;
  done.execution_mode = mode;
  done.cache_status = cache_status;
  rep.emit_detailed(Phase::kCompleted,
                    fmt::format("Static camera scan completed with {} candidate events.", response.events.size()),
                    1.0f, std::move(done));
  return response;
}

std::expected<StaticCameraScanResponse, std::string> run_registered_static_camera_scan(
    const StaticCameraScanRequest& request, const platform::shell::AppHandle& app,
    const concurrency::CancelToken* caller_cancel) {
  std::optional<std::string> normalized = normalize_request_key(request.request_key);
  // The reporter, the registration and the removal at the end all use this one key, so it is
  // settled before any of them.
  const std::string key = normalized ? std::move(*normalized) : base::uuid_v4();
  auto reporter = std::make_shared<StaticCameraScanProgressReporter>(app, key, request.video_path);
  // Registered before the run starts, so a cancel by key can already reach the token during the
  // start-up checks.
  const concurrency::CancelToken token = register_static_camera_scan_cancellation(key);
  concurrency::CancelRegistration forwarded;
  // Cancellation passes one way: the caller's token cancels this run, while cancelling the run by
  // its key leaves the caller's token alone.
  if (caller_cancel != nullptr) forwarded = caller_cancel->on_cancel([token] { token.cancel(); });
  Result<StaticCameraScanResponse> result = run_static_camera_scan(request, app, reporter, token);
  forwarded.reset();
  // A default expected holds an empty response, not an error; both branches below replace it.
  std::expected<StaticCameraScanResponse, std::string> out;
  if (result) {
    out = std::move(*result);
  } else {
    std::string text = result.error().message();
    ProgressDetails failed;
    failed.step_status = StaticCameraScanStepStatus::kFailed;
    failed.step_count = kStartupStepCount;
    // Repeats the last reported fraction, so the bar stays where the scan failed instead of
    // jumping.
    reporter->emit_detailed(Phase::kFailed, fmt::format("Static camera scan failed: {}", text),
                            reporter->last_progress(), std::move(failed));
    // Moved only now, because the event above is formatted from the same text.
    out = std::unexpected(std::move(text));
  }
  // Success and failure both arrive here because the run returns its errors as values. An early
  // return added above would leave the key registered.
  unregister_static_camera_scan_cancellation(key, token);
  return out;
}

}  // namespace zarvo::static_scan
