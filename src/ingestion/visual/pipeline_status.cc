/*
 * Writes a job's phase, progress and message into the registry and sends the same state out as two
 * events, then works out a message and a percentage from how far three analysis stages have got.
 * The reporter callback turns each decode producer status into a call of the same emit function.
 * The two stage functions depend only on their arguments: both pass over disabled or finished
 * stages and measure the rest with one shared position helper.
 */
#include "ingestion/visual/pipeline_status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace zarvo::ingestion::visual {
namespace {

constexpr std::string_view kVisionMessage = "Detecting key moments...";
constexpr std::string_view kFaceMessage = "Detecting faces...";
constexpr std::string_view kEmbeddingMessage = "Computing visual search embeddings...";
constexpr std::string_view kFallbackMessage = "Building key-moment candidates...";

// The larger of the two positions; a NaN gives way to the other.
double stage_position(const StageProgress& s) {
  // With both values NaN the result is NaN too, which compute_candidate_building_progress drops
  // through its isfinite test.
  if (std::isnan(s.last_result_secs)) return s.dispatch_mark_secs;
  if (std::isnan(s.dispatch_mark_secs)) return s.last_result_secs;
  return std::max(s.last_result_secs, s.dispatch_mark_secs);
}

}  // namespace

void emit_ingestion_status(scheduler::JobRegistry& registry, scheduler::ProgressCoalescer* coalescer,
                           std::string_view video_id, records::IngestionPhase phase, std::uint8_t progress,
                           std::string_view message, const std::optional<std::string>& current_frame,
                           const std::optional<std::string>& log) {
  const std::string text(message);
  // Filled only when the registry runs the callback, so an empty value afterwards means there was
  // no entry to update.
  std::optional<records::IngestionJobStatus> record;
  registry.update(std::string(video_id), [&](records::IngestionJobStatus& status) {
    status.phase = phase;
    status.progress = progress;
    status.message = text;
    // An absent frame or log leaves the earlier one in the entry instead of erasing it.
    if (current_frame) status.current_frame = current_frame;
    if (log) status.log = log;
    record = status;
  });
  // Builds a record for the event alone; nothing is added to the registry here.
  if (!record) {
    record.emplace();
    record->video_id = std::string(video_id);
    record->phase = phase;
    record->progress = progress;
    record->message = text;
    record->current_frame = current_frame;
    record->log = log;
  }
  if (coalescer == nullptr) return;
  // The try covers just this first event, so "processing-progress" below still goes out after a
  // failed conversion.
  try {
    coalescer->emit("ingestion-status-update", records::to_json_value(*record));
  } catch (const std::exception&) {
    // A record that cannot be serialised only suppresses this event.
  }
  std::string phase_text(records::json_text(phase));
  if (phase_text.empty()) phase_text = "analysis";
  scheduler::Payload payload = {{"videoId", std::string(video_id)},
                                {"phase", phase_text},
                                {"message", text},
                                {"progress", progress}};
  // These keys are left out when this call has no value, whereas the record above may still carry
  // a frame or log from an earlier call.
  if (current_frame) payload["currentFrame"] = *current_frame;
  if (log) payload["log"] = *log;
  coalescer->emit("processing-progress", std::move(payload));
}

std::function<void(const ProducerStatus&)> producer_status_reporter(
    std::shared_ptr<scheduler::JobRegistry> registry, std::shared_ptr<scheduler::ProgressCoalescer> coalescer,
    std::string video_id) {
  // The callback shares ownership of both objects, so they live as long as it does. The registry
  // must not be null; the coalescer may be.
  return [registry = std::move(registry), coalescer = std::move(coalescer),
          video_id = std::move(video_id)](const ProducerStatus& status) {
    // Capping comes before the narrowing cast: 300 becomes 255 rather than wrapping to 44.
    emit_ingestion_status(*registry, coalescer.get(), video_id, records::IngestionPhase::kAnalysis,
                          static_cast<std::uint8_t>(std::min<std::uint32_t>(status.progress, 255)), status.message,
                          status.current_frame, std::nullopt);
  };
}

std::string_view resolve_candidate_building_message(const StageProgress& vision, const StageProgress& face,
                                                    const StageProgress& image_embedding) {
  const std::array<std::pair<const StageProgress*, std::string_view>, 3> stages = {
      {{&vision, kVisionMessage}, {&face, kFaceMessage}, {&image_embedding, kEmbeddingMessage}}};
  std::optional<std::pair<double, std::string_view>> slowest;
  for (const auto& [stage, text] : stages) {
    if (!stage->enabled || stage->finished) continue;
    const double at = std::max(stage_position(*stage), 0.0);
    // The strict comparison lets the earlier array entry win a tie: vision and face both at 12 s
    // give the vision message.
    if (!slowest || at < slowest->first) slowest = {at, text};
  }
  if (slowest) return slowest->second;
  // Reached when no enabled stage is unfinished; the order of preference now starts with
  // embeddings, not vision.
  if (image_embedding.enabled) return kEmbeddingMessage;
  if (vision.enabled) return kVisionMessage;
  if (face.enabled) return kFaceMessage;
  return kFallbackMessage;
}

std::optional<std::uint8_t> compute_candidate_building_progress(const StageProgress& vision,
                                                                const StageProgress& face,
                                                                const StageProgress& image_embedding,
                                                                double duration) {
  if (!std::isfinite(duration) || !(duration > 0)) return std::nullopt;
  double covered = duration;
  bool counted = false;
  for (const StageProgress* stage : {&vision, &face, &image_embedding}) {
    if (!stage->enabled || stage->finished) continue;
    const double at = stage_position(*stage);
    // A stage without a positive position is ignored rather than holding the result at 0.
    if (!std::isfinite(at) || !(at > 0)) continue;
    counted = true;
    covered = std::min({covered, duration, at});
  }
  if (!counted) return std::nullopt;
  // The stage furthest behind decides: positions 50 and 120 in a 200 s video give 25. Positions
  // past the end count as the duration, and 100 is capped to 99.
  return static_cast<std::uint8_t>(std::clamp(std::floor(100.0 * covered / duration), 0.0, 99.0));
}

}  // namespace zarvo::ingestion::visual
