#include "ingestion/prescan/moment_prescan.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "ai/tensor/parallel.h"
#include "base/debug_text.h"
#include "base/float_order.h"
#include "base/json/float_format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "concurrency/thread.h"
#include "ingestion/prescan/camera_motion.h"
#include "ingestion/prescan/moment_atlas.h"
#include "ingestion/prescan/moment_clustering.h"
#include "ingestion/prescan/prescan_frame_pass.h"
#include "ingestion/prescan/prescan_frame_features.h"
#include "ingestion/prescan/prescan_sample_points.h"
#include "ingestion/prescan/rare_event_rows.h"
#include "ingestion/scene_map/scene_map_projection.h"
#include "ingestion/scene_map/scene_map_routing.h"
#include "ingestion/visual/extraction_frame_tap.h"
#include "ingestion/visual/visual_prefilter.h"
#include "media/av_input.h"
#include "media/frame_extract.h"
#include "media/tool_runner.h"
#include "runtime/hardware_profile.h"

namespace zarvo::ingestion::prescan {
namespace {

using records::IngestionPhase;
using scheduler::IngestionContext;
using Clock = std::chrono::steady_clock;

constexpr IngestionPhase kPhase = IngestionPhase::kPreprocessing;

std::shared_ptr<spdlog::logger> log() { return base::logger(kMomentPrescanLogTarget); }

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::int32_t round_int(double x) { return static_cast<std::int32_t>(std::round(x)); }

std::string seconds3(double t) { return json::fixed(t, 3); }

// Rows in time order, the most novel first among those that start together.
void sort_by_start(std::vector<records::VisualMomentCandidate>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const int by_start = base::compare_ascending_nan_last(a.start_time, b.start_time);
    if (by_start != 0) return by_start < 0;
    return base::compare_descending_nan_last(a.novelty_score, b.novelty_score) < 0;
  });
}

// Which signals the probe could read: packets always, frames and motion
// vectors when ffprobe gave them.
std::string_view availability_text(const media::CompressedStreamProbe& probe) {
  if (probe.frames.empty()) return "packets_only";
  return probe.motion_unavailable ? "packets_and_frames" : "packets_frames_and_motion";
}

// A cut's packet evidence belongs to the frames of its own neighbourhood:
// the sample points put t - w, t and t + w around a cut at t, with
// w = max(window, 0.5). Spread over every frame of the video, one cut's size
// jump made a fixed camera with a single keyframe look all motion (motion
// 1.0, "handheld").
const CompressedDomainCut* cut_in_reach(const CompressedDomainCut* cut, double t) {
  if (cut == nullptr) return nullptr;
  const double reach = std::fmax(cut->window_seconds, 0.5) + 1e-6;
  return std::fabs(t - cut->timestamp_seconds) <= reach ? cut : nullptr;
}

Error canceled_by_user() { return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled); }

// An extraction failure that every further extraction would repeat: no
// usable ffmpeg, a path the tools cannot take, a proxy that is gone.
bool stops_collection(const Error& error, const std::string& proxy_path) {
  if (error.is(ErrorKind::kUnavailable) || error.is(ErrorKind::kInvalidInput) || error.is(ErrorKind::kCancelled)) {
    return true;
  }
  std::error_code ec;
  const bool present = std::filesystem::exists(proxy_path, ec);
  return !present && !ec;
}

struct ReasonInfo {
  std::string_view label;
  float prior;
};

ReasonInfo reason_info(visual::PrefilterReason reason) {
  switch (reason) {
    case visual::PrefilterReason::kFirstFrame: return {"first-frame", 0.62f};
    case visual::PrefilterReason::kForcedCadence: return {"forced-cadence", 0.78f};
    case visual::PrefilterReason::kSelected: return {"selected", 0.76f};
    case visual::PrefilterReason::kBlackFrame: return {"black-frame", 0.08f};
    case visual::PrefilterReason::kLowVariance: return {"low-variance", 0.18f};
    case visual::PrefilterReason::kDedupe: return {"dedupe", 0.12f};
    case visual::PrefilterReason::kDecodeRecovery: return {"decode-recovery", 0.24f};
  }
  return {"selected", 0.76f};
}

std::uint8_t reason_kind_of(std::string_view label, bool selected) {
  using K = scene_map::PrescanReasonKind;
  K kind = K::kLowVariance;
  if (label == "first-frame") kind = K::kFirstFrame;
  else if (label == "forced-cadence") kind = K::kForcedCadence;
  else if (label == "black-frame") kind = K::kBlackFrame;
  else if (label == "low-variance") kind = K::kLowVariance;
  else if (label == "dedupe") kind = K::kDedupe;
  else if (label == "decode-recovery") kind = K::kDecodeRecovery;
  else if (label == "selected") kind = selected ? K::kSelected : K::kLowVariance;
  return static_cast<std::uint8_t>(kind);
}

// Runs `work` on a thread of its own and waits for it, calling `tick` at once
// and then every `interval` until the work is done. The thread is always
// joined before this returns.
template <typename T>
T wait_with_ticks(std::string_view thread_name, std::function<T()> work,
                  std::chrono::milliseconds interval, const std::function<void()>& tick) {
  std::future<T> pending = std::async(std::launch::async, [thread_name, work = std::move(work)] {
    concurrency::set_current_thread_name(thread_name);
    return work();
  });
  for (;;) {
    tick();
    if (pending.wait_for(interval) == std::future_status::ready) return pending.get();
  }
}

// The duration of the metadata, else what ffprobe reports for the proxy;
// 0 when neither gives a number.
double resolve_duration(const std::optional<records::VideoMetadata>& metadata, const std::string& proxy,
                        const MomentPrescanServices& services) {
  if (metadata) return metadata->duration;
  auto out = services.ffprobe(proxy, {"-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=noprint_wrappers=1:nokey=1"});
  if (!out) return 0;
  const std::string text(base::trim(*out));
  if (text.empty()) return 0;
  char* end = nullptr;
  const double value = ::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0') return 0;
  return value;
}

// Point-by-point extraction runs on 2..4 threads (the hardware profile's
// parallel jobs, clamped).
std::size_t extraction_workers(const MomentPrescanServices& services) {
  return std::clamp<std::uint64_t>(services.max_parallel_jobs, 2, 4);
}

