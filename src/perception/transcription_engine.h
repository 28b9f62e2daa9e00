// TranscriptionEngine: the long-lived speech-to-text service. It is told
// which Whisper directory to use, loads it on a blocking worker (reporting
// each load as an "engine-status-update" for "audio"), and transcribes on a
// blocking worker while holding the shared model lock. The resource manager
// unloads it when idle. Shared by reference; every member has its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "ai/hardware/compute_device.h"
#include "ai/model_lock.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "model_store/task_selection.h"
#include "perception/native_whisper_engine.h"
#include "platform/shell/app_handle.h"
#include "records/transcription_types.h"

namespace zarvo::perception {

using records::TranscriptionResult;
using StatusCallback = std::function<void(const std::string&)>;

inline constexpr const char* kWhisperModelMissing =
    "CRITICAL: Transcription model not found locally! Please download one in Settings.";

struct TranscriptionEngineOptions {
  // Runs loading and transcription; null means the process-wide blocking pool.
  concurrency::BlockingPool* pool = nullptr;
  // Where the engine's lines go; null means standard output.
  std::ostream* out = nullptr;
  // Skips device selection at each load (it probes the machine and prints).
  std::optional<ai::hardware::ComputeDevice> device;
};

// The path, or the "not found locally" error when there is none.
Result<std::string> resolve_whisper_path(const std::optional<std::string>& path);

// "whisper-native" when the path has no last component (root, "..").
std::string whisper_display_name(const std::string& loaded_path);

class TranscriptionEngine final : public ai::UnloadableEngine {
 public:
  TranscriptionEngine(std::optional<platform::shell::AppHandle> app, ai::ModelLock model_lock,
                      TranscriptionEngineOptions options = {});
  // No application handle (no events) and a model lock of its own.
  static std::shared_ptr<TranscriptionEngine> new_for_tests(TranscriptionEngineOptions options = {});

  // Record the directory (and policy) for the next load; nothing is loaded.
  void load_model(const std::string& path);
  void load_model_with_runtime_policy(const std::string& path, const std::string& model_id,
                                      std::optional<model_store::ModelSelectionReason> reason,
                                      std::optional<std::string> degradation_reason);
  Status load_model_with_id(const std::string& path, const std::string& model_id);

  // Loads the requested directory unless it is the one in the slot. Blocks
  // the calling thread while a worker loads.
  Status ensure_model_loaded(const StatusCallback& status = nullptr);

  // Blocks the calling thread until the transcription ends.
  Result<TranscriptionResult> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                         double total_duration, double time_offset,
                                         std::shared_ptr<std::atomic<bool>> cancel,
                                         TranscriptionObserver observer = nullptr,
                                         const StatusCallback& status = nullptr, bool translate = false);

  bool is_loaded() const override;
  // Empties the slot, clears the loaded path and reasons, then sends the
  // "audio" cold event when a model was held.
  Status unload() override;

  std::optional<std::string> loaded_path() const;
  std::optional<std::string> loaded_model_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::perception
