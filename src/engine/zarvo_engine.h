// ZarvoEngine: the composition root of the indexing core. It builds every
// long-lived engine and service once, wires each to the handles it needs,
// starts the loops that run for the engine's whole life (queue worker, idle
// unloader, repair worker) and owns them until it is destroyed, which stops
// and joins every one of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/embedding_engine.h"
#include "ai/model_lock.h"
#include "ai/siglip_engine.h"
#include "base/result.h"
#include "concurrency/locked.h"
#include "db/pool.h"
#include "engine/engine_frame_cache.h"
#include "engine/repair_worker.h"
#include "engine/startup_settlement.h"
#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/scheduler/background_runtime.h"
#include "ingestion/visual/pipeline_engines.h"
#include "ingestion/worker/job_runner.h"
#include "ingestion/worker/queue_worker.h"
#include "ingestion/worker/scanner.h"
#include "llm/chat_server_engine.h"
#include "llm/llm_engine.h"
#include "llm/vision_engine.h"
#include "model_store/model_manager.h"
#include "perception/clap_engine.h"
#include "perception/face_clustering.h"
#include "perception/face_detector.h"
#include "perception/transcription_engine.h"
#include "perception/transnet_engine.h"
#include "platform/shell/app_handle.h"
#include "runtime/engine_handles.h"
#include "runtime/idle_unloader.h"
#include "runtime/resource_manager.h"

namespace zarvo::engine {

// The engines the model orchestrator forwards to.
struct ModelOrchestratorParts {
  std::shared_ptr<llm::VisionEngine> vision;
  std::shared_ptr<perception::TranscriptionEngine> transcription;
  std::shared_ptr<llm::LlmEngine> llm;
};

// Everything the ingestion pipeline is built from, in the pipeline's order.
struct IngestionPipelineParts {
  platform::shell::AppHandle app;
  ingestion::ai::AiServices ai_services;
  db::DbPool db;
  std::shared_ptr<llm::VisionEngine> vision;
  std::shared_ptr<llm::ChatLlamaServerEngine> chat;
  std::shared_ptr<perception::TranscriptionEngine> transcription;
  std::shared_ptr<ai::EmbeddingEngine> embedding;
  std::shared_ptr<ai::SiglipEngine> siglip;
  std::shared_ptr<perception::ClapEngine> clap;
  std::shared_ptr<llm::LlmEngine> llm;
  std::shared_ptr<perception::FaceDetector> face;
  std::shared_ptr<perception::TransNetEngine> transnet;
  std::shared_ptr<ingestion::visual::ModelOrchestrator> orchestrator;
  std::shared_ptr<perception::ClusteringEngine> clustering;
  std::shared_ptr<runtime::ResourceManager> resource_manager;
  std::shared_ptr<model_store::ModelManager> model_manager;
};

using IngestionPipelineFactory =
    std::function<Result<std::shared_ptr<ingestion::worker::IngestionJobRunner>>(const IngestionPipelineParts&)>;
using ModelOrchestratorFactory =
    std::function<std::shared_ptr<ingestion::visual::ModelOrchestrator>(const ModelOrchestratorParts&)>;
using BackgroundRuntimeFactory = std::function<Result<ingestion::scheduler::BackgroundRuntime>()>;

// What composition needs from outside, and the test seams. The pipeline
// factory is required; the rest default to the real thing.
struct ZarvoEngineOptions {
  // Builds the ingestion pipeline the queue worker runs jobs through.
  IngestionPipelineFactory make_ingestion_pipeline;
  // Builds the model orchestrator; none is held when empty.
  ModelOrchestratorFactory make_orchestrator;
  // Replays one queued face-vector repair; without it no repair worker runs.
  FaceEmbeddingSyncReplay replay_face_embedding_sync;
  RepairWorkerOptions repair_worker;
  // BackgroundRuntime::create() when empty.
  BackgroundRuntimeFactory make_background_runtime;
  ingestion::worker::QueueWorker::Options queue_worker;
  runtime::ResourceManagerOptions resource_manager;
  // The resource manager's own calls when empty.
  std::function<std::unique_ptr<runtime::AutoUnloadLoop>(const runtime::ResourceManager&, runtime::EngineSet)>
      start_auto_unload_loop;
  std::function<void(const runtime::ResourceManager&, const runtime::EngineSet&)> register_engines;
  // Told the name of each composition step as it completes.
  std::function<void(std::string_view)> on_step;
};

class ZarvoEngine {
 public:
  // Builds and starts the engine. The database state (for the queue
  // worker's writes) is the application's managed db::DbState. On error
  // everything built so far is released and no loop is left running.
  static Result<std::shared_ptr<ZarvoEngine>> create(platform::shell::AppHandle app, db::DbPool pool,
                                                     ZarvoEngineOptions options);

  // Stops the queue worker, the idle unloader and the repair worker, then
  // releases the members in a fixed order (the AI services first).
  ~ZarvoEngine();
  ZarvoEngine(const ZarvoEngine&) = delete;
  ZarvoEngine& operator=(const ZarvoEngine&) = delete;