// Runs `work` on up to `count` named extraction threads and joins them. Out
// of threads, the ones started share the work; with none, this thread does
// it alone.
void run_extraction_workers(std::size_t count, const std::function<void()>& work) {
  std::vector<std::jthread> pool;
  try {
    for (std::size_t w = 0; w < count; ++w) {
      pool.emplace_back([&work] {
        concurrency::set_current_thread_name("zarvo-prescan-extract");
        work();
      });
    }
  } catch (const std::system_error&) {
    if (pool.empty()) work();
  }
}

// A sample's close view: the camera thumbnail of a picture shortly before
// it, at `seconds` on the stream's time line.
struct CloseView {
  double seconds = 0;
  CameraThumbnail thumbnail;
};

// The camera thumbnail of a decoded picture whose luma is a plane of 8-bit
// samples (nearly every proxy's 4:2:0); none for any other layout.
std::optional<CameraThumbnail> camera_thumbnail_of_picture(const AVFrame& frame) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  constexpr std::uint64_t kNotLuma =
      AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM;
  if (format == nullptr || (format->flags & kNotLuma) != 0 || format->nb_components < 1 ||
      format->comp[0].plane != 0 || format->comp[0].depth != 8 || format->comp[0].step != 1 ||
      format->comp[0].offset != 0 || frame.width <= 0 || frame.height <= 0) {
    return std::nullopt;
  }
  // The deprecated full-range formats say so by their name alone.
  const std::string_view name = format->name;
  const bool full_range = frame.color_range == AVCOL_RANGE_JPEG || name.starts_with("yuvj");
  return camera_thumbnail_of_luma(frame.data[0], frame.linesize[0], static_cast<std::uint32_t>(frame.width),
                                  static_cast<std::uint32_t>(frame.height), !full_range);
}

// The sample grid's frames, taken from the pictures the compressed stream
// read decodes: the grid depends only on the duration and the keep
// interval, so it is known before the read, and no second decode of the
// proxy is needed for it. The read hands each picture to the tap, which
// keeps those the grid's times select exactly as the one-point extraction
// selects them; a thread of this object encodes each kept picture as that
// extraction would (the same JPEG bytes) and adds it to the job's frame
// cache while the read goes on. Times the read did not serve (a read that
// ignores its observer, fails or stops early) are left to the collection,
// with the points around the cuts. The tap also keeps, for each grid
// time, the camera thumbnail of the first picture kCameraCloseSeconds or
// less before it, made on the read's thread from the decoder's own luma
// (under a millisecond each, against a JPEG's encode and decode): a
// pan too fast for the samples is measured against it. Destroying it
// stops and joins its thread; the read that feeds it must have returned by
// then.
class GridFrameTap final : public media::DecodedPictureObserver {
 public:
  GridFrameTap(IngestionContext& context, const std::vector<double>& grid)
      : ctx_(context),
        abort_(std::make_shared<std::atomic<bool>>(false)),
        tap_(visual::distinct_sample_times(grid), abort_, kQueuedPictures),
        on_cancel_(context.cancel.on_cancel([abort = abort_] { abort->store(true, std::memory_order_release); })),
        thread_([this] { take(); }) {}
  ~GridFrameTap() override {
    abort_->store(true, std::memory_order_release);
    tap_.close();
    tap_.finish();
  }
  GridFrameTap(const GridFrameTap&) = delete;
  GridFrameTap& operator=(const GridFrameTap&) = delete;

  void begin(int time_base_num, int time_base_den, std::int64_t container_start_us) override {
    time_base_ = static_cast<double>(time_base_num) / time_base_den;
    container_start_ = static_cast<double>(container_start_us) / 1e6;
    tap_.begin_stream(time_base_num, time_base_den, container_start_us, true);
  }
  void picture(const AVFrame& frame, std::int64_t pts) override {
    keep_close_view(frame, pts);
    tap_.offer(frame, pts);
  }
  void end(bool reached_end_of_file) override { tap_.finish(reached_end_of_file); }

  // After the read: every frame it served is in the cache once this
  // returns.
  void settle() {
    tap_.finish();
    if (thread_.joinable()) thread_.join();
  }

  // After the read: the close views it kept, by their grid time's key.
  std::unordered_map<std::int64_t, CloseView> take_close_views() { return std::move(close_views_); }

 private:
  // Pictures held for the encoder at most: the read waits past that, and
  // a 360-line picture costs some 0.3 MB.
  static constexpr std::size_t kQueuedPictures = 4;

  // On the read's thread. The pictures come in presentation order, so the
  // grid times are passed once each; a picture at or after a grid time is
  // no picture before it (a stream of under five pictures a second has
  // none that close).
  void keep_close_view(const AVFrame& frame, std::int64_t pts) {
    const std::vector<double>& times = tap_.times();
    const double seconds = static_cast<double>(pts) * time_base_ - container_start_;
    std::optional<std::optional<CameraThumbnail>> made;
    for (; next_close_ < times.size() && seconds >= times[next_close_] - kCameraCloseSeconds; ++next_close_) {
      if (!(seconds < times[next_close_])) continue;
      if (!made) made = camera_thumbnail_of_picture(frame);
      if (*made) close_views_.emplace(media::frame_time_key(times[next_close_]), CloseView{seconds, **made});
    }
  }

  void take() {
    concurrency::set_current_thread_name("zarvo-prescan-grid");
    for (;;) {
      Result<std::optional<visual::ExtractionFrameTap::Delivery>> next = tap_.next();
      if (!next || !*next) return;
      const visual::ExtractionFrameTap::Delivery& delivery = **next;
      if (!delivery.jpeg) continue;
      const std::string bytes(delivery.jpeg->begin(), delivery.jpeg->end());
      for (std::size_t i = delivery.first; i < delivery.first + delivery.count; ++i) {
        ctx_.frame_cache.insert(tap_.times()[i], bytes);
      }
    }
  }

  IngestionContext& ctx_;
  const visual::CancelFlag abort_;
  visual::ExtractionFrameTap tap_;
  // The read's thread only, until take_close_views.
  double time_base_ = 0;
  double container_start_ = 0;
  std::size_t next_close_ = 0;
  std::unordered_map<std::int64_t, CloseView> close_views_;
  concurrency::CancelRegistration on_cancel_;
  std::jthread thread_;  // last: started once the rest is built, joined first
};

