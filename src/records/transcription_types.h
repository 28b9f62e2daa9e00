// Speech-activity spans found from signal energy alone, and the transcript
// records the transcription road hands on (with chunking and SubRip output).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvo::records {

enum class SpeechActivityKind : std::uint8_t { kSpeech = 0, kSilence = 1 };

struct SpeechActivitySpan {
  double start = 0;  // seconds on the caller's time line
  double end = 0;
  double confidence = 0;
  SpeechActivityKind kind = SpeechActivityKind::kSpeech;
  friend bool operator==(const SpeechActivitySpan&, const SpeechActivitySpan&) = default;
};

struct SpeechActivitySummary {
  std::vector<SpeechActivitySpan> speech_spans;
  std::vector<SpeechActivitySpan> silence_spans;
  double speech_ratio = 0;
  double speech_seconds = 0;
  double analyzed_seconds = 0;
  friend bool operator==(const SpeechActivitySummary&, const SpeechActivitySummary&) = default;
};

// Mono samples at `sample_rate`; `offset_seconds` is added to every time;
// `max_seconds` (when finite and > 0) limits how much is analysed.
SpeechActivitySummary analyze_samples_with_offset(std::span<const float> samples,
                                                  std::uint32_t sample_rate, double offset_seconds,
                                                  std::optional<double> max_seconds);

struct TranscriptionSegment {
  std::string text;
  // Supplied by some transcribers; never read here.
  std::optional<std::vector<float>> embedding;
  double start = 0;
  double end = 0;
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;

  // Groups segments into chunks lasting at least `chunk_seconds`.
  std::vector<TranscriptionSegment> get_chunks(double chunk_seconds) const;
  // SubRip text: one cue per segment, each ending with an empty line.
  std::string to_srt() const;

  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

}  // namespace zarvo::records
