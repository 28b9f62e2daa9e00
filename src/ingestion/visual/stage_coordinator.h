// The stage result coordinator of a visual pipeline run: gathers what the
// vision, face and image-embedding stages produce into the run's scenes,
// face appearances (clustered, sent to persistence in batches) and image
// embeddings, and reports the analysis phase's progress. Runs to completion
// on the calling thread once all three result channels have closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/bounded_channel.h"
#include "concurrency/clock.h"
#include "concurrency/notifier.h"
#include "ingestion/visual/pipeline_engines.h"
#include "ingestion/visual/pipeline_records.h"
#include "ingestion/visual/pipeline_stages.h"
#include "media/cut_judge/judgement_constants.h"
#include "records/records.h"

namespace zarvo::ingestion::visual {

inline constexpr std::size_t kFacePersistBatch = 10;
inline constexpr double kDuplicateSceneSecs = 0.001;
// Scenes that start closer than the picture judge's merge window are one
// change seen twice; shots of an edit can be as short as 0.4 s.
inline constexpr double kMinSceneSpacingSecs = media::kMergeSeconds;
inline constexpr float kMinFaceQuality = 0.15F;
inline constexpr std::chrono::milliseconds kCoordinatorTick{250};
inline constexpr std::string_view kSiglipEmbeddingGeneration = "siglip-tiered-v1";

struct CoordinatorInputs {
  StageReporting reporting;
  concurrency::BoundedChannel<PipelineVisionResult>::Receiver vision;
  concurrency::BoundedChannel<PipelineFaceResult>::Receiver faces;
  concurrency::BoundedChannel<PipelineSiglipResult>::Receiver siglip;
  // Rung by every result sender; the coordinator waits on it and the tick.
  std::shared_ptr<concurrency::Notifier> notifier;
  std::shared_ptr<PipelineSafetyManager> safety;
  std::shared_ptr<TextEmbedder> text_embedder;  // optional: scenes then carry no vector
  std::shared_ptr<FaceClusterer> clusterer;     // optional: faces then stay unclustered
  std::optional<concurrency::BoundedChannel<PipelinePersistenceEvent>::Sender> persistence;
  ProgressCell decode_position_ms;
  ProgressCell sampler_position_ms;
  double duration = 1.0;
  bool vision_enabled = false;
  bool faces_enabled = false;
  bool siglip_enabled = false;
  JpegStore store;  // thumbnails of scenes and face source frames
  // The face quality score; the perception engine's when empty.
  std::function<float(std::span<const float> box, bool has_landmarks, float score)> face_quality;
  std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock();
};

struct CoordinatorOutput {
  std::vector<records::Scene> scenes;
  std::vector<std::pair<PipelineFaceResult, std::vector<records::FaceAppearance>>> face_results;
  std::vector<records::SiglipEmbedding> siglip_embeddings;
};

// The embedding record of one image-embedding result.
records::SiglipEmbedding siglip_embedding_from_result(PipelineSiglipResult result);

CoordinatorOutput run_stage_coordinator(CoordinatorInputs inputs);

}  // namespace zarvo::ingestion::visual