// Up to this many points the grid's frames leave (those around the cuts,
// mostly) are decoded in process, seeking from one to the next
// (few_points), rather than by a pass over the whole proxy.
constexpr std::size_t kFewPoints = 8;

class PrescanRun {
 public:
  PrescanRun(IngestionContext& context, const records::IngestionOptions& options,
             const MomentPrescanServices& services)
      : ctx_(context), options_(options), services_(services), started_(Clock::now()) {}

  Status run();

 private:
  void status(std::uint8_t progress, std::string_view message) const {
    ctx_.update_status(kPhase, progress, message);
  }
  void event(std::string_view key, std::string_view message, std::int32_t progress) const {
    ctx_.emit_progress(key, message, progress);
  }
  bool cancelled() const { return ctx_.cancel.is_cancelled(); }
  void record_error(std::string message) { last_error_ = std::move(message); }

  Status finish_without_duration(const std::string& proxy);
  void probe_stream(const std::string& proxy, media::DecodedPictureObserver* pictures);
  std::vector<CompressedDomainCut> find_cuts(const std::string& proxy);
  void score_frames(const std::vector<PrescanFrame>& frames, const std::vector<CompressedDomainCut>& cuts,
                    const PrescanPrefilterProfile& profile);
  std::vector<PrescanScoredSample> score_samples(const MomentPrescanKnobs& knobs);
  Status rare_events(const std::string& proxy, double duration,
                     const records::SceneMapRouteDiagnostics& diagnostics);

  IngestionContext& ctx_;
  const records::IngestionOptions& options_;
  const MomentPrescanServices& services_;
  const Clock::time_point started_;
  std::optional<std::string> last_error_;
  std::vector<MomentPrescanAtlasEntry> entries_;
  std::vector<records::MomentAtlasFrameProxy> proxies_;
  std::uint64_t packets_processed_ = 0;
  // Each grid time's close view (by its frame key), from the read: one
  // thumbnail (58 kB at 16:9) a grid point, held until the scoring.
  std::unordered_map<std::int64_t, CloseView> close_views_;
  std::uint64_t decoded_frames_ = 0;
  std::uint64_t degraded_frames_ = 0;
  // The stream probe's successful result, which the cut analysis reads
  // instead of decoding the whole proxy a second time.
  std::optional<media::CompressedStreamProbe> probed_;
  std::string probed_path_;
  // Where the listed pictures are, against the stated duration.
  std::optional<PictureTimeline> timeline_;
};

