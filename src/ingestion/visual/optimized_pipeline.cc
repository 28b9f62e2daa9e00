/*
 * Runs the visual analysis of one video as a set of threads linked by bounded channels. A producer
 * decodes the proxy, or rescans images of stored scenes, and feeds the vision and face stages,
 * while a sampler feeds the embedding stage. A coordinator merges the stage results and passes
 * face batches to a persistence thread. The calling thread sets this up, joins the threads in the
 * order the channels drain, then titles the scenes, builds the scene map and publishes everything
 * into the context. A channel closes once its last sender is gone, so the points where sender
 * handles are dropped decide whether the joins return.
 */
#include "ingestion/visual/optimized_pipeline.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ai/feature_flags.h"
#include "base/console.h"
#include "base/log.h"
#include "base/unicode.h"
#include "concurrency/thread.h"
#include "db/records/library_reads.h"
#include "ingestion/scene_map/scene_map_artifact.h"
#include "ingestion/scene_map/scene_map_indexing_profile.h"
#include "ingestion/scene_map/scene_map_projection.h"
#include "ingestion/scene_map/scene_map_routing.h"
#include "ingestion/visual/pipeline_status.h"
#include "ingestion/visual/replay_image_scan.h"
#include "ingestion/visual/scene_methods.h"
#include "ingestion/visual/stage_coordinator.h"
#include "llm/summary.h"
#include "media/av_input.h"
#include "media/rotation.h"
#include "runtime/hardware_profile.h"
#include "runtime/performance_state.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";

using SteadyClock = std::chrono::steady_clock;

std::int64_t ms_since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

}  // namespace

// --- Set-up pieces ---

std::size_t compute_channel_bound(records::PerformanceProfile perf, bool budget_enforcement, std::uint64_t ram_gb,
                                  const std::optional<records::VisualSearchBenchOverrides>& overrides) {
  // An override beats both profile and memory and is held to 1..256: 0 becomes 1 and 1000 becomes
  // 256. It may therefore go below the floor of 4 that applies further down.
  if (overrides && overrides->channel_bound_override) {
    const std::uint64_t n = *overrides->channel_bound_override;
    return n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n, 256));
  }
  std::size_t base = 32;
  // Without budget enforcement the profile is ignored and the base stays at 32.
  if (budget_enforcement) {
    switch (perf) {
      case records::PerformanceProfile::kEfficient: base = 8; break;
      case records::PerformanceProfile::kBalanced: base = 32; break;
      case records::PerformanceProfile::kMaximum: base = 64; break;
    }
  }
  // The smaller of base and memory tier wins: the maximum profile asks for 64, but a 16 GB machine
  // gets 16, while the efficient profile stays at 8 however much memory there is.
  const std::size_t ram_cap = ram_gb <= 8 ? 8 : ram_gb <= 16 ? 16 : ram_gb <= 32 ? 32 : 64;
  return std::max<std::size_t>(4, std::min(base, ram_cap));
}

std::uint64_t resolve_visual_prefilter_source_size(std::optional<std::uint64_t> known_size,
                                                   const std::string& path) {
  // A known size of 0 counts as unknown, so the file itself is measured. The error_code overload
  // does not throw on a missing file, and the result is then 0.
  if (known_size && *known_size != 0) return *known_size;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

VisualPrefilterProfile resolve_visual_prefilter_profile_for_bench(
    std::uint64_t source_size, const std::optional<records::VisualSearchBenchOverrides>& overrides) {
  // The source size picks the starting profile; each override that is set then replaces just its
  // own field.
  const auto settings = scene_map::select_indexing_profile(source_size, scene_map::IndexingProfileMode::kAuto);
  VisualPrefilterProfile profile{.keep_interval_secs = static_cast<double>(settings.prefilter_chunk_seconds),
                                 .similarity_threshold = static_cast<double>(settings.dedupe_similarity),
                                 .low_variance = settings.skip_low_variance_scenes};
  if (overrides) {
    if (overrides->prefilter_chunk_secs) {
      // Overrides are brought into range, not rejected: a chunk of 0.1 s becomes 0.25 s, and a
      // similarity of 1.3 becomes 1.0.
      profile.keep_interval_secs = std::max(0.25, static_cast<double>(*overrides->prefilter_chunk_secs));
    }
    if (overrides->dedupe_similarity) {
      profile.similarity_threshold = std::clamp(static_cast<double>(*overrides->dedupe_similarity), 0.0, 1.0);
    }
    if (overrides->skip_low_variance_scenes) profile.low_variance = *overrides->skip_low_variance_scenes;
  }
  return profile;
}

// The single threshold option feeds one of two fields, depending on the seed method. With "ffmpeg"
// and 0.4 only scdet_threshold changes; with another method only detection_threshold does. The
// untouched field, or both when no option is given, keeps the default of CutThresholds.
CutThresholds resolve_cut_thresholds(std::string_view seed_method, std::optional<float> option) {
  CutThresholds t;
  if (!option) return t;
  if (seed_method == "ffmpeg") {
    t.scdet_threshold = *option;
  } else {
    t.detection_threshold = *option;
  }
  return t;
}

// Gives the latest stored scene end when it lies beyond five seconds: ends of 3, 12.5 and 9 give
// 12.5, while 4 and 5 give nothing, since 5 is not above the limit. An explicit time range turns
// resuming off.
std::optional<double> resume_point(const std::vector<double>& stored_scene_ends, bool time_range_set) {
  if (time_range_set || stored_scene_ends.empty()) return std::nullopt;
  // A plain less-than is not a valid ordering once a NaN is present; strong_order ranks every
  // double. If a NaN comes out on top, the comparison with 5.0 is false and there is no resume.
  const double last = *std::max_element(stored_scene_ends.begin(), stored_scene_ends.end(),
                                         [](double a, double b) { return std::strong_order(a, b) < 0; });
  if (last > 5.0) return last;
  return std::nullopt;
}

// Replay needs face detection to be the one visual or audio search task requested, and at least
// one stored scene to scan. The transcription option is not looked at.
bool replay_mode(const records::IngestionOptions& o, std::uint64_t db_scene_count) {
  return o.face_detection && db_scene_count > 0 && !o.scene_detection && !o.chapters && !o.scene_description &&
         !o.siglip && !o.audio_search;
}

// Lists the scenes that need a title in the prompt and records their indices in selected.
// apply_scene_title_reply() needs that same vector, and the scenes must not be reordered between
// the two calls.
std::string build_scene_title_prompt(const std::vector<records::Scene>& scenes, std::vector<std::size_t>& selected) {
  selected.clear();
  std::string prompt(kSceneTitleRequest);
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const auto& s = scenes[i];
    if (!s.vision_description || s.title) continue;
    // Ten bytes or fewer after trimming is too little to title, so such a scene is left out of
    // both the prompt and selected.
    if (base::trim(*s.vision_description).size() <= 10) continue;
    selected.push_back(i);
    // The printed number is the position in selected, not the scene index: if scenes 0, 2 and 5
    // qualify, they are listed as 1, 2 and 3 while selected holds 0, 2, 5.
    prompt += fmt::format("{}. {}\n", selected.size(), *s.vision_description);
  }
  prompt += "\nTitles:\n";
  return prompt;
}

