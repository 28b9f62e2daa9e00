/*
 * Holds the resource requests and bodies of the graph nodes. A body does little work itself: where
 * needed it makes models ready, then hands over to its step or to a function in the context's
 * seams. An unset seam is reported as an error instead of being called, and a failed readiness
 * check returns before the main work starts. The context must have its seams set before a body
 * that uses them runs.
 */
#include "ingestion/scheduler/task.h"

#include <algorithm>

#include <fmt/format.h>

#include "concurrency/wait_all.h"
#include "ingestion/scheduler/context.h"

namespace zarvo::ingestion::scheduler {
namespace {

using ai::ModelType;

// Shared by the bodies that need a model. Its error goes straight back to them and becomes the
// node's failure.
Status ensure_model(IngestionContext& context, ModelType type) {
  if (!context.seams->ensure_model) return std::unexpected(missing_seam_error("model readiness"));
  return context.seams->ensure_model(context, type);
}

}  // namespace

std::string format_resource_set(const TaskRequirements& requirements) {
  return fmt::format("cpu_slots={}, gpu_slots={}, vram_mb={}", requirements.cpu_slots,
                     requirements.gpu_slots, requirements.vram_mb);
}

// Raises and caps each value separately. With max_parallel_jobs 4 and model_mem_mb 512, a request
// for 0 GPU slots, 8 CPU slots and 4096 MB becomes 1, 4 and 1024. GPU slots have no upper cap
// here, and a memory request of 0 stays 0.
TaskRequirements clamp_requirements(const TaskRequirements& requested,
                                    const runtime::HardwareProfile& profile) {
  const std::uint64_t cpu_cap = std::max<std::uint64_t>(profile.max_parallel_jobs, 1);
  const std::uint64_t vram_cap = std::max<std::uint64_t>(profile.model_mem_mb, 1024);
  TaskRequirements clamped;
  clamped.gpu_slots = requested.gpu_slots == 0 ? 1 : requested.gpu_slots;
  clamped.cpu_slots = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cpu_cap, std::max<std::uint32_t>(requested.cpu_slots, 1)));
  clamped.vram_mb = static_cast<std::uint32_t>(std::min<std::uint64_t>(vram_cap, requested.vram_mb));
  return clamped;
}

TaskRequirements clamp_requirements(const TaskRequirements& requested) {
  return clamp_requirements(requested, runtime::detected_profile());
}

std::uint32_t optimized_pipeline_vram_mb(const records::IngestionOptions& options) {
  // Signed, so the subtractions cannot wrap. With scene description off, siglip and scene
  // detection on and face detection off, the result is 2800 - 2000 + 500 = 1300; with all four off
  // it is 0.
  std::int64_t mb = 2800;
  if (!options.scene_description) mb -= 2000;
  if (!options.siglip) mb -= 800;
  if (options.scene_detection) mb += 500;
  if (options.face_detection) mb += 500;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(mb, 0));
}

// Unlike LlmTask, makes no model ready: a step pushed this way has to manage without or see to it
// itself.
Status StepTask::execute(IngestionContext& context) const { return step_->process(context); }

TaskRequirements LlmTask::requirements() const { return clamp_requirements({1, 2, 2048}); }

Status LlmTask::execute(IngestionContext& context) const {
  // Must come first: if the chat model cannot be made ready, the step is not run at all.
  ZARVO_TRY(ensure_model(context, ModelType::kChat));
  return step_->process(context);
}

Status ProxyTask::execute(IngestionContext& context) const {
  if (!context.seams->proxy_task) return std::unexpected(missing_seam_error("the proxy task"));
  return context.seams->proxy_task(context, video_id_);
}

Status MomentPrescanTask::execute(IngestionContext& context) const {
  if (!context.seams->run_moment_prescan_inner) {
    return std::unexpected(missing_seam_error("the moment prescan"));
  }
  return context.seams->run_moment_prescan_inner(context, options_, video_id_);
}

Status RareEventScanTask::execute(IngestionContext& context) const {
  // The dependencies of this node come from its creator, so the order alone does not guarantee
  // metadata here. Its duration is needed for the call below.
  std::optional<records::VideoMetadata> metadata = context.outputs->metadata.get();
  if (!metadata) return make_error("Metadata is required before rare-event scan");
  // Rare-event scans run on static long takes: the route is declared, not
  // measured.
  records::SceneMapRouteDiagnostics route;
  route.verifier_state = "static-scan-only";
  route.route_confidence = 1.0;
  route.motion_distribution = 0.0;
  route.cut_density = 0.0;
  route.global_variance = 0.0;
  route.camera_stability = 1.0;
  route.route_kind = records::SceneMapRouteKind::kRareEventFinder;
  route.video_mode = records::VideoMode::kStaticLongTake;
  if (!context.seams->run_static_rare_event_pipeline) {
    return std::unexpected(missing_seam_error("the rare-event scan"));
  }
  return context.seams->run_static_rare_event_pipeline(context, options_, video_id_,
                                                       context.video_path, metadata->duration, route);
}