Status PrescanRun::run() {
  const std::string& video_id = ctx_.video_id;
  log()->info(
      "Moment prescan started video_id={} analyze_from_proxy={} use_proxy={} scene_detection={} "
      "scene_description={} face_detection={} siglip={} audio_search={}",
      video_id, options_.analyze_from_proxy, options_.use_proxy, options_.scene_detection,
      options_.scene_description, options_.face_detection, options_.siglip, options_.audio_search);
  const auto& overrides = ctx_.tuning_overrides;
  const bool enabled = moment_prescan_enabled();
  if (!enabled || (overrides && overrides->disable_moment_prescan.value_or(false))) {
    log()->info("Moment prescan disabled video_id={} enabled={}", video_id, enabled);
    ctx_.clear_visual_moment_prescan();
    status(100, "");
    return ok();
  }

  status(0, "Prescanning visual moments...");
  ctx_.clear_visual_moment_prescan();
  const std::optional<records::VideoMetadata> metadata = ctx_.outputs->metadata.get();
  auto resolved = ctx_.resolve_ready_proxy_path();
  if (!resolved) {
    return make_error(fmt::format("Missing proxy video for moment prescan on {}: {}", video_id,
                                  resolved.error().message()),
                      resolved.error().kind());
  }
  const std::string proxy = std::move(*resolved);
  const MomentPrescanKnobs knobs = resolve_moment_prescan_knobs(overrides);
  if (cancelled()) return std::unexpected(canceled_by_user());

  const double duration = resolve_duration(metadata, proxy, services_);
  if (!(duration > 0)) return finish_without_duration(proxy);

  std::optional<std::uint64_t> known_size;
  if (metadata) known_size = metadata->file_size;
  const PrescanPrefilterProfile profile = services_.prefilter_profile(known_size, proxy, overrides);
  // The grid's frames come from the compressed stream read's pictures, when
  // the frames come from a decode at all.
  const MomentPrescanServices tools = with_default_tools(services_);
  std::optional<GridFrameTap> grid_tap;
  if (tools.frame_pass) grid_tap.emplace(ctx_, build_moment_prescan_sample_points({}, duration, profile.chunk_seconds));

  if (overrides && overrides->disable_prescan_compressed_probe.value_or(false)) {
    log()->info(
        "Skipping compressed stream probe due to visual-search bench override video_id={} "
        "source_path={}",
        video_id, proxy);
  } else {
    probe_stream(proxy, grid_tap ? &*grid_tap : nullptr);
  }
  if (grid_tap) {
    grid_tap->settle();
    close_views_ = grid_tap->take_close_views();
  }
  grid_tap.reset();
  if (cancelled()) return std::unexpected(canceled_by_user());

  std::vector<CompressedDomainCut> cuts = find_cuts(proxy);
  if (cancelled()) return std::unexpected(canceled_by_user());

  // A copy cut short is refused with its cause now, not after minutes of
  // extractions past its last picture; points where the timestamps jump
  // over hours without a picture are not extracted at all.
  if (timeline_ && timeline_->truncation) return make_error(*timeline_->truncation, ErrorKind::kInvalidInput);
  status(35, "Selecting prescan sample points...");
  std::vector<double> points = build_moment_prescan_sample_points(cuts, duration, profile.chunk_seconds);
  // Past the last picture (a sound track can run on after it) there is no
  // frame to extract either.
  if (timeline_) points = points_with_pictures(points, *timeline_, profile.chunk_seconds);
  if (timeline_ && !timeline_->gaps.empty()) {
    const std::size_t planned = build_moment_prescan_sample_points(cuts, duration, profile.chunk_seconds).size();
    log()->warn("Video timestamps jump over {} stretches without pictures (the first from {:.1f} s) video_id={}; "
                "{} of {} sample points kept where pictures are",
                timeline_->gaps.size(), timeline_->gaps.front().first, video_id, points.size(), planned);
  }

  const auto collect_start = Clock::now();
  std::vector<PrescanFrame> frames;
  std::size_t failed_points = 0;
  MomentPrescanServices collection = tools;
  if (tools.frame_pass) {
    // A few points cost less extracted one by one than a pass over the
    // whole proxy; more (many cuts, a read that served no frame) are left
    // to one pass.
    collection.frame_pass = [&tools](std::string_view path, const std::vector<double>& wanted,
                                     const PrescanFrameSink& sink, const concurrency::CancelToken& cancel) {
      if (wanted.size() > kFewPoints) return tools.frame_pass(path, wanted, sink, cancel);
      return tools.few_points ? tools.few_points(path, wanted, sink, cancel) : ok();
    };
  }
  auto collected = collect_prescan_frames(ctx_, proxy, points, collection);
  if (collected) {
    // The points that failed are left out; the frames taken are scored.
    frames = std::move(collected->frames);
    failed_points = collected->failed_points;
    if (collected->last_error) record_error(std::move(*collected->last_error));
  } else if (collected.error().kind() == ErrorKind::kCancelled) {
    return std::unexpected(collected.error());
  } else {
    record_error(collected.error().message());
  }
  log()->info(
      "Prescan frame collection finished video_id={} source_path={} elapsed_ms={} "
      "sample_point_count={} frame_count={} last_error={} failed_point_count={}",
      video_id, proxy, elapsed_ms(collect_start), points.size(), frames.size(),
      base::debug_option(last_error_), failed_points);
  event("prescan-frames", "Collecting prescan frames...", 100);
  if (cancelled()) return std::unexpected(canceled_by_user());

  score_frames(frames, cuts, profile);
  // The close views are done with: their memory goes back now.
  close_views_ = {};
  if (cancelled()) return std::unexpected(canceled_by_user());

  const auto samples_start = Clock::now();
  const std::vector<PrescanScoredSample> samples = score_samples(knobs);
  status(78, "Building provisional visual moments...");
  std::vector<records::VisualMomentCandidate> candidates =
      cluster_prescan_samples_with_knobs(samples, cuts, knobs, duration);
  log()->info(
      "Prescan candidate clustering finished video_id={} elapsed_ms={} sample_count={} "
      "candidate_count={}",
      video_id, elapsed_ms(samples_start), samples.size(), candidates.size());
  for (auto& c : candidates) c.video_id = video_id;

  float top_score = 0;
  for (const auto& e : entries_) top_score = std::fmax(top_score, std::fmax(e.boundary, e.local_mean));
  const std::string input_hash = fmt::format("{}:{}:{}", seconds3(duration), proxy, points.size());
  records::MomentAtlasArtifact atlas;
  atlas.atlas_version = 1;
  atlas.video_id = video_id;
  atlas.source_path_fingerprint = input_hash;
  atlas.sample_cadence_seconds = profile.chunk_seconds;
  atlas.grid_width = kSignatureWidth;
  atlas.grid_height = kSignatureHeight;
  atlas.summary.build_strategy_id = "atlas_image_v1";
  atlas.summary.source_duration = duration;
  atlas.summary.source_frame_count = static_cast<std::int64_t>(points.size());
  atlas.summary.sampled_frame_count = static_cast<std::int64_t>(proxies_.size());
  atlas.summary.decoded_frame_count = static_cast<std::int64_t>(decoded_frames_);
  atlas.summary.warped_frame_count = 0;
  atlas.summary.degraded_frame_count = static_cast<std::int64_t>(degraded_frames_);
  atlas.summary.top_score = json::f32_to_json_double(top_score);
  atlas.frame_proxies = std::move(proxies_);

  const records::AtlasModelInputV1 model_input = build_atlas_model_input_v1(atlas);
  const std::string model_input_text = serialize_atlas_model_input_v1(model_input);
  const AtlasModelOutputV1 model_output = build_heuristic_atlas_model_output_v1(
      model_input, false, std::string(kAtlasHeuristicFallbackReason), static_cast<double>(top_score));

  std::vector<double> cut_times;
  for (const auto& c : cuts) cut_times.push_back(c.timestamp_seconds);
  // The scene map stores a boundary at a cut only where it leaves scenes a
  // second long and a fade's black joined; a "shot" row stands at those
  // boundaries alone, whatever method stores the scenes. The cuts counted
  // (the prescan row's and the cut density's) are these: a cut after the
  // first black frames or the two ends of a fade are not what was stored.
  std::vector<double> scene_boundaries = scene_map::prescan_scene_boundaries(cut_times, atlas.frame_proxies, duration);
  const std::size_t cut_count = scene_boundaries.size();

  const bool adaptive = scene_map::adaptive_scene_map_enabled(options_.scene_detection_method);
  scene_map::SceneMapRoutingMetrics metrics =
      scene_map::build_scene_map_routing_metrics(samples, cut_count, candidates.size(), duration);
  // The camera's takes end at every cut the judge found: the picture before
  // and after a fade is no motion of one camera.
  metrics.takes = scene_map::measure_camera_takes(samples, cut_times, duration);
  scene_map::SceneMapRoutingDecision decision =
      scene_map::route_visual_analysis(video_id, metrics, candidates, adaptive);
  if (!decision.candidates.empty()) {
    candidates.insert(candidates.end(), decision.candidates.begin(), decision.candidates.end());
    sort_by_start(candidates);
  }
  const records::SceneMapRouteDiagnostics& route = decision.diagnostics;
  scene_map::keep_shots_at_boundaries(candidates, scene_boundaries);

  auto count_kind = [&](std::string_view kind) {
    return std::count_if(candidates.begin(), candidates.end(),
                         [&](const auto& c) { return c.candidate_kind == kind; });
  };
  double refinement_window = 0;
  for (const auto& cut : cuts) refinement_window = std::fmax(refinement_window, cut.window_seconds);
  const nlohmann::json summary = {
      {"sourcePath", proxy},
      {"sampleCount", points.size()},
      {"atlasCount", entries_.size()},
      {"candidateCount", candidates.size()},
      {"topScore", json::f32_to_json_double(top_score)},
      {"shotCount", count_kind("shot")},
      {"momentCount", count_kind("moment")},
      {"keeperCount", count_kind("keeper")},
      {"rareEventCount", count_kind("rare_event")},
      {"refinementWindowSeconds", refinement_window},
      {"atlasModelVersion", model_input.model_version},
      {"atlasModelProvenance", model_output.provenance},
      {"atlasModelConfidence", model_output.confidence},
      {"atlasModelInputBytes", model_input_text.size()},
      {"adaptiveSceneMapEnabled", adaptive},
      {"videoMode", records::json_text(route.video_mode)},
      {"routeKind", route.route_kind == records::SceneMapRouteKind::kRareEventFinder ? "rare_event_finder"
                                                                                   : "scene_map"},
      {"routeConfidence", route.route_confidence},
      {"motionDistribution", route.motion_distribution},
      {"cutDensity", route.cut_density},
      {"globalVariance", route.global_variance},
      {"cameraStability", route.camera_stability},
  };
  for (auto& c : candidates) {
    c.metadata_json = annotate_atlas_model_metadata_json(c.metadata_json, model_input, model_output,
                                                         model_input_text.size());
  }

  records::VisualMomentPrescanState state;
  state.video_id = video_id;
  state.status = candidates.empty() ? "degraded" : "provisional_ready";
  state.score_version = 1;
  state.packet_count = static_cast<std::int64_t>(packets_processed_);
  state.cut_count = static_cast<std::int64_t>(cut_count);
  state.candidate_count = static_cast<std::int64_t>(candidates.size());
  state.input_hash = input_hash;
  state.packet_summary_json = scene_map::candidate_metadata_dump(summary);
  state.video_mode = route.video_mode;
  state.route_kind = route.route_kind;
  state.route_confidence = route.route_confidence;
  state.motion_distribution = route.motion_distribution;
  state.cut_density = route.cut_density;
  state.global_variance = route.global_variance;
  state.camera_stability = route.camera_stability;
  state.last_error = last_error_;

  std::size_t candidate_count = candidates.size();
  ctx_.set_visual_moment_prescan_state(state);
  ctx_.set_visual_moment_candidates(candidates);
  ctx_.set_visual_moment_atlas(std::move(atlas), std::move(scene_boundaries));
  if (cancelled()) return std::unexpected(canceled_by_user());

  if (Status done = rare_events(proxy, duration, route); !done) {
    if (done.error().kind() == ErrorKind::kCancelled || cancelled()) {
      return std::unexpected(canceled_by_user());
    }
    log()->warn("Static rare-event pipeline failed video_id={} error={}", video_id,
                done.error().message());
  }
  if (route.route_kind == records::SceneMapRouteKind::kRareEventFinder) {
    // A "rare_event" row stands where the rare-event scan saw the fixed view
    // change, one for each change and at its time: a row copied from a
    // whole take, where nothing crosses the view, is no event, and an event
    // no provisional moment came near still is one.
    std::vector<records::VideoRareEvent> events;
    {
      auto guard = ctx_.outputs->rare_events.lock();
      events = guard.value;
    }
    std::vector<records::VisualMomentCandidate> screened;
    std::vector<records::VisualMomentCandidate> kept;
    for (auto& c : candidates) (c.candidate_kind == "rare_event" ? screened : kept).push_back(std::move(c));
    std::vector<records::VisualMomentCandidate> rows = rare_event_rows_for_events(video_id, screened, events, route);
    for (auto& row : rows) {
      row.metadata_json = annotate_atlas_model_metadata_json(row.metadata_json, model_input, model_output,
                                                             model_input_text.size());
    }
    const bool changed = rows != screened;
    kept.insert(kept.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    sort_by_start(kept);
    candidates = std::move(kept);
    if (changed) {
      nlohmann::json counted = summary;
      counted["candidateCount"] = candidates.size();
      counted["rareEventCount"] = count_kind("rare_event");
      state.packet_summary_json = scene_map::candidate_metadata_dump(counted);
      state.candidate_count = static_cast<std::int64_t>(candidates.size());
      state.status = candidates.empty() ? "degraded" : "provisional_ready";
      candidate_count = candidates.size();
      ctx_.set_visual_moment_prescan_state(std::move(state));
      ctx_.set_visual_moment_candidates(std::move(candidates));
    }
  }

  log()->info("Moment prescan completed video_id={} elapsed_ms={} candidate_count={} packet_count={} "
              "cut_count={}",
              video_id, elapsed_ms(started_), candidate_count, packets_processed_, cut_count);
  status(82, "Provisional visual moments ready");
  status(100, "Visual moment prescan complete");
  return ok();
}

Status PrescanRun::finish_without_duration(const std::string& proxy) {
  log()->info(
      "Moment prescan finished early because duration could not be resolved video_id={} "
      "source_path={} elapsed_ms={}",
      ctx_.video_id, proxy, elapsed_ms(started_));
  records::VisualMomentPrescanState state;
  state.video_id = ctx_.video_id;
  state.status = "degraded";
  state.score_version = 1;
  state.input_hash = proxy + ":no-duration";
  state.packet_summary_json = scene_map::candidate_metadata_dump(
      {{"reason", "unable_to_resolve_duration"}, {"sourcePath", proxy}});
  state.last_error = "Unable to resolve video duration for moment prescan";
  ctx_.set_visual_moment_prescan_state(std::move(state));
  status(100, "");
  return ok();
}

void PrescanRun::probe_stream(const std::string& proxy, media::DecodedPictureObserver* pictures) {
  constexpr std::string_view kMessage = "Probing compressed stream...";
  status(10, kMessage);
  const auto start = Clock::now();
  std::uint8_t progress = 10;
  Result<media::CompressedStreamProbe> probed = make_error("probe task failed", ErrorKind::kInternal);
  try {
    probed = wait_with_ticks<Result<media::CompressedStreamProbe>>(
        "zarvo-prescan-probe", [&]() { return services_.probe(proxy, pictures); }, services_.status_tick, [&] {
          if (progress >= 27) return;
          progress = static_cast<std::uint8_t>(std::min<int>(progress, 25) + 2);
          status(progress, kMessage);
        });
  } catch (...) {
    // A probe that threw is dropped like a failed one.
    return;
  }
  if (!probed) return;
  probed_ = std::move(*probed);
  probed_path_ = proxy;
  // The decoded pictures, not the packets: a packet the decoder cannot use
  // holds no picture.
  std::vector<double> picture_times;
  for (const auto& f : probed_->frames) picture_times.push_back(f.timestamp);
  // The pictures are held to the length the source states for its pictures,
  // not to the container's: that is the longest stream's, and a sound track
  // may run past the pictures in a whole file.
  const std::optional<records::VideoMetadata> metadata = ctx_.outputs->metadata.get();
  const double stated =
      media::stated_video_stream_seconds(ctx_.video_path).value_or(metadata ? metadata->duration : 0.0);
  timeline_ = picture_timeline(std::move(picture_times), stated);
  log()->info(
      "Compressed stream probe finished video_id={} source_path={} elapsed_ms={} packet_signals={} "
      "frame_signals={} availability={}",
      ctx_.video_id, proxy, elapsed_ms(start), probed_->packets.size(), probed_->frames.size(),
      availability_text(*probed_));
}

std::vector<CompressedDomainCut> PrescanRun::find_cuts(const std::string& proxy) {
  constexpr std::string_view kMessage = "Analyzing compressed-domain cuts...";
  status(20, kMessage);
  event("compressed-domain-cuts", kMessage, 1);
  const auto start = Clock::now();
  PolicEngine::Probe probe = [read = services_.probe](std::string_view path) { return read(path, nullptr); };
  if (probed_) {
    // Handed over once: the engine asks for exactly one probe of this path.
    probe = [this, fresh = std::move(probe)](std::string_view path) -> Result<media::CompressedStreamProbe> {
      if (probed_ && probed_path_ == path) {
        media::CompressedStreamProbe reused = std::move(*probed_);
        probed_.reset();
        return reused;
      }
      return fresh(path);
    };
  }
  PolicEngine engine(false, 0.35f, 0.85f, std::move(probe));
  int progress = 20;
  Result<std::vector<CompressedDomainCut>> analysed = make_error("", ErrorKind::kInternal);
  try {
    analysed = wait_with_ticks<Result<std::vector<CompressedDomainCut>>>(
        "zarvo-prescan-cuts", [&]() { return engine.analyze_compressed_domain(proxy, &ctx_.cancel); }, services_.status_tick,
        [&] {
          if (progress >= 34) return;
          progress = std::min(progress, 32) + 2;
          status(static_cast<std::uint8_t>(progress), kMessage);
          event("compressed-domain-cuts", kMessage,
                round_int(std::fmax(progress - 20, 0) / 14.0 * 99.0) + 1);
        });
  } catch (const std::exception& e) {
    analysed = make_error(fmt::format("ffprobe compressed probe task failed: {}", e.what()),
                          ErrorKind::kInternal);
  }
  packets_processed_ = engine.packets_processed();
  std::vector<CompressedDomainCut> cuts;
  if (analysed) {
    cuts = std::move(*analysed);
  } else {
    record_error(analysed.error().message());
  }
  event("compressed-domain-cuts", kMessage, 100);
  log()->info(
      "Compressed-domain cut analysis finished video_id={} source_path={} elapsed_ms={} cut_count={} "
      "last_error={}",
      ctx_.video_id, proxy, elapsed_ms(start), cuts.size(), base::debug_option(last_error_));
  std::stable_sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) {
    return base::compare_ascending_nan_last(a.timestamp_seconds, b.timestamp_seconds) < 0;
  });
  return cuts;
}

