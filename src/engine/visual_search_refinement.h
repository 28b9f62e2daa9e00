// The visual-search refinement: after a video's regular image-text vectors
// are stored, a denser layer of frames (a one-second cadence plus windows
// around the visual moment candidates) is taken from the ready proxy,
// embedded in batches and written as "dense" rows, so that visual search
// finds moments the sparse plan skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/siglip_engine.h"
#include "base/result.h"
#include "db/pool.h"
#include "image/image.h"
#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/visual/siglip_sampling.h"
#include "platform/shell/app_handle.h"
#include "records/ingestion_options.h"

namespace zarvo::engine {

inline constexpr std::string_view kRefinementStepPhase = "visual-search-refinement";
inline constexpr std::string_view kRefinementTableBase = "video_embeddings_siglip_hf_resize";
inline constexpr std::string_view kRefinementEmbeddingGeneration = "siglip-tiered-v1";
inline constexpr std::uint64_t kDefaultRefinementBatchSize = 8;

// What the refinement needs of the image-text engine.
class RefinementImageEngine {
 public:
  virtual ~RefinementImageEngine() = default;
  virtual bool is_loaded() const = 0;
  // One vector per image, in order; blocks.
  virtual Result<std::vector<std::vector<float>>> encode_image_batch(
      std::span<const image::Image> images) const = 0;
};

std::shared_ptr<RefinementImageEngine> adapt_siglip_for_refinement(
    std::shared_ptr<const ai::SiglipEngine> engine);

// The engines and services a refinement runs with; the job's own state
// (identity, options, outputs, pool, cancellation) comes from its context.
struct RefinementServices {
  std::shared_ptr<RefinementImageEngine> engine;
  // Makes the image-text model ready (files, download, load); the AI model
  // manager's prepare_siglip_for_ingestion.
  std::function<Status()> prepare_siglip;
  // Runs frame extraction and embedding; null means the process-wide pool.
  concurrency::BlockingPool* pool = nullptr;
  // Extracts the frames at the planned times; the filtered collector (black
  // and undecodable frames dropped) when empty.
  std::function<Result<std::vector<ingestion::visual::ExactSiglipFrameSample>>(
      std::string_view video_path, std::span<const double> timestamps,
      const ingestion::visual::CancelFlag& cancel)>
      collect_samples;
};

// The services of the real engine and model manager.
RefinementServices refinement_services(std::shared_ptr<const ai::SiglipEngine> engine,
                                       std::shared_ptr<const ingestion::ai::AiModelManager> manager);

// Runs the refinement for the context's video and records its outcome as a
// processing step. Skips (success, no step row) when image-text embedding is
// off, the job is cancelled, the bench disabled it, the cap is 0, there is
// no user interface or no metadata. Errors fail the job status too.
[[nodiscard]] Status start_visual_search_refinement(const ingestion::scheduler::IngestionContext& context,
                                                    const records::IngestionOptions& options,
                                                    const RefinementServices& services);

// Succeeds when the engine holds a model, preparing it when it does not.
[[nodiscard]] Status ensure_siglip_ready_for_refinement(const RefinementServices& services);

// At most `cap` of `timestamps`, spread evenly (nearest index, halves up),
// first and last kept.
std::vector<double> cap_dense_refinement_timestamps(std::span<const double> timestamps, std::uint64_t cap);

// "processing-progress" in phase "finalizing"; nothing without a handle, and
// a failed emission is dropped.
void emit_visual_search_progress(const std::optional<platform::shell::AppHandle>& app,
                                 std::string_view video_id, std::string_view message, double progress);

// One processing_steps row on the pool; a database error is logged and
// dropped (the outcome it records is already the caller's result).
void record_visual_search_refinement_step(db::DbPool& pool, std::string_view video_id,
                                          std::string_view message);

}  // namespace zarvo::engine