// Matches reply lines to scenes by order alone; the numbers the model prints are stripped, not
// read. The first usable line goes to the scene at selected[0], and so on. Surplus lines are
// ignored, and with too few lines the remaining scenes stay untitled.
void apply_scene_title_reply(std::vector<records::Scene>& scenes, const std::vector<std::size_t>& selected,
                             std::string_view reply) {
  const std::string_view text = base::trim(reply);
  std::size_t cursor = 0;
  std::size_t start = 0;
  // The last line has no newline, so end becomes text.size() and start one more than that, which
  // ends the loop. An empty reply makes one pass and sets nothing.
  while (cursor < selected.size() && start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t pos = 0;
    std::size_t cut = 0;
    // Skips the list marker in front of a title, so "2) Sunset" becomes "Sunset". Whole code
    // points are decoded because is_numeric() judges characters, not bytes.
    while (pos < line.size()) {
      const std::size_t before = pos;
      const auto c = base::decode_utf8(line, pos);
      if (!c || !(base::is_numeric(*c) || *c == U'.' || *c == U')' || *c == U' ')) {
        pos = before;
        break;
      }
      // Moves only past accepted characters, so the cut never falls inside a multi-byte one.
      cut = pos;
    }
    const std::string_view title = base::trim(line.substr(cut));
    // A blank line or a bare number does not advance the cursor, so the next real title still
    // reaches the right scene.
    if (title.empty()) continue;
    scenes[selected[cursor]].title = std::string(title);
    ++cursor;
  }
}

// --- The run ---

namespace {

// One spawned thread and the outcome it leaves behind.
struct TaskSlot {
  concurrency::Thread thread;
  // Null means the thread never started. It lives on the heap because the thread writes through
  // its own pointer while the slot is moved about; it may be read only after the join.
  std::shared_ptr<Status> outcome;
  std::string start_error;  // non-empty when the thread could not start

  bool spawned() const { return outcome != nullptr; }
  // The outcome after the join; a thread that never started reports why.
  Result<Status> join() {
    if (!spawned()) return make_error(start_error.empty() ? "task was not started" : start_error);
    // A second join skips this and returns the stored outcome again, which lets stop_and_join()
    // run after join_and_complete() has already joined the same slots.
    if (thread.joinable()) thread.join();
    return *outcome;
  }
};

// Starts fn on a named thread. A failed start is not returned here but kept in the slot, where
// join() reports it. In that case fn is destroyed with everything it captured, including its
// channel ends, so the neighbouring stages do not wait for a thread that never ran.
TaskSlot spawn_task(std::string name, std::move_only_function<Status()> fn) {
  TaskSlot slot;
  auto outcome = std::make_shared<Status>(ok());
  auto started = concurrency::start_thread({std::move(name), 0}, [outcome, fn = std::move(fn)]() mutable {
    *outcome = fn();
  });
  if (!started) {
    slot.start_error = started.error().message();
    return slot;
  }
  slot.thread = std::move(*started);
  slot.outcome = std::move(outcome);
  return slot;
}

// Keeps two failures apart: the outer result says the thread never ran, the inner one that it ran
// and returned an error.
Status unwrap_worker_result(std::string_view name, Result<Status> joined) {
  if (!joined) return make_error(fmt::format("[OptimizedPipeline] {} task join failed: {}", name, joined.error().message()));
  if (!*joined) return make_error(fmt::format("[OptimizedPipeline] {} task failed: {}", name, joined->error().message()));
  return ok();
}

// State of a single run, meant to be constructed, run once and destroyed. The context, options and
// services are held by reference and must outlive it. Threads also hold a raw pointer to the
// context's resource manager, which stays valid because the destructor joins them.
class PipelineRun {
 public:
  PipelineRun(scheduler::IngestionContext& ctx, const records::IngestionOptions& options,
              const OptimizedPipelineServices& services)
      : ctx_(ctx), options_(options), services_(services) {}

