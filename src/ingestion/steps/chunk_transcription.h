// Speech-gated transcription of one audio chunk: an energy analysis finds the
// stretches that hold speech and only those, padded, go to the engine; silent
// chunks cost one cheap analysis and no engine call. Also the accumulator
// that folds the chunks' speech-activity summaries into one per video.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingestion/steps/transcription_engine_api.h"
#include "records/transcription_types.h"

namespace zarvo::ingestion::steps {

inline constexpr std::uint32_t kTranscriptionSampleRate = 16000;
// Lead-in and tail added around each speech span before it is transcribed.
inline constexpr double kSpeechWindowPad = 0.2;

// The job's cancellation flag, as the step and the chunk transcription test it.
bool transcription_canceled(const CancelFlag& cancel);

struct ChunkTranscription {
  std::vector<records::TranscriptionSegment> segments;  // on the video's time line, span order
  records::SpeechActivitySummary summary;               // as the analysis produced it
};

// Transcribes `chunk` (16 kHz mono, first sample at `chunk_offset` seconds).
// `progress_total` is handed to the engine as its progress denominator. Each
// engine call is given the time of its slice's first sample as offset, and
// its segments are bounded to that slice and, when known (> 0), to
// `video_duration` (bound_segments_to_window).
// Errors: "Canceled by user" (flag set at the start or between windows; the
// chunk's segments are dropped), "Transcription failed: {engine error}".
Result<ChunkTranscription> transcribe_chunk_with_vad(const std::optional<std::string>& language,
                                                     TranscriptionEngineApi& engine,
                                                     std::span<const float> chunk, const CancelFlag& cancel,
                                                     double progress_total, double chunk_offset,
                                                     const perception::TranscriptionObserver& events,
                                                     const perception::StatusCallback& status,
                                                     std::optional<double> video_duration = std::nullopt);

// Clamps every segment's times into [start, end] and drops the segments that
// share no time with it (and any with a NaN time); an instant segment
// (start == end) inside the window is kept. Order is kept.
void bound_segments_to_window(std::vector<records::TranscriptionSegment>& segments, double start, double end);

// Keeps the spans of `kind` with end > start, sorts them by start then end
// and merges a span starting at most 0.02 s after the previous merged end into
// it (later end, mean confidence clamped to 0..1).
void normalize_activity_spans(std::vector<records::SpeechActivitySpan>& spans, records::SpeechActivityKind kind);

// One run's speech activity, chunk after chunk.
class SpeechActivityAccumulator {
 public:
  // Negative seconds count as 0; spans are appended in order.
  void push(records::SpeechActivitySummary summary);
  // None when nothing was analysed; otherwise normalised spans, the ratio
  // (clamped to 0..1) and the two sums.
  std::optional<records::SpeechActivitySummary> into_summary() &&;

 private:
  std::vector<records::SpeechActivitySpan> speech_spans_;
  std::vector<records::SpeechActivitySpan> silence_spans_;
  double speech_seconds_ = 0;
  double total_seconds_ = 0;
};

}  // namespace zarvo::ingestion::steps
