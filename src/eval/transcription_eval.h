// tessavik: transcribes labelled WAV clips, scores each transcript by CER and
// WER against its expected text and writes one JSON report. The transcriber
// is a seam so the run can be driven without a Whisper model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/hardware/hal_status.h"
#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::eval {

inline constexpr std::string_view kTessavikUsage =
    "Usage: tessavik --manifest <path> --model-cache <dir> --output-json <path> [--model-id id] [--fail-on-quality]";
inline constexpr std::uint32_t kTranscriptionSampleRate = 16000;

struct QualityGates {
  std::optional<double> max_cer;
  std::optional<double> max_wer;
};

struct ClipSpec {
  std::string id;
  std::string path;
  std::optional<std::string> language;
  std::string expected_text;
  std::optional<bool> translate;
  std::optional<double> max_cer;
  std::optional<double> max_wer;
};

struct EvalManifest {
  std::uint32_t schema_version = 0;
  std::optional<std::string> description;
  std::optional<QualityGates> quality_gates;
  std::vector<ClipSpec> clips;
};

json::ReadStatus read_json(json::ValueReader& reader, QualityGates& out);
json::ReadStatus read_json(json::ValueReader& reader, ClipSpec& out);
Result<EvalManifest> parse_eval_manifest(std::string_view text);

enum class ClipStatus { kOk, kFailed };

struct ClipReport {
  std::string id;
  std::string path;
  std::optional<std::string> language;
  bool translate = false;
  ClipStatus status = ClipStatus::kFailed;
  std::optional<double> audio_seconds;
  std::optional<std::uint64_t> transcribe_ms;
  std::string expected_text;
  std::optional<std::string> actual_text;
  std::string normalized_expected;
  std::optional<std::string> normalized_actual;
  std::optional<std::uint64_t> segment_count;
  std::optional<double> cer;
  std::optional<double> wer;
  std::optional<bool> exact_match;
  bool passed = false;
  std::optional<std::string> error;
};

struct QualityGatesReport {
  std::optional<double> max_cer;
  std::optional<double> max_wer;
  bool passed = false;
};

struct AggregateReport {
  std::uint64_t total_clips = 0;
  std::uint64_t ok_clips = 0;
  std::uint64_t failed_clips = 0;
  std::uint64_t passed_clips = 0;
  std::optional<double> max_cer;
  std::optional<double> mean_cer;
  std::optional<double> max_wer;
  std::optional<double> mean_wer;
  std::uint64_t total_transcribe_ms = 0;
};

struct EvalReport {
  std::uint32_t schema_version = 0;
  std::uint64_t generated_at_unix_ms = 0;
  std::string zarvo_models_revision;
  std::string manifest_path;
  std::string model_cache;
  std::string model_id;
  std::string model_path;
  ai::hardware::HalProbeStatus hal_probe_status;
  std::optional<QualityGatesReport> quality_gates;
  std::optional<std::string> description;
  std::vector<ClipReport> clips;
  AggregateReport aggregate;
};

AggregateReport aggregate(std::span<const ClipReport> clips);
nlohmann::ordered_json to_json(const ClipReport& clip);
nlohmann::ordered_json to_json(const EvalReport& report);
// Two-space pretty JSON, no trailing newline.
std::string render_eval_report(const EvalReport& report);

// The pass rule of a transcribed clip: its own ceilings win over the
// manifest's; a NaN on either side fails; a missing WER passes.
bool clip_passes(const ClipSpec& clip, const std::optional<QualityGates>& gates, double cer,
                 std::optional<double> wer);

// A relative clip path is joined onto the manifest path's folder as typed.
// The engine's transcript as report text: an incomplete UTF-8 sequence at
// its very end (a character the last token cut off) is dropped, since it
// holds no character yet; any other ill-formed bytes become U+FFFD.
std::string transcript_text(std::string_view raw);

std::filesystem::path resolve_clip_path(const std::filesystem::path& manifest_path, const std::string& clip_path);

struct ClipTranscript {
  std::string text;
  std::uint64_t segment_count = 0;
};

// Turns 16 kHz mono samples into text; the Whisper engine in the program,
// a script in tests.
class ClipTranscriber {
 public:
  virtual ~ClipTranscriber() = default;
  virtual Result<ClipTranscript> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                            bool translate) = 0;
};

ClipReport run_clip(const ClipSpec& clip, const std::optional<QualityGates>& gates, ClipTranscriber& transcriber,
                    const std::filesystem::path& manifest_path);

struct TessavikArgs {
  // "--version" was asked for: nothing else is set.
  bool version = false;
  std::string manifest;
  std::string model_cache;
  std::string model_id = "whisper-large-v3-turbo";
  std::string output_json;
  bool fail_on_quality = false;
};

// nullopt: help was asked for.
Result<std::optional<TessavikArgs>> parse_tessavik_args(std::span<const std::string> args);

// Makes the transcriber for the resolved model folder and id.
using TranscriberFactory =
    std::function<std::unique_ptr<ClipTranscriber>(const std::string& model_dir, const std::string& model_id)>;

// The Whisper engine behind the seam: loads on first use, keeps the model.
std::unique_ptr<ClipTranscriber> make_whisper_transcriber(const std::string& model_dir, const std::string& model_id);

// Whether `text` is a tessavik report (its identifying members).
bool is_transcription_report_text(std::string_view text);

// The whole evaluation after the command line: manifest, model files, probe,
// clips, report, "tessavik wrote {}" and the optional quality failure.
Status run_tessavik(const TessavikArgs& args, const TranscriberFactory& factory = make_whisper_transcriber);

// main's body: exit status; the error chain goes to standard error.
int tessavik_main(std::span<const std::string> args);

}  // namespace zarvo::eval