  const ingestion::ai::AiServices& ai_services() const { return *ai_services_; }
  const std::shared_ptr<model_store::ModelManager>& model_manager() const { return model_manager_; }
  const std::shared_ptr<platform::shell::AppHandle>& app_handle() const { return app_handle_; }
  const std::shared_ptr<llm::VisionEngine>& vision_engine() const { return vision_engine_; }
  const std::shared_ptr<llm::ChatLlamaServerEngine>& chat_engine() const { return chat_engine_; }
  const std::shared_ptr<perception::TranscriptionEngine>& transcription_engine() const {
    return transcription_engine_;
  }
  const std::shared_ptr<ai::EmbeddingEngine>& embedding_engine() const { return embedding_engine_; }
  const std::shared_ptr<ai::SiglipEngine>& siglip_engine() const { return siglip_engine_; }
  const std::shared_ptr<perception::ClapEngine>& clap_engine() const { return clap_engine_; }
  const std::shared_ptr<llm::LlmEngine>& llm_engine() const { return llm_engine_; }
  const std::shared_ptr<ingestion::worker::IngestionJobRunner>& ingestion_pipeline() const {
    return ingestion_pipeline_;
  }
  const std::shared_ptr<perception::FaceDetector>& face_detector() const { return face_detector_; }
  const std::shared_ptr<ingestion::visual::ModelOrchestrator>& orchestrator() const { return orchestrator_; }
  const std::shared_ptr<ingestion::worker::QueueWorker>& queue_worker() const { return queue_worker_; }
  const std::shared_ptr<ingestion::scheduler::BackgroundRuntime>& background_runtime() const {
    return background_runtime_;
  }
  const std::shared_ptr<perception::ClusteringEngine>& clustering_engine() const { return clustering_engine_; }
  const std::shared_ptr<ingestion::worker::Scanner>& scanner() const { return scanner_; }
  const std::shared_ptr<runtime::ResourceManager>& resource_manager() const { return resource_manager_; }
  const std::shared_ptr<ai::ModelLock>& model_lock() const { return model_lock_; }
  const std::shared_ptr<perception::TransNetEngine>& transnet_engine() const { return transnet_engine_; }
  const std::shared_ptr<FrameCache>& frame_cache() const { return frame_cache_; }
  const std::shared_ptr<concurrency::RwLocked<std::vector<std::string>>>& text_list() const { return text_list_; }
  // Null when no replay was given.
  RepairWorker* repair_worker() const { return repair_worker_.get(); }

 private:
  ZarvoEngine() = default;

  std::shared_ptr<ingestion::ai::AiServices> ai_services_;
  std::shared_ptr<model_store::ModelManager> model_manager_;
  std::shared_ptr<platform::shell::AppHandle> app_handle_;
  std::shared_ptr<llm::VisionEngine> vision_engine_;
  std::shared_ptr<llm::ChatLlamaServerEngine> chat_engine_;
  std::shared_ptr<perception::TranscriptionEngine> transcription_engine_;
  std::shared_ptr<ai::EmbeddingEngine> embedding_engine_;
  std::shared_ptr<ai::SiglipEngine> siglip_engine_;
  std::shared_ptr<perception::ClapEngine> clap_engine_;
  std::shared_ptr<llm::LlmEngine> llm_engine_;
  std::shared_ptr<ingestion::worker::IngestionJobRunner> ingestion_pipeline_;
  std::shared_ptr<perception::FaceDetector> face_detector_;
  std::shared_ptr<ingestion::visual::ModelOrchestrator> orchestrator_;
  std::shared_ptr<ingestion::worker::QueueWorker> queue_worker_;
  std::shared_ptr<ingestion::scheduler::BackgroundRuntime> background_runtime_;
  std::shared_ptr<perception::ClusteringEngine> clustering_engine_;
  std::shared_ptr<ingestion::worker::Scanner> scanner_;
  std::shared_ptr<runtime::ResourceManager> resource_manager_;
  std::shared_ptr<ai::ModelLock> model_lock_;
  std::shared_ptr<perception::TransNetEngine> transnet_engine_;
  std::shared_ptr<FrameCache> frame_cache_;
  std::shared_ptr<concurrency::RwLocked<std::vector<std::string>>> text_list_;
  std::unique_ptr<runtime::AutoUnloadLoop> auto_unload_loop_;
  std::unique_ptr<RepairWorker> repair_worker_;
  // Keeps this process's run owner records fresh, for starts that cannot
  // look this process up; stopped after every run has ended.
  std::unique_ptr<queue::OwnerRefresher> owner_refresher_;
  // Released last, with the engine: no run of this process goes on after it.
  std::optional<LibraryHold> library_hold_;
};

// Lets go of `engine` on a thread of the blocking pool and returns at once;
// nothing happens without an engine. When it was the last reference the
// engine is destroyed there, never on the caller's thread.
void dispose_zarvo_engine(std::shared_ptr<ZarvoEngine> engine);

// As dispose_zarvo_engine, but waits until the handle has been let go.
// True when that destroyed the engine (every loop stopped and joined);
// false when another holder keeps it alive, or without an engine.
bool dispose_zarvo_engine_and_wait(std::shared_ptr<ZarvoEngine> engine);

// The application's slot for the current engine. Copies share the slot.
class ZarvoEngineState {
 public:
  using Disposer = std::function<void(std::shared_ptr<ZarvoEngine>)>;

  // Empty; a replaced engine goes to `disposer` (dispose_zarvo_engine when
  // none is given).
  explicit ZarvoEngineState(Disposer disposer = {});

  // The engine; an empty slot is a programming error and aborts.
  std::shared_ptr<ZarvoEngine> get() const;
  // The engine, or null while the slot is empty.
  std::shared_ptr<ZarvoEngine> try_get() const;
  // Puts `engine` in and disposes of the one it replaces, after the slot's
  // lock is released.
  void install(std::shared_ptr<ZarvoEngine> engine) const;
  // Empties the slot and hands its engine (or null) to the caller.
  std::shared_ptr<ZarvoEngine> take() const;

 private:
  struct Slot {
    mutable std::shared_mutex mu;
    std::shared_ptr<ZarvoEngine> engine;  // guarded by mu
    Disposer disposer;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace zarvo::engine
