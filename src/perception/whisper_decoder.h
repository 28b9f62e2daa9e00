// Whisper's decoding of one 30 s window into timed segments: the special-token
// table, timestamp rules, full-context greedy and beam search, language
// detection, and the split of the token sequence into segments (streamed to
// a callback as they close). Used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tensor/tensor.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/result.h"
#include "perception/whisper_model.h"
#include "records/transcription_types.h"

namespace zarvo::perception {

using records::TranscriptionSegment;

inline constexpr const char* kCanceledByUser = "Canceled by user";
inline constexpr double kSecondsPerTimestamp = 0.02;

enum class DecodingMode : std::uint8_t { kFullContextGreedy = 0, kBeamSearch = 1 };
// "FullContextGreedy" / "BeamSearch".
std::string_view decoding_mode_name(DecodingMode mode);

struct LanguageToken {
  std::string code;  // "en", "haw"
  std::uint32_t id = 0;
  friend bool operator==(const LanguageToken&, const LanguageToken&) = default;
};

struct WhisperTokens {
  std::vector<LanguageToken> languages;  // ascending id
  std::optional<std::uint32_t> start_of_lm;
  std::optional<std::uint32_t> start_of_prev;
  std::uint32_t start_of_transcript = 0;
  std::uint32_t end_of_text = 0;
  std::uint32_t transcribe = 0;
  std::uint32_t translate = 0;
  std::uint32_t no_timestamps = 0;
  std::optional<std::uint32_t> no_speech;
  std::uint32_t timestamp_begin = 0;
};

struct TimestampedTokens {
  std::vector<std::uint32_t> ids;
  double start = 0;
  double end = 0;
};

struct DecodeDiagnostics {
  std::size_t generated_tokens = 0;
  std::size_t text_tokens = 0;
  std::size_t timestamp_tokens = 0;
  std::size_t special_tokens = 0;
  std::size_t emitted_segments = 0;
};

using SegmentCallback = std::function<Status(const TranscriptionSegment&)>;
using StepCallback = std::function<Status(std::span<const std::uint32_t>)>;

struct WindowDecode {
  std::vector<TranscriptionSegment> segments;
  DecodeDiagnostics diagnostics;
};

// Special ids (start, tasks, no-timestamps, no-speech, LM and previous-text
// markers, languages); never EOT or a timestamp.
std::set<std::uint32_t> build_suppressed_tokens(const WhisperTokens& tokens);
// Masks `logits` in place so the next token keeps timestamps paired and
// increasing; `sequence` is the whole sequence so far.
void apply_timestamp_rules(std::vector<float>& logits, const WhisperTokens& tokens,
                           std::size_t sample_begin, std::span<const std::uint32_t> sequence);
// The language with the largest logit (lowest id on ties); none when a
// language id lies outside the logits.
std::optional<LanguageToken> select_language_token(std::span<const float> logits,
                                                   std::span<const LanguageToken> languages);
// Drops "<|…|>" tags and trims.
std::string filter_special_tokens(std::string_view text);

// Splits generated ids at timestamps: text before the first timestamp joins
// the first segment; an open last segment ends at `window_end`; no timestamp
// at all gives no segment.
std::vector<TimestampedTokens> split_timestamped_tokens(std::span<const std::uint32_t> generated,
                                                        std::uint32_t timestamp_begin, double time_offset,
                                                        double window_end);

// Reports each segment of a growing sequence as soon as a later timestamp
// closes it (text before the first timestamp is ignored; the last open
// segment is never reported). Examines only positions it has not seen.
class SegmentStreamer {
 public:
  using TextOf = std::function<Result<std::string>(std::span<const std::uint32_t>)>;
  SegmentStreamer(std::uint32_t timestamp_begin, double time_offset, SegmentCallback callback, TextOf text_of);
  Status feed(std::span<const std::uint32_t> sequence);

 private:
  std::uint32_t timestamp_begin_;
  double time_offset_;
  SegmentCallback callback_;
  TextOf text_of_;
  bool started_ = false;
  double segment_start_ = 0;
  std::vector<std::uint32_t> pending_;
  std::size_t processed_ = 0;
};

class GreedyDecoder {
 public:
  GreedyDecoder(const WhisperNetwork& model, ai::tokenizer::Tokenizer tokenizer,
                std::size_t beam_width, DecodingMode mode, std::ostream* out = nullptr);

  Result<WhisperTokens> load_tokens() const;
  Result<LanguageToken> detect_language_from_mel(const ai::tensor::Tensor& mel,
                                                 const std::atomic<bool>* cancel = nullptr);
  Result<WindowDecode> decode_segments_with_diagnostics(const ai::tensor::Tensor& mel,
                                                        std::optional<LanguageToken> language,
                                                        bool translate,
                                                        const std::atomic<bool>* cancel,
                                                        double time_offset,
                                                        SegmentCallback callback = nullptr);
  Result<LanguageToken> detect_language(const EncodedAudio& audio, const WhisperTokens& tokens) const;
  Result<std::vector<std::uint32_t>> decode_tokens(const EncodedAudio& audio, const WhisperTokens& tokens,
                                                   std::span<const std::uint32_t> prompt,
                                                   const std::atomic<bool>* cancel,
                                                   const StepCallback& on_step) const;

  DecodingMode mode() const { return mode_; }
  // Tokenizer text of `ids` without special tokens or tags.
  Result<std::string> segment_text(std::span<const std::uint32_t> ids) const;

 private:
  Result<WhisperTokens> tokens_once();
  Result<std::vector<float>> step_logits(const EncodedAudio& audio, std::span<const std::uint32_t> sequence,
                                         const std::atomic<bool>* cancel, DecoderState* state) const;
  const WhisperNetwork& model_;
  ai::tokenizer::Tokenizer tokenizer_;
  std::optional<WhisperTokens> tokens_;
  std::size_t beam_width_;
  DecodingMode mode_;
  std::ostream* out_;
};

}  // namespace zarvo::perception
