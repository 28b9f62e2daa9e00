/*
 * Translates engine callbacks into job status updates and events for the app. Everything reported
 * passes through one shared atomic progress value: progress events raise it, while log lines and
 * status texts only read it. Payloads leave through send, which prefers the coalescer to a direct
 * emit. The callables given to the engine own the handlers, so a late callback still finds them
 * alive.
 */
#include "ingestion/steps/transcription_handlers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kTranscribingSpeech = "Transcribing speech...";
constexpr const char* kPhase = "transcription";

}  // namespace

std::int32_t raise_progress(std::atomic<std::int32_t>& cell, std::int32_t value) {
  std::int32_t current = cell.load(std::memory_order_acquire);
  // A failed exchange reloads `current` from the cell, so the loop stops once another thread has
  // stored an equal or higher value. The weak form may also fail for no reason, which the loop
  // absorbs.
  while (current < value &&
         !cell.compare_exchange_weak(current, value, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  // With 40 in the cell, a value of 55 returns 55 and a value of 30 returns 40.
  return current < value ? value : current;
}

std::shared_ptr<TranscriptionProgressHandlers> TranscriptionProgressHandlers::create(
    const scheduler::IngestionContext& context, double duration) {
  // The constructor is private, so std::make_shared cannot be used. The object must be owned by a
  // shared_ptr because observer() and status_callback() call shared_from_this().
  std::shared_ptr<TranscriptionProgressHandlers> h(new TranscriptionProgressHandlers());
  h->app_ = context.app_handle;
  h->video_id_ = context.video_id;
  h->job_registry_ = context.job_registry;
  h->phase_timings_ = context.phase_timings;
  h->coalescer_ = context.coalescer;
  h->outputs_ = context.outputs;
  h->duration_ = duration;
  return h;
}

void TranscriptionProgressHandlers::send(std::string_view event, scheduler::Payload payload) const {
  if (!app_) return;
  if (coalescer_) {
    coalescer_->emit(event, std::move(payload));
    return;
  }
  // Delivery is best effort: a missed event must not fail the transcription.
  (void)app_->emit(event, payload);
}

void TranscriptionProgressHandlers::on_event(const perception::TranscriptionEvent& event) const {
  using Kind = perception::TranscriptionEvent::Kind;
  if (event.kind == Kind::kLog) {
    on_log_line(event.text);
    return;
  }
  if (event.kind != Kind::kProgress) return;
  // Capped while still unsigned, so a huge report cannot turn negative in the cast.
  const auto reported = static_cast<std::int32_t>(
      std::min<std::uint32_t>(event.progress, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  const std::int32_t shared = raise_progress(*progress_, reported);
  // Clamped before narrowing: 300 becomes 255 instead of wrapping to 44. The payload below carries
  // the unclamped value.
  const auto percent = static_cast<std::uint8_t>(std::clamp(shared, 0, 255));

  // Runs even without an app handle, so the job's status is kept up to date when no events can be
  // sent.
  auto updated = scheduler::apply_runtime_status_update(*job_registry_, *phase_timings_, video_id_,
                                                        records::IngestionPhase::kTranscription, percent,
                                                        std::string(kTranscribingSpeech));
  if (updated && updated->second && app_) send("ingestion-status-update", records::to_json_value(updated->first));

  scheduler::Payload payload = scheduler::Payload::object();
  payload["videoId"] = video_id_;
  payload["phase"] = kPhase;
  payload["message"] = kTranscribingSpeech;
  payload["progress"] = shared;
  // Only a free lock is taken: the step may hold the list for a moment and
  // the engine's worker must not wait for it.
  if (auto thumbnails = outputs_->candidate_thumbnails.try_lock(); thumbnails && !thumbnails->value.empty()) {
    // Uses this event's own percentage, not the shared one: 40 % of a 200 s video aims at 80 s, so
    // of candidates at 60 s and 90 s the latter is shown. An unknown duration aims at 0.
    const double target = duration_ > 0 ? static_cast<double>(reported) / 100.0 * duration_ : 0.0;
    const records::CandidateThumbnail* best = nullptr;
    double best_distance = 0;
    for (const records::CandidateThumbnail& c : thumbnails->value) {
      const double distance = std::fabs(c.timestamp - target);
      // The strict comparison keeps the earlier entry on a tie.
      if (best == nullptr || distance < best_distance) {
        best = &c;
        best_distance = distance;
      }
    }
    // `best` points into the locked list and is set because the list is not empty. The lock ends
    // with this block, before the event is sent.
    payload["processingThumbnail"] = best->path;
    payload["processingThumbnailTimestamp"] = best->timestamp;
  }
  send("processing-progress", std::move(payload));
}

void TranscriptionProgressHandlers::on_log_line(std::string_view line) const {
  if (!app_) return;
  scheduler::Payload payload = scheduler::Payload::object();
  payload["videoId"] = video_id_;
  payload["phase"] = kPhase;
  payload["message"] = kTranscribingSpeech;
  // A log line has no percentage of its own, so it repeats the last one and the display does not
  // jump back.
  payload["progress"] = progress();
  payload["log"] = line;
  send("processing-progress", std::move(payload));
}

void TranscriptionProgressHandlers::on_status(const std::string& message) const {
  if (!app_) return;
  scheduler::Payload payload = scheduler::Payload::object();
  payload["videoId"] = video_id_;
  payload["phase"] = kPhase;
  payload["message"] = message;
  payload["progress"] = progress();
  send("processing-progress", std::move(payload));
}

perception::TranscriptionObserver TranscriptionProgressHandlers::observer() const {
  return [self = shared_from_this()](const perception::TranscriptionEvent& e) { self->on_event(e); };
}

perception::StatusCallback TranscriptionProgressHandlers::status_callback() const {
  return [self = shared_from_this()](const std::string& m) { self->on_status(m); };
}

}  // namespace zarvo::ingestion::steps
