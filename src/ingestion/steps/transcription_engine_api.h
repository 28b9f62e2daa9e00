// What the transcription step needs of its speech-to-text engine: record the
// chosen model, warm it up, and transcribe a span of samples. The application
// passes the Whisper engine through adapt_transcription_engine_for_steps;
// tests pass a scripted engine.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "model_store/task_selection.h"
#include "perception/native_whisper_engine.h"
#include "perception/transcription_engine.h"
#include "records/transcription_types.h"

namespace zarvo::ingestion::steps {

// The job's cancellation flag as the engine reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class TranscriptionEngineApi {
 public:
  virtual ~TranscriptionEngineApi() = default;
  // Records the model folder and why it was chosen; loads nothing.
  virtual Status load_model_with_runtime_policy(const std::string& directory, const std::string& model_id,
                                              std::optional<model_store::ModelSelectionReason> reason,
                                              std::optional<std::string> selection_note) = 0;
  // Loads the recorded model unless it is loaded (the warm-up).
  virtual Status ensure_model_loaded() = 0;
  // Segments with `time_offset` added to their times. The observer and the
  // status callback may be called from the engine's worker thread.
  virtual Result<std::vector<records::TranscriptionSegment>> transcribe(
      std::span<const float> samples, const std::optional<std::string>& language, double total_duration,
      double time_offset, const CancelFlag& cancel, const perception::TranscriptionObserver& observer,
      const perception::StatusCallback& status) = 0;
};

std::shared_ptr<TranscriptionEngineApi> adapt_transcription_engine_for_steps(
    std::shared_ptr<perception::TranscriptionEngine> engine);

}  // namespace zarvo::ingestion::steps