void PrescanRun::score_frames(const std::vector<PrescanFrame>& frames,
                              const std::vector<CompressedDomainCut>& cuts,
                              const PrescanPrefilterProfile& profile) {
  constexpr std::string_view kMessage = "Scoring prescan frames...";
  visual::SharedVisualPrefilter prefilter(visual::VisualPrefilterRuntime(
      profile.chunk_seconds, profile.similarity_threshold, profile.skip_low_variance));
  status(52, kMessage);
  event("prescan-scoring", kMessage, 1);
  const auto start = Clock::now();
  const std::size_t n = frames.size();
  int last_reported = 52;
  entries_.reserve(n);
  proxies_.reserve(n);
  // The frames' pictures are decoded a batch at a time on the tensor
  // workers (the decode is nearly all of the scoring's time: 295 of 306 ms
  // for the demo's 154 frames on one thread); the prefilter then sees them
  // one by one in time order, as its duplicate test needs. A batch bounds
  // the decoded pictures held at once.
  constexpr std::size_t kFeatureBatch = 16;
  std::vector<std::optional<PrescanFrameFeatures>> batch(kFeatureBatch);
  std::vector<std::optional<CameraThumbnail>> thumbnails(kFeatureBatch);
  // Whether the camera moved since the previous sample, measured on the
  // workers too (a zoom's search is the costlier part of the measure); the
  // batch's first frame is measured against the last of the batch before.
  std::vector<std::optional<bool>> camera_moved(kFeatureBatch);
  std::optional<CameraThumbnail> previous_thumbnail;
  auto decode_batch = [&](std::size_t first) {
    const std::size_t count = std::min(kFeatureBatch, n - first);
    ai::tensor::parallel_for(count, [&](std::size_t k) {
      const auto& bytes = frames[first + k].second;
      const std::span<const std::uint8_t> encoded(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      batch[k] = decode_moment_prescan_frame_features(encoded);
      thumbnails[k] = batch[k] ? camera_thumbnail_of_frame(encoded, batch[k]->rgb_pixels) : std::nullopt;
    });
    ai::tensor::parallel_for(count, [&](std::size_t k) {
      const std::size_t i = first + k;
      const double t = frames[i].first;
      const bool cut = any_cut_between(cuts, i >= 1 ? frames[i - 1].first : t, t);
      const std::optional<bool> by_samples =
          camera_moved_between(k == 0 ? previous_thumbnail : thumbnails[k - 1], thumbnails[k], cut);
      // The close view counts for the span from the previous sample when it
      // lies inside it, in the same shot, by its shift or the camera's travel
      // forward (kCameraCloseSeconds: a flow too far for the samples, which
      // replaces the near ground between them); a move the samples saw needs
      // it not.
      std::optional<bool> by_close;
      const auto close = close_views_.find(media::frame_time_key(t));
      if (by_samples != true && i >= 1 && thumbnails[k] && close != close_views_.end() &&
          close->second.seconds > frames[i - 1].first && !any_cut_between(cuts, close->second.seconds, t)) {
        by_close =
            measure_camera_shift(close->second.thumbnail, *thumbnails[k], CameraMotions::kShiftOrForward).moved;
      }
      camera_moved[k] = either_moved(by_samples, by_close);
    });
    previous_thumbnail = std::move(thumbnails[count - 1]);
  };
  for (std::size_t i = 1; i <= n; ++i) {
    const double t = frames[i - 1].first;
    if ((i - 1) % kFeatureBatch == 0) decode_batch(i - 1);
    const std::optional<PrescanFrameFeatures>& features = batch[(i - 1) % kFeatureBatch];
    MomentPrescanAtlasEntry entry;
    std::string_view provenance = "decoded";
    auto evaluate = [&](std::span<const std::uint8_t> rgb, bool dark) {
      auto decided = prefilter.with_runtime(
          [&](visual::VisualPrefilterRuntime& runtime) { return runtime.evaluate_decoded_frame(rgb, dark, t); });
      return decided ? *decided : visual::PrefilterDecision{false, visual::PrefilterReason::kDecodeRecovery};
    };
    visual::PrefilterDecision decision;
    if (!features) {
      record_error(fmt::format("Unable to decode prescan frame at timestamp {}", seconds3(t)));
      decision = evaluate({}, true);
      entry.signature.assign(kSignatureBytes, 0);
      provenance = "decode_recovery";
      ++degraded_frames_;
    } else {
      decision = evaluate(features->rgb_pixels, features->is_dark);
      entry.signature = features->signature;
      entry.mean_luma = features->mean_luma;
      entry.luma_std_dev = features->luma_std_dev;
      entry.edge_energy = features->edge_energy;
      entry.shows_nothing = features->shows_nothing;
      ++decoded_frames_;
    }
    // Whether the camera moved since the previous sample: a static long
    // take needs a camera held still, which the cuts alone cannot tell.
    entry.camera_moved = camera_moved[(i - 1) % kFeatureBatch];
    const CompressedDomainCut* cut = cut_in_reach(nearest_cut_for_timestamp(cuts, t), t);
    const ReasonInfo reason = reason_info(decision.reason);
    if (cut != nullptr) entry.cut_frame_index = cut->packet_index;
    entry.reason_label = std::string(reason.label);
    entry.reason_prior = reason.prior;
    entry.timestamp_seconds = t;
    entry.window_seconds = cut != nullptr ? std::fmax(cut->window_seconds, 0.5) : 0.85;
    entry.cut_confidence = cut != nullptr ? cut->confidence : 0.0f;
    entry.residual_motion = cut != nullptr ? cut->size_change : 0.0f;
    entry.packet_surprise = cut != nullptr ? cut->type_weight : 0.0f;
    entry.keep = decision.keep;
    proxies_.push_back(build_moment_atlas_proxy(i - 1, entry.signature, entry.mean_luma,
                                                entry.luma_std_dev, entry.edge_energy, provenance, t,
                                                entry.cut_confidence, entry.residual_motion,
                                                entry.packet_surprise));
    entries_.push_back(std::move(entry));

    const double frac = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1));
    const int p = 52 + round_int(24.0 * frac);
    if (i == n || p >= last_reported + 4) {
      status(static_cast<std::uint8_t>(p), kMessage);
      last_reported = p;
    }
    event("prescan-scoring", kMessage, std::min(100, round_int(99.0 * frac) + 1));
    if (cancelled()) return;
  }
  log()->info("Prescan frame scoring finished video_id={} elapsed_ms={} frame_count={} "
              "atlas_entry_count={}",
              ctx_.video_id, elapsed_ms(start), n, entries_.size());
}

