// The three analysis stages of a visual pipeline run, each a loop over its
// input channel that runs to completion on the calling thread (the driver
// gives each one a thread of its own): the image-embedding stage turns
// sampled frames into image-text vectors, the vision stage describes the
// producer's frames, the face stage finds faces and crops them. Every stage
// hands each record on to the coordinator and stops early when the run's
// abort flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "concurrency/notifier.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/visual/pipeline_engines.h"
#include "ingestion/visual/pipeline_records.h"
#include "ingestion/visual/pipeline_safety.h"
#include "ingestion/visual/siglip_sampling.h"
#include "ingestion/visual/sparse_sampler.h"
#include "ingestion/visual/stage_channel.h"
#include "platform/shell/app_handle.h"
#include "runtime/resource_manager.h"

namespace zarvo::ingestion::visual {

// The sending end of a result channel read by the coordinator. The
// coordinator waits on one notifier for all its channels, so every delivered
// record and the end of the stream (this object going away) ring it.
template <typename T>
class ResultSender {
 public:
  ResultSender(typename concurrency::BoundedChannel<T>::Sender sender,
               std::shared_ptr<concurrency::Notifier> notifier)
      : sender_(std::move(sender)), notifier_(std::move(notifier)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&&) = delete;
  ResultSender(const ResultSender&) = delete;
  ~ResultSender() { reset(); }

  // The back-pressure send; the outcome tells whether the record got in.
  bool send(T record, std::string_view stage, std::uint64_t frame_bytes, PipelineSafetyManager& safety) {
    if (!sender_) return false;
    const bool sent = send_with_backpressure_blocking<T>(*sender_, std::move(record), stage, frame_bytes, safety);
    if (sent && notifier_) notifier_->notify();
    return sent;
  }
  // Drops this sender; the channel closes once every sender is gone.
  void reset() {
    if (!sender_) return;
    sender_.reset();
    if (notifier_) notifier_->notify();
  }

 private:
  std::optional<typename concurrency::BoundedChannel<T>::Sender> sender_;
  std::shared_ptr<concurrency::Notifier> notifier_;
};

inline bool abort_requested(const CancelFlag& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// --- Image-embedding stage ---

// "siglip_loaded_at_consumer_start=..., ..., emitted_embeddings=N".
std::string siglip_diagnostics_summary(const SiglipPipelineDiagnostics& d, bool siglip_loaded_at_failure);
// Every received input was skipped as black and nothing else happened.
bool all_inputs_skipped_as_black(const SiglipPipelineDiagnostics& d);

// 8 without overrides; else the override (8 when unset) within 1..64.
std::size_t siglip_batch_size(const std::optional<records::VisualSearchBenchOverrides>& overrides);

// Ends with success, or with "SigLIP encode failed for ..." of the first
// batch the engine refused.
[[nodiscard]] Status siglip_consumer(std::size_t batch_size, SiglipPipelineDiagnostics& diagnostics,
                                     ImageEmbedder& engine, StageReceiver<PipelineSiglipInput> input,
                                     ResultSender<PipelineSiglipResult> output, const CancelFlag& abort_flag,
                                     PipelineSafetyManager& safety);

// --- Vision stage ---

inline constexpr std::string_view kVisionDescribePrompt =
    "Describe the scene concisely and return strict JSON only: {\"title\": \"short scene title\", "
    "\"description\": \"detailed visual description\"}. No markdown, no extra text.";
inline constexpr std::size_t kVisionBatchSize = 4;

// (title, description), both non-empty, from a model reply; nothing when the
// reply carries reasoning or no usable structure.
std::optional<std::pair<std::string, std::string>> parse_structured_scene_output(std::string_view reply);

// Where the stages report status; the application handle decides whether
// anything is reported at all.
struct StageReporting {
  std::optional<platform::shell::AppHandle> app_handle;
  std::string video_id;
  std::shared_ptr<scheduler::JobRegistry> registry;
  std::shared_ptr<scheduler::ProgressCoalescer> coalescer;
  // Sees every status report too (a caller's own progress view).
  std::function<void(records::IngestionPhase, std::uint8_t, std::string_view)> tap;

  // emit_ingestion_status for this run's video; never fails.
  void status(records::IngestionPhase phase, std::uint8_t progress, std::string_view message) const;
};

// Fills the record's description (and title) and returns the description.
std::optional<std::string> describe_pipeline_vision_frame(const ModelOrchestrator& orchestrator,
                                                          const runtime::ResourceManager* resources,
                                                          PipelineVisionResult& record);

struct VisionStageSettings {
  bool scene_description = false;
  bool scene_detection = false;
};

void vision_consumer(StageReceiver<PipelineVisionResult> input, ResultSender<PipelineVisionResult> output,
                     const CancelFlag& abort_flag, PipelineSafetyManager& safety, VisionStageSettings settings,
                     const StageReporting& reporting, const ModelOrchestrator& orchestrator,
                     const runtime::ResourceManager* resources);

// --- Face stage ---

struct FaceCrop {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FaceCrop&, const FaceCrop&) = default;
};

// The crop of a centred fractional box in a width x height image, clipped
// to the image; a size comes out 0 for a box under one pixel.
FaceCrop face_crop_rect(std::span<const float> box, std::uint32_t width, std::uint32_t height);

// Stores a crop's JPEG and returns its path; the default is the thumbnail store.
using JpegStore = std::function<Result<std::string>(std::span<const std::uint8_t>)>;
JpegStore thumbnail_store(std::optional<platform::shell::AppHandle> app);

void face_consumer(StageReceiver<PipelineFaceResult> input, ResultSender<PipelineFaceResult> output,
                   const CancelFlag& abort_flag, PipelineSafetyManager& safety, FaceFinder& detector,
                   const JpegStore& store, const runtime::ResourceManager* resources);

}  // namespace zarvo::ingestion::visual
