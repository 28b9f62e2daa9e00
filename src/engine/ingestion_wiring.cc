/*
 * Wires the real engines, steps and persistence calls into the services an ingestion pipeline runs
 * on, and wraps that pipeline in the runner interface used by the queue worker. One builder makes
 * all the services for a pipeline from the parts it is given; factories returned as closures call
 * it later, when an engine asks for a pipeline. The closures stored in the services hold their own
 * copies or shared pointers, because they run long after the builder has returned. Three of them
 * share a record of the faces a run has written, which decides whether a failed run deletes those
 * rows or leaves them to the import.
 */
#include "engine/ingestion_wiring.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/visual_search_refinement.h"
#include "ingestion/ai/ai_adapters.h"
#include "ingestion/persist/clear_analysis_results.h"
#include "ingestion/persist/face_mirror.h"
#include "ingestion/persist/import_result_bundle.h"
#include "ingestion/prescan/moment_prescan.h"
#include "ingestion/prescan/rare_event_pipeline.h"
#include "ingestion/steps/chapter_processing_step.h"
#include "ingestion/steps/chapter_text_engine.h"
#include "ingestion/steps/derived_visual_search_step.h"
#include "ingestion/steps/indexing_step.h"
#include "ingestion/steps/metadata_step.h"
#include "ingestion/steps/object_enrichment_task.h"
#include "ingestion/steps/proxy_task.h"
#include "ingestion/steps/scene_signals_step.h"
#include "ingestion/steps/smart_chapters_step.h"
#include "ingestion/steps/summary_step.h"
#include "ingestion/steps/task_model_readiness.h"
#include "ingestion/steps/thumbnail_step.h"
#include "ingestion/steps/title_step.h"
#include "ingestion/steps/transcription_engine_api.h"
#include "ingestion/steps/transcription_step.h"
#include "ingestion/visual/engine_adapters.h"
#include "ingestion/visual/face_persistence.h"
#include "ingestion/visual/optimized_pipeline.h"
#include "ingestion/worker/derived_staging.h"
#include "model_store/model_resolver.h"
#include "perception/semantic_scene_engine.h"

namespace zarvo::engine {
namespace {

namespace jobs = ingestion::jobs;
namespace scheduler = ingestion::scheduler;
namespace steps = ingestion::steps;
namespace visual = ingestion::visual;

constexpr const char* kLogTarget = "zarvo::engine::ingestion_wiring";

// The face appearance ids each running video's visual pipeline wrote
// straight to the library, so a run that fails after writing some can take
// exactly those back. One run per video at a time, so the video id keys it.
class RunFaceBatches {
 public:
  // Appends, so a run that writes several batches collects all their ids under one key. An empty
  // batch still creates an entry, which a later take returns as an empty list.
  void record(std::string_view video_id, std::span<const records::FaceAppearance> batch) {
    std::lock_guard lock(mu_);
    // The map's operator[] takes only its own key type, so the view is copied into a string here
    // even though the comparator could compare views.
    auto& ids = ids_[std::string(video_id)];
    for (const auto& appearance : batch) ids.push_back(appearance.id);
  }
  // Hands over the ids and forgets them in one step under the lock. After batches of 3 and 2 for
  // one video, the first call returns 5 ids and the next returns none. A video with no entry gives
  // an empty list, not an error.
  std::vector<std::string> take(const std::string& video_id) {
    std::lock_guard lock(mu_);
    auto node = ids_.extract(video_id);
    return node ? std::move(node.mapped()) : std::vector<std::string>{};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> ids_;  // guarded by mu_
};

// Appearances are written with INSERT OR IGNORE under fresh ids; the video
// id in the delete keeps a reused id from ever reaching another video's row.
void delete_run_face_batches(db::DbPool pool, const std::string& video_id, const std::vector<std::string>& ids) {
  // A failed delete does not stop the loop, so one bad row cannot keep the rest in the library.
  // The failures are counted and logged once at the end; the caller gets no status back.
  std::size_t failed = 0;
  for (const auto& id : ids) {
    auto deleted = pool.execute("DELETE FROM face_appearances WHERE id = ?1 AND video_id = ?2", id, video_id);
    if (!deleted) ++failed;
  }
  if (failed > 0) {
    ZARVO_WARN(kLogTarget, "could not delete {} of {} face appearances of the failed run of {}", failed,
               ids.size(), video_id);
  }
}

// The indexing step reads the run's derived package, which exists only once
// the run has resolved it; built per run from the context for that reason.
class RunIndexingStep final : public scheduler::IngestionStep {
 public:
  explicit RunIndexingStep(steps::IndexingServices services) : services_(std::move(services)) {}
  std::string node_name() const override { return scheduler::node_names::kIndexing; }
  Status process(scheduler::IngestionContext& context) const override {
    // Builds a fresh step with its own copy of the services on each call. That keeps this method
    // const and leaves no package from one run behind for the next.
    return steps::IndexingStep(services_, context.derived_package, true).process(context);
  }