std::vector<PrescanScoredSample> PrescanRun::score_samples(const MomentPrescanKnobs& knobs) {
  const std::span<const MomentPrescanAtlasEntry> all(entries_);
  const std::size_t n = entries_.size();
  std::vector<PrescanScoredSample> samples;
  samples.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    MomentPrescanAtlasEntry& e = entries_[i];
    const float boundary = score_atlas_boundary(i, all, e.cut_confidence, e.packet_surprise);
    const float keeper = score_atlas_keeper(i, all, boundary, e.residual_motion, e.packet_surprise);
    const std::size_t from = i >= 2 ? i - 2 : 0;
    const std::size_t to = std::min(i + 3, n);
    const float local_mean = mean_slice(consecutive_signature_deltas(all.subspan(from, to - from)));
    const float score = std::clamp(0.48f * boundary + 0.3f * keeper + 0.1f * e.reason_prior +
                                       0.07f * std::clamp(1.0f - e.residual_motion, 0.0f, 1.0f) +
                                       0.05f * std::clamp(1.0f - e.packet_surprise, 0.0f, 1.0f),
                                   0.0f, 1.0f);
    const bool selected = score >= knobs.sample_score_threshold || keeper >= 0.55f || e.keep;
    e.boundary = boundary;
    e.local_mean = local_mean;
    PrescanScoredSample s;
    s.cut_frame_index = e.cut_frame_index;
    s.timestamp_seconds = e.timestamp_seconds;
    s.window_seconds = e.window_seconds;
    s.boundary_strength = std::fmax(boundary, e.cut_confidence);
    s.motion_strength = std::fmax(boundary, e.residual_motion);
    s.packet_surprise = e.packet_surprise;
    s.score = score;
    s.selected = selected;
    s.reason_kind = reason_kind_of(e.reason_label, selected);
    s.camera_moved = e.camera_moved;
    s.shows_nothing = e.shows_nothing;
    samples.push_back(s);
  }
  return samples;
}