TaskRequirements OptimizedPipelineTask::requirements() const {
  return clamp_requirements({1, 4, optimized_pipeline_vram_mb(options_)});
}

Status OptimizedPipelineTask::execute(IngestionContext& context) const {
  const records::IngestionOptions options = options_;
  // Collects just the models that the enabled options use, so a switched-off feature cannot fail
  // the node through its model. With none enabled, readiness is skipped and the pipeline still
  // runs.
  std::vector<ModelType> kinds;
  if (options.scene_description) {
    context.emit_progress("ingestion", "Loading vision model...", 0);
    kinds.push_back(ModelType::kVision);
  }
  if (options.siglip) kinds.push_back(ModelType::kSiglip);
  if (options.face_detection) kinds.push_back(ModelType::kFaceDetection);
  if (options.chapters) kinds.push_back(ModelType::kChat);
  if (!kinds.empty()) {
    context.emit_progress("ingestion", "Preparing AI models...", std::nullopt);
    // Readiness runs that are abandoned after a sibling failed may still be
    // running when this returns, so they hold the context by shared handle.
    std::shared_ptr<IngestionContext> shared = context.weak_from_this().lock();
    if (shared) {
      std::vector<concurrency::CancellableTask> readiness;
      for (ModelType kind : kinds) {
        // Each closure holds its own shared handle, which keeps the context alive for as long as
        // that check runs. The token passed in is ignored, so a check that has started is not
        // stopped through it.
        readiness.emplace_back([shared, kind](const concurrency::CancelToken&) {
          return ensure_model(*shared, kind);
        });
      }
      // The pipeline starts only after the checks have succeeded. The job's cancel token is handed
      // over so that the wait can follow it.
      ZARVO_TRY(concurrency::wait_all_or_first_error(std::move(readiness), &context.cancel));
    } else {
      // Used when no shared_ptr owns the context. Nothing could keep it alive for an abandoned
      // check, so the models are made ready one after another on this thread, stopping at the
      // first error.
      for (ModelType kind : kinds) ZARVO_TRY(ensure_model(context, kind));
    }
  }
  if (!context.seams->run_optimized_pipeline_inner) {
    return std::unexpected(missing_seam_error("the optimized visual pipeline"));
  }
  return context.seams->run_optimized_pipeline_inner(context, options);
}

TaskRequirements TranscriptionTask::requirements() const {
  return clamp_requirements({1, 2, 2000});
}

Status TranscriptionTask::execute(IngestionContext& context) const {
  // Disabled transcription loads no model, but the step below is still called and receives the
  // flag, so it decides what a disabled run does.
  if (enabled_) {
    context.emit_progress("transcription", "Loading transcription model...", 0);
    ZARVO_TRY(ensure_model(context, ModelType::kWhisper));
  }
  if (!context.seams->transcription_step) {
    return std::unexpected(missing_seam_error("the transcription step"));
  }
  return context.seams->transcription_step(context, time_range_, enabled_, analyze_from_proxy_);
}

TaskRequirements DerivedVisualSearchTask::requirements() const {
  return clamp_requirements({1, 2, 800});
}

Status DerivedVisualSearchTask::execute(IngestionContext& context) const {
  context.emit_progress("visual-search", "Loading staged visual search model...", 0);
  // Readiness comes before the seam check, so if both would fail, the model's error is the one
  // reported.
  ZARVO_TRY(ensure_model(context, ModelType::kSiglip));
  if (!context.seams->derived_visual_search_step) {
    return std::unexpected(missing_seam_error("the derived visual search step"));
  }
  return context.seams->derived_visual_search_step(context);
}

TaskRequirements ObjectEnrichmentTask::requirements() const {
  return clamp_requirements({1, 2, 2000});
}

// Asks for no model here, although the node reserves GPU and memory; the seam function receives
// just the context.
Status ObjectEnrichmentTask::execute(IngestionContext& context) const {
  if (!context.seams->object_enrichment_task) {
    return std::unexpected(missing_seam_error("the object enrichment task"));
  }
  return context.seams->object_enrichment_task(context);
}

}  // namespace zarvo::ingestion::scheduler
