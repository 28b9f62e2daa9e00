/*
 * Lets the steps drive the Whisper engine through TranscriptionEngineApi by forwarding each call
 * to a shared perception engine. The adapter holds no state of its own, so the model recorded by
 * one call is the one the engine later loads and transcribes with.
 */
#include "ingestion/steps/transcription_engine_api.h"

#include <utility>

namespace zarvo::ingestion::steps {
namespace {

class WhisperEngineAdapter final : public TranscriptionEngineApi {
 public:
  // The methods use the pointer without a check, so it must not be null.
  explicit WhisperEngineAdapter(std::shared_ptr<perception::TranscriptionEngine> engine)
      : engine_(std::move(engine)) {}

  Status load_model_with_runtime_policy(const std::string& directory, const std::string& model_id,
                                        std::optional<model_store::ModelSelectionReason> reason,
                                        std::optional<std::string> selection_note) override {
    // The Whisper engine only records the choice; it cannot refuse it.
    engine_->load_model_with_runtime_policy(directory, model_id, reason, std::move(selection_note));
    return ok();
  }

  // Load errors reach the caller as the engine gives them.
  Status ensure_model_loaded() override { return engine_->ensure_model_loaded(); }

  Result<std::vector<records::TranscriptionSegment>> transcribe(
      std::span<const float> samples, const std::optional<std::string>& language, double total_duration,
      double time_offset, const CancelFlag& cancel, const perception::TranscriptionObserver& observer,
      const perception::StatusCallback& status) override {
    // An engine error returns from here; on success only the segments are moved out and the rest
    // of the result is dropped.
    ZARVO_ASSIGN_OR_RETURN(records::TranscriptionResult result,
                           engine_->transcribe(samples, language, total_duration, time_offset, cancel,
                                               observer, status));
    return std::move(result.segments);
  }

 private:
  std::shared_ptr<perception::TranscriptionEngine> engine_;
};

}  // namespace

std::shared_ptr<TranscriptionEngineApi> adapt_transcription_engine_for_steps(
    std::shared_ptr<perception::TranscriptionEngine> engine) {
  // The adapter shares ownership, so the engine lives at least as long as the adapter.
  return std::make_shared<WhisperEngineAdapter>(std::move(engine));
}

}  // namespace zarvo::ingestion::steps