  // Whatever path leaves the run, nothing it started outlives it.
  ~PipelineRun() { stop_and_join(); }

  Status run();

 private:
  Status set_up_and_spawn();
  Status join_and_complete();
  Status complete(CoordinatorOutput out);
  void report_status(records::IngestionPhase phase, std::uint8_t progress, std::string_view message) {
    emit_ingestion_status(*ctx_.job_registry, ctx_.coalescer.get(), ctx_.video_id, phase, progress, message,
                          std::nullopt, std::nullopt);
  }
  StageReporting reporting() const {
    return StageReporting{ctx_.app_handle, ctx_.video_id, ctx_.job_registry, ctx_.coalescer, {}};
  }
  // Gives up the run's own handles to the stage channels. The result senders have normally been
  // moved into their stages by then, but a set-up that returned early may still hold them.
  // Resetting an empty handle does nothing, so this can be called again.
  void drop_stage_senders() {
    vision_in_.reset();
    face_in_.reset();
    siglip_in_.reset();
    vision_out_.reset();
    face_out_.reset();
    siglip_out_.reset();
  }
  // Raises the run's stop flag, lets every channel close and joins every
  // thread in the order the channels drain.
  void stop_and_join() {
    // The flag goes up before any join, so the threads can see it while this one waits for them.
    if (stop_) stop_->store(true, std::memory_order_release);
    drop_stage_senders();
    // Sources come first, then the stages they feed, then the coordinator that reads the stages.
    // Slots that were never started return an error, which is ignored here.
    for (TaskSlot* t : {&producer_, &sampler_, &vision_, &face_, &siglip_, &coordinator_}) (void)t->join();
    // The coordinator has its own copy of this sender, so the persistence channel closes only once
    // that thread has ended and this handle is gone too.
    persistence_tx_.reset();
    (void)persistence_.join();
  }

  scheduler::IngestionContext& ctx_;
  const records::IngestionOptions& options_;
  const OptimizedPipelineServices& services_;

  CancelFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  concurrency::CancelRegistration cancel_registration_;
  std::shared_ptr<PipelineSafetyManager> safety_;
  std::shared_ptr<SiglipPipelineDiagnostics> diagnostics_ = std::make_shared<SiglipPipelineDiagnostics>();
  std::shared_ptr<SharedVisualPrefilter> prefilter_;
  std::shared_ptr<SharedDecodedFrames> shared_frames_ = std::make_shared<SharedDecodedFrames>();
  std::shared_ptr<concurrency::Notifier> notifier_ = std::make_shared<concurrency::Notifier>();
  std::shared_ptr<CoordinatorOutput> coordinator_out_ = std::make_shared<CoordinatorOutput>();

  // These are optional so that they can be dropped in mid-run; a sender still held here keeps its
  // channel open even after every thread has finished sending.
  std::optional<concurrency::BoundedChannel<PipelineVisionResult>::Sender> vision_in_;
  std::optional<concurrency::BoundedChannel<PipelineFaceResult>::Sender> face_in_;
  std::optional<concurrency::BoundedChannel<PipelineSiglipInput>::Sender> siglip_in_;
  std::optional<ResultSender<PipelineVisionResult>> vision_out_;
  std::optional<ResultSender<PipelineFaceResult>> face_out_;
  std::optional<ResultSender<PipelineSiglipResult>> siglip_out_;
  std::optional<concurrency::BoundedChannel<PipelinePersistenceEvent>::Sender> persistence_tx_;

  TaskSlot producer_, sampler_, vision_, face_, siglip_, coordinator_, persistence_;