 private:
  steps::IndexingServices services_;
};

// A missing application handle or data folder comes back as an error result before any load is
// attempted. The run's cancel token is passed on so the load belongs to that run.
Result<std::shared_ptr<visual::ShotBoundaryModel>> load_transnet(
    const std::shared_ptr<perception::TransNetEngine>& engine, const visual::TransnetDownloadSettings& settings,
    const scheduler::IngestionContext& context) {
  if (!context.app_handle) return make_error("No application data folder for the shot-boundary model");
  ZARVO_ASSIGN_OR_RETURN(auto data_dir, context.app_handle->app_data_dir());
  return visual::load_transnet_shot_model(engine, settings, data_dir, context.cancel);
}

// Each call creates a new engine. The embedder takes it over through a pointer to const, and an
// engine that cannot be created is returned as the error.
Result<std::shared_ptr<visual::SceneEmbedder>> create_semantic_embedder(bool use_dinov2) {
  ZARVO_ASSIGN_OR_RETURN(auto engine, perception::SemanticSceneEngine::create(use_dinov2));
  return std::make_shared<visual::SemanticSceneEmbedder>(
      std::shared_ptr<const perception::SemanticSceneEngine>(std::move(engine)));
}

}  // namespace

Status PipelineJobRunner::run_local_pipeline_with_bundle_import(std::string_view video_id,
                                                                std::string_view media_path,
                                                                const records::IngestionOptions& options,
                                                                bool force) {
  // The pipeline takes the media path first and the video id second, the reverse of this method's
  // own parameters. Both are strings, so swapping them would still compile.
  auto result = pipeline_->run_local_pipeline_with_bundle_import(std::string(media_path), std::string(video_id),
                                                                 options, std::nullopt, force);
  // The runner interface reports only success or failure, so the pipeline's result value is
  // dropped and just its error is moved out.
  if (!result) return std::unexpected(std::move(result.error()));
  return ok();
}

void PipelineJobRunner::cancel_job(std::string_view video_id) { pipeline_->cancel_job(video_id); }

// A run is registered from its start to its end; a run cancelled by others
// leaves the registry early, and is no longer counted as the video's.
bool PipelineJobRunner::has_running_job(std::string_view video_id) const {
  return pipeline_->jobs()->contains(std::string(video_id));
}

// Without a model manager the store is null, while the resolver, which needs only the application
// handle, is still set. The audio comes from a function, not a fixed path, so it can be looked up
// for the run at hand.
steps::TranscriptionServices production_transcription_services(const IngestionPipelineParts& parts) {
  steps::TranscriptionServices transcription;
  transcription.model.resolve =
      steps::transcription_resolver_from(std::make_shared<const model_store::ModelResolver>(parts.app));
  transcription.model.store =
      parts.model_manager ? ingestion::ai::adapt_model_store(parts.model_manager) : nullptr;
  transcription.model.engine = steps::adapt_transcription_engine_for_steps(parts.transcription);
  transcription.derived_audio_artifact = steps::staged_transcription_audio_artifact;
  return transcription;
}

// The parts and settings arrive by reference and may be gone before a job starts. Whatever a
// closure below needs must therefore be captured by value or as a shared pointer, never through
// these references.
jobs::PipelineServices production_pipeline_services(const IngestionPipelineParts& parts,
                                                    const ProductionWiringSettings& settings) {
  const platform::shell::AppHandle app = parts.app;
  db::DbPool pool = parts.db;
  const auto& ai = parts.ai_services;
  // The two model sources are separate: this manager comes from the AI services, while the store
  // below wraps the parts' own model manager. One can be present without the other.
  std::shared_ptr<const ingestion::ai::AiModelManager> manager = ai.model_manager;
  std::shared_ptr<const ingestion::ai::ModelStore> store =
      parts.model_manager ? ingestion::ai::adapt_model_store(parts.model_manager) : nullptr;
  auto text = steps::step_text_engine(parts.llm);
  auto vision = steps::object_enrichment_vision(parts.vision);
  // Shared by the face writer, the bundle save and the discard seam further down. All three must
  // hold this same object, or a failed run would not find the ids its writer recorded. Each
  // pipeline built here gets its own.
  auto face_batches = std::make_shared<RunFaceBatches>();

  jobs::PipelineServices services;
  services.app = app;
  services.pool = pool;
  services.ai_services = ai;
  // When the parts carry no resource manager, the services keep the one they were
  // default-constructed with.
  if (parts.resource_manager) services.resource_manager = *parts.resource_manager;
  // The transnet slot is left null in this set. The visual pipeline gets that engine through its
  // load_shot_model closure below, which loads the model when called with a run's context.
  services.engines = runtime::EngineSet{
      .vision = parts.vision,
      .chat = parts.chat,
      .transcription = parts.transcription,
      .embedding = parts.embedding,
      .siglip = parts.siglip,
      .clap = parts.clap,
      .face = parts.face,
      .transnet = nullptr,
  };
  services.embedding_engine = parts.embedding;

  // --- Step nodes ---
  auto& graph = services.seams.steps;
  // The entries of the graph are factories: each call makes a new step, while the adapters they
  // capture are built once and shared. Only this one takes an argument, since whether a proxy is
  // needed is known per job.
  graph.metadata = [](bool needs_proxy) -> jobs::StepPtr {
    return std::make_shared<steps::MetadataStep>(true, needs_proxy);
  };
  graph.thumbnail = [] { return std::make_shared<steps::ThumbnailStep>(true); };
  auto embedding_port = ingestion::ai::adapt_embedding_engine(parts.embedding);
  graph.smart_chapters = [embedding_port] {
    return std::make_shared<steps::SmartChapterGenerationStep>(embedding_port, true);
  };
  // Of the three options only chapter summaries are on. The pool is null and the frame extractor
  // empty, so before turning on another option check what ChapterProcessingStep needs from them.
  graph.chapter_processing = [text, vision] {
    return std::make_shared<steps::ChapterProcessingStep>(
        steps::ChapterProcessingOptions{.describe_frames = false, .summarize_chapters = true, .emit_thumbnails = false},
        steps::ChapterProcessingServices{.text = text, .vision = vision, .pool = nullptr, .extract_frame = {}});
  };
  graph.titles = [text] { return std::make_shared<steps::TitleGenerationStep>(text); };
  graph.summary = [text] { return std::make_shared<steps::SummaryStep>(text, true); };
  graph.scene_signals = [vision] {
    return std::make_shared<steps::SceneSignalExtractionStep>(steps::SceneSignalServices{.vision = vision, .extract_frames_batch = {}, .extract_frame = {}}, true);
  };
  // Built once, then copied into the factory and from there into each RunIndexingStep. The run's
  // derived package is deliberately not part of it, as it does not exist yet.
  const steps::IndexingServices indexing = steps::indexing_services_from(ai, store, parts.clap);
  graph.indexing = [indexing] { return std::make_shared<RunIndexingStep>(indexing); };

  // --- Lifecycle seams ---
  auto& seams = services.seams;
  // The lambda is mutable because the captured pool's queries are not const.
  seams.load_reusable_derived_package = [pool](const std::string& video_id, const std::string& file_path,
                                               const records::IngestionOptions& options) mutable {
    return ingestion::worker::load_reusable_derived_package(pool, video_id, file_path, options);
  };
  seams.clear_analysis_results = ingestion::persist::clear_analysis_results;
  // Collects the run's values into one import request. The outputs pointer and the progress
  // callback are moved in, so neither parameter may be used after that.
  seams.save_result_bundle = [app, pool, vision_engine = parts.vision, face_batches](
                                 const std::string& video_id, const std::string& video_path,
                                 std::shared_ptr<records::IngestionOutputs> outputs,
                                 const records::IngestionOptions& options,
                                 jobs::JobSeams::SaveProgress progress) -> Status {
    ingestion::persist::ImportRequest request;
    request.app = app;
    request.video_id = video_id;
    request.video_path = video_path;
    request.pool = pool;
    request.outputs = std::move(outputs);
    request.vision = vision_engine;
    request.options = options;
    request.progress = std::move(progress);
    // A failed save returns here, before the ids are taken, so the discard seam can still delete
    // them. Say a run recorded 40 faces: after a failed save all 40 are still listed and get
    // deleted; after a good save the list is emptied, and a discard caused by a later error finds
    // nothing to delete.
    ZARVO_TRY(ingestion::persist::save_result_bundle(request));
    // The import now owns the run's faces: a later failure keeps them.
    face_batches->take(video_id);
    return ok();
  };
  const RefinementServices refinement = refinement_services(parts.siglip, manager);
  seams.start_visual_search_refinement = [refinement](scheduler::IngestionContext& context,
                                                      const records::IngestionOptions& options) {
    return start_visual_search_refinement(context, options, refinement);
  };
  // Taking the ids first makes a second call for the same run harmless, as it finds an empty list.
  // A run that wrote no faces never touches the database here.
  seams.discard_run_face_batches = [pool, face_batches](scheduler::IngestionContext& context) {
    const auto ids = face_batches->take(context.video_id);
    if (!ids.empty()) delete_run_face_batches(pool, context.video_id, ids);
  };

  // --- Task nodes ---
  auto nodes = std::make_shared<scheduler::NodeSeams>();
  nodes->ensure_model = steps::task_model_readiness(manager);
  nodes->transcription_step = steps::transcription_step_seam(production_transcription_services(parts));
  // The encoder is made once and kept by the closure, but the step is built on each call because
  // it needs the derived package of the run in the context.
  nodes->derived_visual_search_step =
      [encoder = steps::derived_visual_encoder_from(parts.siglip)](scheduler::IngestionContext& context) {
        return steps::DerivedVisualSearchStep(encoder, context.derived_package, true).process(context);
      };

  auto optimized = std::make_shared<visual::OptimizedPipelineServices>();
  optimized->siglip = visual::siglip_image_embedder(parts.siglip);
  optimized->face_detector = visual::face_detector_finder(parts.face);
  optimized->text_embedder = visual::embedding_engine_text_embedder(parts.embedding);
  optimized->orchestrator = parts.orchestrator;
  optimized->clusterer = visual::clustering_engine_clusterer(parts.clustering);
  // The download settings are worked out now, in the capture, and stay the same for all runs of
  // this pipeline. The model itself is loaded only when a run calls this.
  optimized->load_shot_model = [transnet = parts.transnet,
                                download = production_transnet_settings(parts.model_manager, settings)](
                                   const scheduler::IngestionContext& context) {
    return load_transnet(transnet, download, context);
  };
  optimized->create_semantic_engine = [](const scheduler::IngestionContext&, bool use_dinov2) {
    return create_semantic_embedder(use_dinov2);
  };
  // The batch is recorded only after the writer reports success, so a failed write adds no ids.
  // Batches that were written before it stay recorded and can still be taken back.
  optimized->face_writer = [writer = visual::pool_face_batch_writer(pool), face_batches](
                               std::string_view video_id,
                               std::span<const records::FaceAppearance> batch) mutable -> Status {
    ZARVO_TRY(writer(video_id, batch));
    face_batches->record(video_id, batch);
    return ok();
  };
  // The services are moved away here, so each of their fields has to be set above this line.
  nodes->run_optimized_pipeline_inner = visual::optimized_pipeline_seam(std::move(optimized));

  ingestion::prescan::MomentPrescanServices prescan;
  // The prescan borrows the visual pipeline's own rules: first the source size is settled from the
  // known size or the proxy file, then the profile is chosen for that size and any bench
  // overrides. The fields change names on the way, with keep_interval_secs becoming chunk_seconds.
  prescan.prefilter_profile = [](std::optional<std::uint64_t> known_size, const std::string& proxy_path,
                                 const std::optional<records::VisualSearchBenchOverrides>& overrides) {
    const auto profile = visual::resolve_visual_prefilter_profile_for_bench(
        visual::resolve_visual_prefilter_source_size(known_size, proxy_path), overrides);
    return ingestion::prescan::PrescanPrefilterProfile{.chunk_seconds = profile.keep_interval_secs,
                                                       .similarity_threshold = profile.similarity_threshold,
                                                       .skip_low_variance = profile.low_variance};
  };
  nodes->run_moment_prescan_inner =
      ingestion::prescan::make_moment_prescan_node_body(ingestion::prescan::with_default_tools(std::move(prescan)));
  // The seam passes two neighbouring strings of the same type. The first is left unnamed and
  // ignored; only the second, the video path, goes on to the pipeline.
  nodes->run_static_rare_event_pipeline =
      [](scheduler::IngestionContext& context, const records::IngestionOptions& options, const std::string&,
         const std::string& video_path, double duration_seconds, const records::SceneMapRouteDiagnostics& route) {
        return ingestion::prescan::run_static_rare_event_pipeline(context, options, video_path, duration_seconds,
                                                                  route);
      };
  nodes->proxy_task = steps::run_proxy_task;
  // Object enrichment gets a real frame extractor, unlike the chapter and scene-signal steps
  // above, whose extractor fields are left empty.
  nodes->object_enrichment_task = steps::object_enrichment_task(steps::ObjectEnrichmentServices{
      .vision = vision, .model_manager = manager, .model_store = store, .extract_frame = media::extract_frame_bytes});
  services.node_seams = std::move(nodes);
  return services;
}

// The returned factory owns the settings and builds a complete new set of services on each call,
// so two pipelines never share a face record. A null pipeline from create becomes an internal
// error for the caller.
IngestionPipelineFactory production_ingestion_pipeline_factory(ProductionWiringSettings settings) {
  return [settings = std::move(settings)](const IngestionPipelineParts& parts)
             -> Result<std::shared_ptr<ingestion::worker::IngestionJobRunner>> {
    auto pipeline = jobs::IngestionPipeline::create(production_pipeline_services(parts, settings));
    if (!pipeline) return make_error("Failed to build the ingestion pipeline", ErrorKind::kInternal);
    return std::make_shared<PipelineJobRunner>(std::move(pipeline));
  };
}

// The vision and language engines are wrapped in adapters, while the transcription engine is
// handed over as it is.
ModelOrchestratorFactory production_orchestrator_factory() {
  return [](const ModelOrchestratorParts& parts) {
    return std::make_shared<visual::ModelOrchestrator>(visual::vision_engine_describer(parts.vision),
                                                       parts.transcription, visual::llm_engine_completer(parts.llm));
  };
}

FaceEmbeddingSyncReplay production_face_embedding_sync_replay(db::DbPool pool) {
  return [pool](std::string_view payload_json) mutable -> Status {
    // A payload that cannot be read returns its error before anything is written. To the repair
    // worker that is a failed attempt like any other, so such a job is retried until its attempts
    // run out.
    ZARVO_ASSIGN_OR_RETURN(auto payload, ingestion::persist::read_face_embedding_sync_repair_payload(payload_json));
    return ingestion::persist::replay_face_embedding_sync(pool, payload, ingestion::persist::real_face_vector_store());
  };
}

visual::TransnetDownloadSettings production_transnet_settings(
    const std::shared_ptr<model_store::ModelManager>& model_manager, const ProductionWiringSettings& settings) {
  // Explicit settings win even when there is no model manager. Without either, default-constructed
  // settings are returned; otherwise the manager's catalog decides.
  if (settings.transnet) return *settings.transnet;
  if (!model_manager) return {};
  return visual::transnet_download_settings(model_manager->catalog());
}

// The pool given here serves only the repair replay. The ingestion pipeline takes its pool from
// the parts passed to its factory.
ZarvoEngineOptions production_engine_options(db::DbPool pool, ProductionWiringSettings settings) {
  ZarvoEngineOptions options;
  options.make_ingestion_pipeline = production_ingestion_pipeline_factory(std::move(settings));
  options.make_orchestrator = production_orchestrator_factory();
  options.replay_face_embedding_sync = production_face_embedding_sync_replay(std::move(pool));
  return options;
}

}  // namespace zarvo::engine