Status PrescanRun::rare_events(const std::string& proxy, double duration,
                               const records::SceneMapRouteDiagnostics& diagnostics) {
  if (services_.rare_event_pipeline) {
    return services_.rare_event_pipeline(ctx_, options_, proxy, duration, diagnostics);
  }
  if (ctx_.seams && ctx_.seams->run_static_rare_event_pipeline) {
    return ctx_.seams->run_static_rare_event_pipeline(ctx_, options_, ctx_.video_id, proxy, duration,
                                                      diagnostics);
  }
  return std::unexpected(scheduler::missing_seam_error("the static rare-event pipeline"));
}

}  // namespace

MomentPrescanServices with_default_tools(MomentPrescanServices services) {
  if (!services.extract_frame) {
    services.extract_frame = media::extract_frame_bytes;
    if (!services.frame_pass) services.frame_pass = run_prescan_frame_pass;
    if (!services.few_points) services.few_points = decode_few_prescan_frames;
  }
  if (!services.probe) {
    services.probe = [](std::string_view path, media::DecodedPictureObserver* observer) {
      return media::read_compressed_stream(path, {.grids = true, .observer = observer});
    };
  }
  if (!services.ffprobe) services.ffprobe = media::ffprobe_strict;
  if (services.max_parallel_jobs == 0) {
    services.max_parallel_jobs = runtime::detected_profile().max_parallel_jobs;
  }
  return services;
}