  SteadyClock::time_point node_start_ = SteadyClock::now();
  SteadyClock::time_point setup_mark_ = SteadyClock::now();
  // Set only once the model is known to be loaded, so it is stricter than the option it follows.
  bool siglip_active_ = false;
};

Status PipelineRun::run() {
  // If set-up fails halfway, the threads it had started are stopped and joined by the destructor.
  ZARVO_TRY(set_up_and_spawn());
  return join_and_complete();
}

// Creates the channels and starts the threads from persistence through to the coordinator. Checks
// that can fail the run sit between the spawns, so an early return may leave some threads running
// for the destructor to end. Receivers not yet handed to a thread are locals and go away with that
// return.
Status PipelineRun::set_up_and_spawn() {
  const auto& o = options_;
  ZARVO_INFO(kLogTarget,
             "Optimized pipeline started video_id={} scene_detection={} scene_description={} face_detection={} "
             "chapters={} transcription={} siglip={} audio_search={}",
             ctx_.video_id, o.scene_detection, o.scene_description, o.face_detection, o.chapters, o.transcription,
             o.siglip, o.audio_search);
  // The job's cancellation reaches every task through the run's own flag,
  // which the driver also raises when it gives up early.
  cancel_registration_ = ctx_.cancel.on_cancel([stop = stop_] { stop->store(true, std::memory_order_release); });
  safety_ = services_.safety ? services_.safety : PipelineSafetyManager::global();
  auto& outputs = *ctx_.outputs;
  // Clears what an earlier run on this context may have left, so that a failure further on cannot
  // leave old values looking like results of this run.
  ctx_.clear_prefilter_summary();
  outputs.siglip_empty_reason.set(std::nullopt);

  const std::optional<records::VideoMetadata> metadata = outputs.metadata.get();
  const std::optional<std::uint64_t> file_size = metadata ? metadata->file_size : std::nullopt;
  setup_mark_ = SteadyClock::now();
  safety_->notify_ffmpeg_status("starting");

  // Values supplied through the options or services take precedence over what is detected on the
  // machine.
  const auto perf = o.performance_profile.value_or(runtime::get_performance_profile());
  const bool budget =
      services_.budget_enforcement.value_or(ai::FeatureFlags::detect().ingestion_budget_enforcement_enabled);
  const std::uint64_t ram_gb = services_.ram_gb.value_or(runtime::detected_profile().ram_gb);
  const std::size_t bound = compute_channel_bound(perf, budget, ram_gb, ctx_.tuning_overrides);
  base::print_console_line(fmt::format("[OptimizedPipeline] channel_bound={} (perf={}, ram={}GB)", bound,
                                       records::debug_name(perf), ram_gb));

  auto proxy = ctx_.resolve_ready_proxy_path();
  if (!proxy) {
    return make_error(fmt::format("Missing proxy video for optimized pipeline on {}: {}", ctx_.video_id,
                                  proxy.error().message()));
  }
  const std::string proxy_path = *proxy;

  const auto profile = resolve_visual_prefilter_profile_for_bench(
      resolve_visual_prefilter_source_size(file_size, proxy_path), ctx_.tuning_overrides);
  prefilter_ = std::make_shared<SharedVisualPrefilter>(
      VisualPrefilterRuntime(profile.keep_interval_secs, profile.similarity_threshold, profile.low_variance));
  const int rotation = media::get_video_rotation_degrees(proxy_path);

  auto [vin_tx, vin_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(bound);
  auto [fin_tx, fin_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(bound);
  auto [vout_tx, vout_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(bound);
  auto [fout_tx, fout_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(bound);
  auto [sin_tx, sin_rx] = concurrency::BoundedChannel<PipelineSiglipInput>::make(bound);
  auto [sout_tx, sout_rx] = concurrency::BoundedChannel<PipelineSiglipResult>::make(bound);
  // Persistence has twice the room of a stage channel: with a bound of 16 it holds 32 batches.
  auto [p_tx, p_rx] = concurrency::BoundedChannel<PipelinePersistenceEvent>::make(2 * bound);
  vision_in_ = std::move(vin_tx);
  face_in_ = std::move(fin_tx);
  siglip_in_ = std::move(sin_tx);
  // The three result senders share the notifier that the coordinator also receives, so one object
  // covers all its input channels.
  vision_out_.emplace(std::move(vout_tx), notifier_);
  face_out_.emplace(std::move(fout_tx), notifier_);
  siglip_out_.emplace(std::move(sout_tx), notifier_);
  persistence_tx_ = std::move(p_tx);

  FaceBatchWriter writer = services_.face_writer;
  // With neither a supplied writer nor a pool this stays empty. The persistence loop then drops
  // each batch after its retries, and the run itself carries on.
  if (!writer && ctx_.db_pool) writer = pool_face_batch_writer(*ctx_.db_pool);
  persistence_ = spawn_task("vis-persist", [io = FacePersistenceIo{ctx_.video_id, std::move(p_rx), writer, safety_,
                                                                   services_.persist_sleep}]() mutable {
    run_face_persistence(std::move(io));
    return ok();
  });

  auto decode_position = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sampler_position = std::make_shared<std::atomic<std::uint64_t>>(0);

  if (o.siglip) {
    // A missing embedding model fails the run before any frame is decoded, whereas a missing
    // shot-boundary model further down is tolerated.
    if (!services_.siglip || !services_.siglip->is_loaded()) {
      return make_error("SigLIP is required for searchable ingest but the model is not loaded");
    }
    base::print_console_line("[Ingestion] ✓ SigLIP enabled for visual search embeddings");
    siglip_active_ = true;
  } else {
    base::print_console_line("[Ingestion] SigLIP disabled by options");
  }
  const bool vision_enabled = o.scene_detection || o.scene_description;
  const bool face_enabled = o.face_detection;

  const auto methods = resolve_scene_detection_methods(
      o.scene_detection_method ? std::optional<std::string_view>(*o.scene_detection_method) : std::nullopt);
  const auto thresholds = resolve_cut_thresholds(methods.seed_method, o.scene_detection_threshold);
  const std::uint32_t analysis_size = o.scene_detection_resolution.value_or(16);

  std::shared_ptr<ShotBoundaryModel> shot_model;
  std::shared_ptr<SceneEmbedder> scene_embedder;
  // The two kinds of model fail differently. If the shot-boundary model does not load, shot_model
  // stays null and the run goes on; if the semantic engine cannot be created, the run ends with an
  // error.
  if (methods.seed_method == "transnetv2") {
    auto loaded = services_.load_shot_model ? services_.load_shot_model(ctx_)
                                            : Result<std::shared_ptr<ShotBoundaryModel>>(
                                                  make_error("no shot-boundary model is available"));
    if (loaded) {
      shot_model = std::move(*loaded);
    } else {
      base::print_console_line(fmt::format("[Ingestion] Failed to load TransNet V2 model: {}. Falling back to FFmpeg.",
                                           loaded.error().message()));
    }
  } else if (methods.seed_method == "dinov2" || methods.seed_method == "clip") {
    const bool dinov2 = methods.seed_method == "dinov2";
    auto created = services_.create_semantic_engine
                       ? services_.create_semantic_engine(ctx_, dinov2)
                       : Result<std::shared_ptr<SceneEmbedder>>(make_error("no semantic scene engine is available"));
    if (!created) {
      return make_error(fmt::format("Failed to initialize SemanticEngine ({}): {}", methods.seed_method,
                                    created.error().message()));
    }
    scene_embedder = std::move(*created);
  }
  safety_->notify_ffmpeg_status("running");

  // Producer and coordinator get a length of at least one second, even with no metadata.
  // complete() reads the metadata again, without this floor, for the scene map.
  const double duration = std::max(1.0, metadata ? metadata->duration : 0.0);
  // Resuming moves this start forward for the decode only; the sampler's input takes its start
  // from the requested range.
  double range_start = o.time_range ? o.time_range->start : 0.0;
  const std::optional<double> range_end = o.time_range ? o.time_range->end : std::nullopt;

  // A rerun keeps the earlier rows until its import replaces them: it must
  // neither resume from those scenes nor count those faces as found.
  bool resume_allowed = !ctx_.skip_stored_scene_resume;
  if (resume_allowed && o.face_detection && ctx_.ignore_stored_faces) {
    // The stored faces were not read: say why resume is off, not that none
    // were found.
    base::print_console_line(
        "[OptimizedPipeline] Face detection replaces the stored faces on this run. Disabling resume to force scan.");
    resume_allowed = false;
  } else if (resume_allowed && o.face_detection && ctx_.db_pool && services_.get_all_faces) {
    auto faces = services_.get_all_faces(*ctx_.db_pool, ctx_.video_id);
    // Only a successful read that finds no faces turns resume off; a failed read leaves it as it
    // was.
    if (faces && faces->empty()) {
      base::print_console_line(
          "[OptimizedPipeline] Face detection requested but found 0 faces. Disabling resume to force scan.");
      resume_allowed = false;
    }
  }
  if (resume_allowed && !o.time_range && ctx_.db_pool) {
    auto stored = db::load_video_scenes_prefer_compressed(*ctx_.db_pool, ctx_.video_id);
    if (stored && !stored->empty()) {
      std::vector<double> ends;
      for (const auto& s : *stored) ends.push_back(s.end_time);
      // The time range was ruled out just above, hence the false. Reading the stored scenes can
      // also fail, and the run then starts from the beginning.
      if (auto resume = resume_point(ends, false)) {
        base::print_console_line(
            fmt::format("[OptimizedPipeline] Found existing scenes (last end: {}s). Resuming...", *resume));
        range_start = *resume;
        if (services_.get_all_scenes) {
          if (auto scenes = services_.get_all_scenes(*ctx_.db_pool, ctx_.video_id)) outputs.scenes.replace(*scenes);
        }
        // complete() appends to this list, so the stored faces stay in front of the new ones. They
        // are left out when they are to be ignored.
        if (services_.get_all_faces && !ctx_.ignore_stored_faces) {
          if (auto faces = services_.get_all_faces(*ctx_.db_pool, ctx_.video_id)) {
            outputs.face_appearances.replace(*faces);
          }
        }
      }
    }
  }

  ZARVO_INFO(kLogTarget,
             "Optimized pipeline producer started video_id={} analyze_from_proxy={} scene_detection={} "
             "scene_description={} face_detection={} siglip={}",
             ctx_.video_id, o.analyze_from_proxy, o.scene_detection, o.scene_description, o.face_detection, o.siglip);
  const auto probe_start = SteadyClock::now();
  std::uint64_t db_scene_count = 0;
  if (ctx_.db_pool) {
    // A failed count is treated as 0, which rules out replay and leads to a normal decode.
    db_scene_count = db::count_video_scenes_prefer_compressed(*ctx_.db_pool, ctx_.video_id).value_or(0);
  }
  ZARVO_INFO(kLogTarget, "Optimized pipeline replay probe completed video_id={} elapsed_ms={} db_scene_count={}",
             ctx_.video_id, ms_since(probe_start), db_scene_count);

  JpegStore store = services_.store ? services_.store : thumbnail_store(ctx_.app_handle);
  // Frames are sampled where the proxy has pictures: a sound track may run
  // on past them (the video's length is the longest stream's), and a frame
  // asked for there does not exist.
  SparseSamplerInput sampler_input{proxy_path, file_size,
                                   media::picture_sampling_seconds(proxy_path, metadata ? metadata->duration : 0.0),
                                   o.time_range ? o.time_range->start : 0.0, range_end,
                                   ctx_.visual_moment_candidates()};
  // Stays null unless the sampler can live off the producer's decode; both threads test it before
  // use.
  std::shared_ptr<ExtractionFrameTap> sampler_tap;
  if (replay_mode(o, db_scene_count) && ctx_.db_pool) {
    // Scenes already in the context are kept; the database is read only when there are none.
    if (outputs.scenes.snapshot().empty()) {
      base::print_console_line(
          fmt::format("[Ingestion] Replay Mode: Hydrating context with {} scenes from DB...", db_scene_count));
      if (services_.get_all_scenes) {
        if (auto scenes = services_.get_all_scenes(*ctx_.db_pool, ctx_.video_id)) outputs.scenes.replace(*scenes);
      }
    }
    base::print_console_line(fmt::format(
        "[Ingestion] REPLAY MODE: Reusing {} scenes + metadata for Face Detection. Skipping FFmpeg.", db_scene_count));
    // The face sender is copied, so the face channel stays open until this thread has ended and
    // the run has dropped its own handle. The store is copied too, since the face stage needs it
    // later.
    ReplayScanIo io{reporting(), *ctx_.db_pool, stop_, *face_in_, safety_, face_enabled, store};
    producer_ = spawn_task("vis-replay", [io = std::move(io)]() mutable {
      run_replay_image_scan(std::move(io));
      return ok();
    });
  } else {
    DecodeProducerConfig config;
    config.video_id = ctx_.video_id;
    config.proxy_path = proxy_path;
    config.selected_method = methods.selected_method;
    config.seed_method = methods.seed_method;
    config.range_start = range_start;
    config.range_end = range_end;
    config.duration = duration;
    config.scdet_threshold = thresholds.scdet_threshold;
    config.analysis_size = analysis_size;
    config.detection_threshold = thresholds.detection_threshold;
    config.rotation = rotation;
    config.face_enabled = face_enabled;
    config.vision_enabled = vision_enabled;
    config.consumer_count = 0;
    config.has_application = ctx_.app_handle.has_value();
    DecodeProducerIo io;
    io.abort_flag = stop_;
    io.decode_position_ms = decode_position;
    io.prefilter = prefilter_;
    io.shared_frames = shared_frames_;
    // These are copies: the stage channels close only after the producer has released them and
    // drop_stage_senders() has run.
    io.vision_input = *vision_in_;
    io.face_input = *face_in_;
    io.safety = safety_;
    io.shot_model = shot_model;
    io.scene_embedder = scene_embedder;
    io.status = producer_status_reporter(ctx_.job_registry, ctx_.coalescer, ctx_.video_id);
    // The sampler takes its frames from this decode when the decode covers
    // its plan from the same start and the frames need no turning; a
    // resumed run starts the decode later than the plan, and the decode
    // producer does not turn its full-size frames as the extraction does.
    if (siglip_active_ && !services_.sampler && range_start == sampler_input.range_start &&
        normalize_rotation(rotation) == 0) {
      // The sample times must be worked out before sampler_input is moved into the sampler thread
      // further down.
      sampler_tap = std::make_shared<ExtractionFrameTap>(sparse_siglip_sample_times(sampler_input), stop_);
      io.siglip_tap = sampler_tap;
    }
    ProducerFn producer = services_.producer ? services_.producer : ProducerFn(decode_producer);
    producer_ = spawn_task("vis-producer", [producer, config = std::move(config), io = std::move(io),
                                            tap = sampler_tap]() mutable {
      Status done = producer(std::move(config), std::move(io));
      // Reached whether the decode succeeded or not, so the sampler's side of the tap is told that
      // the decode is over in both cases.
      if (tap) tap->finish();
      return done;
    });
    // If the thread did not start, nobody else would finish the tap, and the sampler thread is
    // still about to be started with it.
    if (sampler_tap && !producer_.spawned()) sampler_tap->finish();
  }

  if (siglip_active_) {
    SparseSamplerIo io{stop_, sampler_position, diagnostics_, *siglip_in_, safety_, sampler_tap};
    SamplerFn sampler = services_.sampler ? services_.sampler : SamplerFn(sparse_siglip_sampler);
    sampler_ = spawn_task("vis-sampler", [sampler, input = std::move(sampler_input), io = std::move(io),
                                          tap = sampler_tap]() mutable {
      Status done = sampler(input, std::move(io));
      // The counterpart of finish(): the reading side closes the tap on success and on error, so
      // the producer learns that its frames are no longer wanted.
      if (tap) tap->close();
      return done;
    });
    if (sampler_tap && !sampler_.spawned()) sampler_tap->close();
  } else {
    // An empty task instead of an empty slot: join_and_complete() checks the sampler's outcome,
    // and a slot that was never started would count as a failure.
    sampler_ = spawn_task("vis-sampler", [] { return ok(); });
  }

  // Gives the stage receivers the byte size of an item; a missing JPEG counts as 0.
  auto frame_len = [](const auto& r) -> std::uint64_t { return r.jpeg_bytes ? r.jpeg_bytes->size() : 0; };
  vision_ = spawn_task(
      "vis-vision",
      [in = StageReceiver<PipelineVisionResult>(std::move(vin_rx), safety_, frame_len),
       out = std::move(*vision_out_), stop = stop_, safety = safety_,
       settings = VisionStageSettings{o.scene_description, o.scene_detection}, rep = reporting(),
       orch = services_.orchestrator,
       resources = ctx_.resource_manager ? &*ctx_.resource_manager : nullptr]() mutable {
        // Used when no orchestrator is supplied. As a local of the thread it lives for the whole
        // vision_consumer() call.
        const ModelOrchestrator none(nullptr, nullptr, nullptr);
        vision_consumer(std::move(in), std::move(out), stop, *safety, settings, rep, orch ? *orch : none, resources);
        return ok();
      });
  // Moving the sender out leaves the optional engaged with a moved-from value; the reset empties
  // it so the run holds no result sender of a started stage.
  vision_out_.reset();
  face_ = spawn_task("vis-face", [in = StageReceiver<PipelineFaceResult>(std::move(fin_rx), safety_, frame_len),
                                  out = std::move(*face_out_), stop = stop_, safety = safety_,
                                  detector = services_.face_detector, store,
                                  resources = ctx_.resource_manager ? &*ctx_.resource_manager : nullptr]() mutable {
    if (!detector) {
      // Without a detector every frame goes on without faces.
      struct NoFaces final : FaceFinder {
        Result<std::vector<perception::FaceDetection>> detect_faces(const image::Image&) override {
          return make_error("no face detector");
        }
      } none;
      face_consumer(std::move(in), std::move(out), stop, *safety, none, store, resources);
    } else {
      face_consumer(std::move(in), std::move(out), stop, *safety, *detector, store, resources);
    }
    return ok();
  });
  face_out_.reset();
  if (siglip_active_) {
    base::print_console_line("[SigLIP] Engine enabled. Spawning consumer...");
    siglip_ = spawn_task("vis-siglip", [in = StageReceiver<PipelineSiglipInput>(std::move(sin_rx), safety_, frame_len),
                                        out = std::move(*siglip_out_), stop = stop_, safety = safety_,
                                        diagnostics = diagnostics_, engine = services_.siglip,
                                        batch = siglip_batch_size(ctx_.tuning_overrides)]() mutable {
      // This status is not looked at after the join; a stage that failed without producing vectors
      // is noticed in complete(), which checks for an empty result.
      return siglip_consumer(batch, *diagnostics, *engine, std::move(in), std::move(out), stop, *safety);
    });
  } else {
    base::print_console_line("[SigLIP] Engine NOT enabled.");
    siglip_ = spawn_task("vis-siglip", [] { return ok(); });
  }
  // With the engine off nothing has moved this sender away, so the reset is what closes the
  // embedding channel the coordinator reads.
  siglip_out_.reset();

  // The receivers are moved in, but the persistence sender is copied; the run keeps its own handle
  // until the coordinator has been joined.
  CoordinatorInputs inputs{.reporting = reporting(),
                           .vision = std::move(vout_rx),
                           .faces = std::move(fout_rx),
                           .siglip = std::move(sout_rx),
                           .notifier = notifier_,
                           .safety = safety_,
                           .text_embedder = services_.text_embedder,
                           .clusterer = services_.clusterer,
                           .persistence = *persistence_tx_,
                           .decode_position_ms = decode_position,
                           .sampler_position_ms = sampler_position,
                           .duration = duration,
                           .vision_enabled = vision_enabled,
                           .faces_enabled = face_enabled,
                           .siglip_enabled = siglip_active_,
                           .store = store,
                           .face_quality = {},
                           .clock = concurrency::real_clock()};
  // The result goes through a shared object because a task can return only a status. It must not
  // be read before the coordinator is joined.
  coordinator_ = spawn_task("vis-coordinator", [inputs = std::move(inputs), out = coordinator_out_]() mutable {
    *out = run_stage_coordinator(std::move(inputs));
    return ok();
  });
  return ok();
}

Status PipelineRun::join_and_complete() {
  // The sources are joined first because nothing downstream can finish while they still send. An
  // error from either ends the run here, and the destructor then stops the remaining threads.
  ZARVO_TRY(unwrap_worker_result("producer", producer_.join()));
  ZARVO_TRY(unwrap_worker_result("siglip_sampling", sampler_.join()));
  // With the sources gone, the run's own handles are the last ones on the stage inputs. Without
  // this drop the stages would wait for more input and the joins below would not return.
  drop_stage_senders();
  (void)vision_.join();
  (void)face_.join();
  (void)siglip_.join();
  auto joined = coordinator_.join();
  if (!joined) {
    return make_error(fmt::format("[OptimizedPipeline] accumulator task join failed: {}", joined.error().message()));
  }
  // The coordinator's copy is gone by now, so this closes the channel. The persistence loop can
  // empty it while complete() works, and is joined there.
  persistence_tx_.reset();
  return complete(std::move(*coordinator_out_));
}

// Turns the coordinator's output into the context's results. Errors can arise only from the
// missing-vector check at the top; title problems further down are printed and the run goes on.
// Scenes are titled before the scene map is built, so the map is made from titled scenes.
Status PipelineRun::complete(CoordinatorOutput out) {
  auto& outputs = *ctx_.outputs;
  const auto& o = options_;
  if (o.siglip && out.siglip_embeddings.empty()) {
    const std::string summary =
        siglip_diagnostics_summary(*diagnostics_, services_.siglip && services_.siglip->is_loaded());
    // No vectors is acceptable when all the inputs were skipped as black; the reason is recorded
    // for later readers of the outputs. Any other cause fails the run.
    if (all_inputs_skipped_as_black(*diagnostics_)) {
      ZARVO_WARN(kLogTarget,
                 "SigLIP sampling produced only black frames; continuing with empty visual vectors video_id={} "
                 "diagnostics={}",
                 ctx_.video_id, summary);
      outputs.siglip_empty_reason.set(std::string("black-frame"));
    } else {
      return make_error(
          fmt::format("SigLIP embeddings were requested but no visual vectors were produced ({})", summary));
    }
  }
  safety_->notify_ffmpeg_status("idle");

  std::vector<records::Scene>& scenes = out.scenes;
  if (o.scene_description) {
    // A cheap test that avoids the status message when no scene could need a title. It does not
    // check the description's length, so the prompt may still end up selecting nothing, and the
    // model is then not called.
    const bool any = std::any_of(scenes.begin(), scenes.end(),
                                 [](const records::Scene& s) { return s.vision_description && !s.title; });
    if (any) {
      if (ctx_.app_handle) report_status(records::IngestionPhase::kVision, 99, "Generating scene titles...");
      std::vector<std::size_t> selected;
      const std::string prompt = build_scene_title_prompt(scenes, selected);
      if (!selected.empty()) {
        const ModelOrchestrator none(nullptr, nullptr, nullptr);
        auto reply = (services_.orchestrator ? *services_.orchestrator : none).completion(prompt);
        // Titles are optional: a failed call leaves the scenes untitled. A reply with reasoning
        // markers is dropped whole, because its lines would otherwise be handed out as titles by
        // position.
        if (!reply) {
          base::print_console_line(fmt::format("[Orchestrator] Failed to generate titles: {}", reply.error().message()));
        } else if (!llm::output_contains_reasoning_markers(*reply)) {
          apply_scene_title_reply(scenes, selected, *reply);
        }
      }
    }
  }

  const bool adaptive = scene_map::adaptive_scene_map_enabled(o.scene_detection_method);
  auto candidates = scene_map::verify_rare_event_candidates(ctx_.visual_moment_candidates());
  // Written back so that the context holds the same verified candidates the map is built from.
  ctx_.set_visual_moment_candidates(candidates);
  const auto atlas = ctx_.visual_moment_atlas();
  // Read after the atlas, which the prescan sets after them: they belong to
  // this atlas (or a later one).
  const std::vector<double> prescan_boundaries = ctx_.moment_scene_boundaries();
  const auto prescan = outputs.visual_moment_prescan.get();
  const auto metadata = outputs.metadata.get();
  // The video's own length, 0 when unknown (the map then takes its length
  // from the scenes): a floor of one second would end the last scene of a
  // shorter clip past its last frame.
  const double known_duration = metadata ? metadata->duration : 0.0;
  // A NaN fails the first test and infinity the second, so both become 0, the value for an unknown
  // length.
  const double map_duration = known_duration > 0 && std::isfinite(known_duration) ? known_duration : 0.0;
  const auto route = scene_map::diagnostics_from_runtime_prescan_state(prescan);

  records::SceneMapArtifact artifact;
  // The prescan's cuts are the one judge of a boundary whatever the scene
  // method: its "shot" rows stand at its boundaries, and a detector's own
  // scenes beside them would disagree.
  const bool prescanned = atlas && !atlas->frame_proxies.empty();
  // Here the coordinator's scenes are only an input; the projection returns the artifact together
  // with the scenes that replace them, so the two agree.
  if (adaptive || prescanned) {
    auto projection =
        scene_map::build_adaptive_scene_map_projection(ctx_.video_id, atlas, scenes, map_duration, candidates, route,
                                                       prescan_boundaries);
    artifact = std::move(projection.artifact);
    scenes = std::move(projection.scenes);
  } else {
    // When the rare-event route found no scenes, one coarse scene is made from the candidates. It
    // is added before the fitting, so it goes through the same duration limit as detected scenes.
    if (scenes.empty() && route.route_kind == records::SceneMapRouteKind::kRareEventFinder) {
      scenes.push_back(scene_map::build_coarse_scene_fallback(candidates, map_duration));
    }
    // Must run before the artifact is built, or the map and the published scenes could differ in
    // their times.
    scene_map::fit_scenes_to_duration(scenes, map_duration);
    artifact = scene_map::verify_scene_map_artifact(
        scene_map::build_scene_map_artifact(ctx_.video_id, scenes, candidates, map_duration, route), atlas);
  }

  {
    // Both locks are held together, thumbnails before scenes; code that needs both at once must
    // take them in this order to avoid a deadlock.
    auto thumbs = outputs.candidate_thumbnails.lock();
    auto list = outputs.scenes.lock();
    // The list is rebuilt from the run's final scenes; scenes loaded during set-up do not stay in
    // it.
    list.value.clear();
    for (auto& s : scenes) {
      // The path and times are read before the scene is moved into the list. A thumbnail without a
      // timestamp takes the scene's start time.
      if (s.thumbnail_path) {
        thumbs.value.push_back(
            records::CandidateThumbnail{*s.thumbnail_path, s.thumbnail_timestamp.value_or(s.start_time)});
      }
      list.value.push_back(std::move(s));
    }
  }
  ctx_.set_scene_map_artifact(std::move(artifact));
  {
    auto faces = outputs.face_appearances.lock();
    for (auto& [result, appearances] : out.face_results) {
      for (auto& a : appearances) faces.value.push_back(std::move(a));
    }
  }
  {
    auto embeddings = outputs.siglip_embeddings.lock();
    for (auto& e : out.siglip_embeddings) embeddings.value.push_back(std::move(e));
  }
  (void)persistence_.join();
  // The producer that was given this map has been joined, so nothing adds frames while it is
  // cleared.
  shared_frames_->clear();
  // finish() consumes the runtime, so this may happen once, and only after the producer that
  // filters through it has ended.
  auto summary = prefilter_->with_runtime([](VisualPrefilterRuntime& rt) { return std::move(rt).finish(); });
  // A replay run is not given the prefilter, so there are no counts worth publishing and the
  // summary stays cleared.
  if (summary && summary->considered_frames > 0) ctx_.set_prefilter_summary(std::move(*summary));
  // Sent after the persistence join, so at 100 percent each face batch has been written or given
  // up.
  report_status(records::IngestionPhase::kAnalysis, 100, "Optimized pipeline finished");
  ZARVO_INFO(kLogTarget, "Optimized pipeline finished video_id={} elapsed_ms={} pipeline_elapsed_ms={}", ctx_.video_id,
             ms_since(setup_mark_), ms_since(node_start_));
  return ok();
}

}  // namespace

Status run_optimized_pipeline_inner(scheduler::IngestionContext& context, const records::IngestionOptions& options,
                                    const OptimizedPipelineServices& services) {
  // The run is a local, so its destructor joins the threads before this function returns and the
  // references it holds go out of use.
  PipelineRun run(context, options, services);
  return run.run();
}

std::function<Status(scheduler::IngestionContext&, const records::IngestionOptions&)> optimized_pipeline_seam(
    std::shared_ptr<const OptimizedPipelineServices> services) {
  // The callable shares ownership of the services, so they live as long as any copy of it. The
  // pointer is dereferenced on each call and must not be null.
  return [services = std::move(services)](scheduler::IngestionContext& context,
                                          const records::IngestionOptions& options) {
    return run_optimized_pipeline_inner(context, options, *services);
  };
}

}  // namespace zarvo::ingestion::visual
