// NativeWhisperEngine: one Whisper model directory (config.json,
// tokenizer.json, model.safetensors or weights.safetensors) loaded in
// process, and the transcription loop that cuts the log-mel spectrogram of
// the whole input into 30 s windows and decodes each. Never changed after
// loading; the transcription engine keeps it in a locked slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/hardware/compute_device.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/result.h"
#include "perception/whisper_config.h"
#include "perception/whisper_decoder.h"
#include "perception/whisper_model.h"

namespace zarvo::perception {

// What a transcription reports while it runs: progress, the engine's own log
// lines, and the decoded text (each streamed segment, then its text).
struct TranscriptionEvent {
  enum class Kind : std::uint8_t { kProgress, kLog, kSegment, kText };
  Kind kind = Kind::kProgress;
  std::uint32_t progress = 0;    // kProgress: 0 … 100
  TranscriptionSegment segment;  // kSegment
  std::string text;              // kLog: the line; kText: the text of the segment just sent

  static TranscriptionEvent make_progress(std::uint32_t percent);
  static TranscriptionEvent make_log(std::string line);
  static TranscriptionEvent make_segment(TranscriptionSegment segment);
  static TranscriptionEvent make_text(std::string text);
};

using TranscriptionObserver = std::function<void(const TranscriptionEvent&)>;

// Beam width and mode; absent means width 5, full-context greedy.
using DecodingChoice = std::optional<std::pair<std::size_t, DecodingMode>>;

struct NativeWhisperOptions {
  // Where the progress lines go; null means standard output.
  std::ostream* out = nullptr;
  // Skips device selection (which probes the machine and prints the choice).
  std::optional<ai::hardware::ComputeDevice> device;
};

// round-half-away(clamp(time / total, 0, 1) · 100); 0 for total ≤ 0 or NaN.
std::uint32_t progress_percent(double time, double total);

// The transcription loop over any network: the mel spectrogram of all
// samples once, 30 s windows (the last padded with zero frames), the
// language settled once, segments and counters collected, progress and
// metrics reported. Every line written to `log` also goes to the observer as
// a log event. NativeWhisperEngine::transcribe runs it on its model.
Result<std::vector<TranscriptionSegment>> run_transcription(
    const WhisperNetwork& network, const ai::tokenizer::Tokenizer& tokenizer, std::size_t num_mel_bins,
    std::ostream& log, std::span<const float> samples, const std::atomic<bool>* cancel, double total_duration,
    double time_offset, const TranscriptionObserver& observer, DecodingChoice decoding,
    const std::optional<std::string>& language, bool translate);

class NativeWhisperEngine {
 public:
  static Result<std::unique_ptr<NativeWhisperEngine>> create(const std::filesystem::path& dir,
                                                              NativeWhisperOptions options = {});

  Result<std::vector<TranscriptionSegment>> transcribe(std::span<const float> samples,
                                                       const std::atomic<bool>* cancel, double total_duration,
                                                       double time_offset, const TranscriptionObserver& observer,
                                                       DecodingChoice decoding,
                                                       const std::optional<std::string>& language,
                                                       bool translate) const;

  const WhisperConfig& config() const { return config_; }
  const WhisperModel& model() const { return *model_; }
  const ai::tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  ai::hardware::ComputeDevice device() const { return device_; }

 private:
  NativeWhisperEngine(std::shared_ptr<const WhisperModel> model, ai::tokenizer::Tokenizer tokenizer,
                      WhisperConfig config, ai::hardware::ComputeDevice device, std::ostream* out)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)), config_(std::move(config)),
        device_(device), out_(out) {}

  std::ostream& out() const;

  std::shared_ptr<const WhisperModel> model_;
  ai::tokenizer::Tokenizer tokenizer_;
  WhisperConfig config_;
  ai::hardware::ComputeDevice device_;
  std::ostream* out_;
};

}  // namespace zarvo::perception
