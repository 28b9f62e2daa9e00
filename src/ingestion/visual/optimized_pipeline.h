// The optimized visual pipeline of one video: decodes the job's ready proxy
// once, fans the frames out to the vision, face and image-embedding stages,
// gathers their results, titles the scenes, builds the scene map and leaves
// everything in the job's context. The driver owns every thread it starts
// and joins them all before it returns, on success and on failure alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/clock.h"
#include "ingestion/persist/readback.h"
#include "ingestion/scene_map/scene_map_indexing_profile.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/node_seams.h"
#include "ingestion/visual/decode_producer.h"
#include "ingestion/visual/face_persistence.h"
#include "ingestion/visual/pipeline_engines.h"
#include "ingestion/visual/pipeline_safety.h"
#include "ingestion/visual/pipeline_stages.h"
#include "ingestion/visual/scene_cut_detector.h"
#include "ingestion/visual/sparse_sampler.h"
#include "records/ingestion_options.h"
#include "records/records.h"
#include "records/run_records.h"

namespace zarvo::ingestion::visual {

// --- Pieces of the driver's set-up, callable on their own ---

// Capacity of the stage channels: by profile and RAM, or the run's override.
std::size_t compute_channel_bound(records::PerformanceProfile perf, bool budget_enforcement, std::uint64_t ram_gb,
                                  const std::optional<records::VisualSearchBenchOverrides>& overrides);

struct VisualPrefilterProfile {
  double keep_interval_secs = 2.0;
  double similarity_threshold = scene_map::kDedupeSimilarity;
  bool low_variance = false;
  friend bool operator==(const VisualPrefilterProfile&, const VisualPrefilterProfile&) = default;
};

// The known size when present and not zero, else the file's length, else 0.
std::uint64_t resolve_visual_prefilter_source_size(std::optional<std::uint64_t> known_size,
                                                   const std::string& path);
// The automatic indexing profile's prefilter settings, then the overrides.
VisualPrefilterProfile resolve_visual_prefilter_profile_for_bench(
    std::uint64_t source_size, const std::optional<records::VisualSearchBenchOverrides>& overrides);

// The cut thresholds after the option's threshold went to the seed method's detector.
struct CutThresholds {
  float scdet_threshold = 5.3F;
  float detection_threshold = 0.5F;
  friend bool operator==(const CutThresholds&, const CutThresholds&) = default;
};
CutThresholds resolve_cut_thresholds(std::string_view seed_method, std::optional<float> option);

// Where decoding resumes: the end of the stored scenes when it lies past 5 s
// and no time range is set.
std::optional<double> resume_point(const std::vector<double>& stored_scene_ends, bool time_range_set);

// Faces only, with stored scenes: the stored pictures are scanned again.
bool replay_mode(const records::IngestionOptions& options, std::uint64_t db_scene_count);

// "{fixed request}1. description\n...\nTitles:\n" over the selected scenes;
// the indices of the selected scenes come back too.
std::string build_scene_title_prompt(const std::vector<records::Scene>& scenes, std::vector<std::size_t>& selected);
// Walks the reply's numbered lines onto the selected scenes in order.
void apply_scene_title_reply(std::vector<records::Scene>& scenes, const std::vector<std::size_t>& selected,
                             std::string_view reply);

inline constexpr std::string_view kSceneTitleRequest =
    "You are a smart video editor. Generate a very short (3-5 words), engaging title for each of these video "
    "scenes based on their description. Return ONLY the titles in a numbered list. /no_think\n\n";

// --- The run ---

using ProducerFn = std::function<Status(DecodeProducerConfig, DecodeProducerIo)>;
using SamplerFn = std::function<Status(const SparseSamplerInput&, SparseSamplerIo)>;

// What a run calls besides the context. Reads and engines that the engine
// composition provides; tests script them.
struct OptimizedPipelineServices {
  std::shared_ptr<ImageEmbedder> siglip;
  std::shared_ptr<FaceFinder> face_detector;
  std::shared_ptr<TextEmbedder> text_embedder;
  std::shared_ptr<ModelOrchestrator> orchestrator;
  std::shared_ptr<FaceClusterer> clusterer;
  // The process-wide manager when empty.
  std::shared_ptr<PipelineSafetyManager> safety;
  // The video's stored face appearances and scenes (resume and replay).
  std::function<Result<std::vector<records::FaceAppearance>>(db::DbPool&, std::string_view video_id)> get_all_faces =
      persist::get_all_faces;
  std::function<Result<std::vector<records::Scene>>(db::DbPool&, std::string_view video_id)> get_all_scenes =
      persist::get_all_scenes;
  // The shot-boundary model for "transnetv2" (download and load); its error
  // makes the run fall back to the stream cut detector.
  std::function<Result<std::shared_ptr<ShotBoundaryModel>>(const scheduler::IngestionContext&)> load_shot_model;
  // The semantic scene engine for "dinov2" (true) or "clip" (false).
  std::function<Result<std::shared_ptr<SceneEmbedder>>(const scheduler::IngestionContext&, bool use_dinov2)>
      create_semantic_engine;
  // The decode producer and the sparse sampler; the real ones when empty.
  ProducerFn producer;
  SamplerFn sampler;
  // Face appearance writes; straight on the job's pool when empty.
  FaceBatchWriter face_writer;
  std::function<void(std::chrono::milliseconds)> persist_sleep;
  // Thumbnail store; the content-addressed store of the application when empty.
  JpegStore store;
  // Machine facts for the channel bound; detected when empty.
  std::optional<std::uint64_t> ram_gb;
  std::optional<bool> budget_enforcement;
};

[[nodiscard]] Status run_optimized_pipeline_inner(scheduler::IngestionContext& context,
                                                  const records::IngestionOptions& options,
                                                  const OptimizedPipelineServices& services);

// The node seam that runs the pipeline with `services`.
std::function<Status(scheduler::IngestionContext&, const records::IngestionOptions&)> optimized_pipeline_seam(
    std::shared_ptr<const OptimizedPipelineServices> services);

}  // namespace zarvo::ingestion::visual