bool moment_prescan_enabled() {
  const char* value = ::getenv(kMomentPrescanSwitch);
  if (value == nullptr || !base::is_valid_utf8(value)) return true;
  const std::string lower = base::to_lower(base::trim(value));
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

Status run_moment_prescan_inner(IngestionContext& context, const records::IngestionOptions& options,
                                const MomentPrescanServices& given) {
  const MomentPrescanServices services = with_default_tools(given);
  if (!services.prefilter_profile) {
    return std::unexpected(scheduler::missing_seam_error("the visual prefilter profile"));
  }
  return PrescanRun(context, options, services).run();
}

std::function<Status(IngestionContext&, const records::IngestionOptions&, const std::string&)>
make_moment_prescan_node_body(MomentPrescanServices services) {
  auto shared = std::make_shared<const MomentPrescanServices>(with_default_tools(std::move(services)));
  return [shared](IngestionContext& context, const records::IngestionOptions& options,
                  const std::string&) { return run_moment_prescan_inner(context, options, *shared); };
}

Result<PrescanFrameCollection> collect_prescan_frames(IngestionContext& context,
                                                      const std::string& proxy_path,
                                                      const std::vector<double>& points,
                                                      const MomentPrescanServices& given) {
  constexpr std::string_view kMessage = "Collecting prescan frames...";
  const MomentPrescanServices services = with_default_tools(given);
  context.update_status(kPhase, 45, kMessage);
  context.emit_progress("prescan-frames", kMessage, 1);
  const std::size_t total = points.size();

  // Frames arrive on the pass's thread and then on the extraction workers;
  // each is cached, kept and reported as it comes, so the status moves while
  // the collection runs.
  std::mutex mu;
  PrescanFrameCollection collected;  // guarded by mu
  std::size_t handled = 0;           // guarded by mu: points taken or given up
  auto report = [&] {                // with mu held
    const double frac = static_cast<double>(handled) / static_cast<double>(total);
    const int r = round_int(7.0 * frac);
    context.update_status(kPhase, static_cast<std::uint8_t>(r < 7 ? 45 + r : 52), kMessage);
    context.emit_progress("prescan-frames", kMessage, std::min(100, round_int(99.0 * frac) + 1));
  };
  auto take = [&](double t, std::string bytes) {  // with mu held
    context.frame_cache.insert(t, std::move(bytes));
    collected.frames.emplace_back(t, context.frame_cache.get(t));
    ++handled;
    report();
  };

  std::vector<double> missing;
  for (double t : points) {
    if (auto cached = context.frame_cache.get(t)) {
      collected.frames.emplace_back(t, std::move(cached));
      ++handled;
    } else {
      missing.push_back(t);
    }
  }
  if (total > 0) report();

  if (!missing.empty() && services.frame_pass) {
    std::unordered_set<std::int64_t> served;
    Status pass = services.frame_pass(
        proxy_path, missing,
        [&](double t, std::string bytes) {
          std::lock_guard lock(mu);
          if (!served.insert(media::frame_time_key(t)).second) return;
          take(t, std::move(bytes));
        },
        context.cancel);
    if (context.cancel.is_cancelled()) return std::unexpected(canceled_by_user());
    if (!pass) {
      // What the pass left is extracted point by point below; a failure that
      // stops every extraction shows there, in the extraction's own words.
      log()->warn("Prescan frame pass failed video_id={} source_path={} served={} error={}", context.video_id,
                  proxy_path, served.size(), pass.error().message());
    }
    std::erase_if(missing, [&](double t) { return served.contains(media::frame_time_key(t)); });
  }

  if (!missing.empty()) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // A run of points in a row with no picture is a length or timestamps
    // the file does not hold (a healthy file fails a point now and then):
    // the rest would cost an extraction each for nothing.
    // Counted in the points' order, not the order extractions finish in:
    // with several workers a success before the run can land after it.
    constexpr std::size_t kEmptyPointRun = 16;
    std::vector<char> point_failed(missing.size(), 0);  // guarded by mu
    auto work = [&] {
      for (;;) {
        // In-flight extractions finish; none starts once the job is
        // cancelled or an extraction failed in a way every other would.
        if (context.cancel.is_cancelled() || stop.load()) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= missing.size()) return;
        const double t = missing[i];
        Result<std::string> bytes = make_error("", ErrorKind::kInternal);
        try {
          bytes = services.extract_frame(proxy_path, t);
          if (!bytes) {
            bytes = make_error(fmt::format("prescan frame extraction failed at {}s: {}", seconds3(t),
                                           bytes.error().message()),
                               bytes.error().kind());
          }
        } catch (const std::exception& e) {
          bytes = make_error(
              fmt::format("prescan frame extraction task failed at {}s: {}", seconds3(t), e.what()),
              ErrorKind::kInternal);
        }
        std::lock_guard lock(mu);
        if (bytes) {
          take(t, std::move(*bytes));
          continue;
        }
        ++collected.failed_points;
        // Once the collection stops, the failures still in flight keep the
        // reason it stopped for.
        if (!stop.load()) collected.last_error = bytes.error().message();
        if (stops_collection(bytes.error(), proxy_path)) stop = true;
        point_failed[i] = 1;
        std::size_t first = i;
        while (first > 0 && point_failed[first - 1]) --first;
        std::size_t last = i;
        while (last + 1 < point_failed.size() && point_failed[last + 1]) ++last;
        if (last - first + 1 >= kEmptyPointRun && !stop.exchange(true)) {
          collected.last_error = fmt::format(
              "no picture at {} points in a row from {}s: the video does not hold the length or timestamps it "
              "states ({})",
              kEmptyPointRun, seconds3(missing[first]), bytes.error().message());
        }
        ++handled;
        report();
      }
    };
    run_extraction_workers(std::min(extraction_workers(services), missing.size()), work);
    if (context.cancel.is_cancelled()) return std::unexpected(canceled_by_user());
  }
  std::stable_sort(collected.frames.begin(), collected.frames.end(), [](const auto& a, const auto& b) {
    return base::compare_ascending_nan_last(a.first, b.first) < 0;
  });
  return collected;
}

}  // namespace zarvo::ingestion::prescan
