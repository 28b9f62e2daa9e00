// The production wiring of the engine's seams: the ingestion pipeline built
// from the real steps, tasks, persistence and visual pipeline, the model
// orchestrator over the real engines, and the face-vector repair replay.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "engine/zarvo_engine.h"
#include "ingestion/jobs/ingestion_pipeline.h"
#include "ingestion/scheduler/node_seams.h"
#include "ingestion/steps/transcription_step.h"
#include "ingestion/visual/transnet_download.h"
#include "ingestion/worker/job_runner.h"

namespace zarvo::engine {

struct ProductionWiringSettings {
  // Where the shot-boundary model comes from; when absent, the file the
  // engine's model catalog publishes on its hub (the digest override file
  // applies to it). With an empty repository the model is used only when
  // its file is already in the application's model folder; otherwise scene
  // cuts fall back to the stream detector.
  std::optional<ingestion::visual::TransnetDownloadSettings> transnet;
};

// The engine options every real process starts from: all seams filled.
// `pool` is the library pool the repair replay writes through.
ZarvoEngineOptions production_engine_options(db::DbPool pool, ProductionWiringSettings settings = {});

// The pieces production_engine_options is made of.
IngestionPipelineFactory production_ingestion_pipeline_factory(ProductionWiringSettings settings = {});
ModelOrchestratorFactory production_orchestrator_factory();
FaceEmbeddingSyncReplay production_face_embedding_sync_replay(db::DbPool pool);

// The shot-boundary download settings of a pipeline whose engine has
// `model_manager` (none: no download).
ingestion::visual::TransnetDownloadSettings production_transnet_settings(
    const std::shared_ptr<model_store::ModelManager>& model_manager, const ProductionWiringSettings& settings = {});

// The services the pipeline factory hands to the job lifecycle; exposed so
// a caller can check or adjust them before building the pipeline.
ingestion::jobs::PipelineServices production_pipeline_services(const IngestionPipelineParts& parts,
                                                               const ProductionWiringSettings& settings = {});

// What the transcription node's step is built with: the real model choice
// and engine, and the staged audio of the run's derived package.
ingestion::steps::TranscriptionServices production_transcription_services(const IngestionPipelineParts& parts);

// The job lifecycle behind the queue worker's runner interface.
class PipelineJobRunner final : public ingestion::worker::IngestionJobRunner {
 public:
  explicit PipelineJobRunner(std::shared_ptr<ingestion::jobs::IngestionPipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}

  Status run_local_pipeline_with_bundle_import(std::string_view video_id, std::string_view media_path,
                                               const records::IngestionOptions& options,
                                               bool force) override;
  void cancel_job(std::string_view video_id) override;
  bool has_running_job(std::string_view video_id) const override;

  // For callers that need the lifecycle's own calls (bench overrides).
  const std::shared_ptr<ingestion::jobs::IngestionPipeline>& pipeline() const { return pipeline_; }

 private:
  std::shared_ptr<ingestion::jobs::IngestionPipeline> pipeline_;
};

}  // namespace zarvo::engine
