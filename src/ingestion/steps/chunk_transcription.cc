/*
 * Runs speech detection over a chunk, cuts a padded window around each speech span and passes
 * those windows to the engine one after another. Three time lines meet here: spans and segments
 * use video time, slicing uses seconds from the chunk's first sample, and the engine gets the
 * video time of its slice. Each call's segments are bounded before they join the result. The
 * accumulator works apart from this: push collects raw spans and sums, and into_summary sorts,
 * merges and computes the ratio at the end.
 */
#include "ingestion/steps/chunk_transcription.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ingestion/scheduler/context.h"
#include "ingestion/steps/audio_windows.h"

namespace zarvo::ingestion::steps {
namespace {

using records::SpeechActivityKind;
using records::SpeechActivitySpan;

Error canceled_error() { return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled); }

}  // namespace

bool transcription_canceled(const CancelFlag& cancel) {
  // A null flag means the job cannot be canceled. The acquire load makes writes that preceded a
  // release store of the flag visible here.
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

Result<ChunkTranscription> transcribe_chunk_with_vad(const std::optional<std::string>& language,
                                                     TranscriptionEngineApi& engine,
                                                     std::span<const float> chunk, const CancelFlag& cancel,
                                                     double progress_total, double chunk_offset,
                                                     const perception::TranscriptionObserver& events,
                                                     const perception::StatusCallback& status,
                                                     std::optional<double> video_duration) {
  if (transcription_canceled(cancel)) return std::unexpected(canceled_error());
  ChunkTranscription out;
  // The cancel test comes first, so a canceled job reports the cancellation even for an empty
  // chunk.
  if (chunk.empty()) return out;

  out.summary = records::analyze_samples_with_offset(chunk, kTranscriptionSampleRate, chunk_offset, std::nullopt);
  // The engine reports times from the first sample it was given, so the
  // offset is that sample's time on the video's time line. Its segments are
  // kept inside the audio it heard and inside the video: Whisper pads every
  // input to 30 s and may place text anywhere in the padding.
  auto call_engine = [&](std::span<const float> slice) -> Status {
    // The pointer difference is the slice's first sample index, so a slice must be a view into
    // `chunk`, never a copy. Index 60800 at 16 kHz is 3.8 s; with a chunk offset of 30 the slice
    // starts at 33.8 s.
    const auto first = static_cast<double>(slice.data() - chunk.data());
    const double slice_start = chunk_offset + first / kTranscriptionSampleRate;
    double slice_end = slice_start + static_cast<double>(slice.size()) / kTranscriptionSampleRate;
    if (video_duration && *video_duration > 0) slice_end = std::min(slice_end, *video_duration);
    auto segments = engine.transcribe(slice, language, progress_total, slice_start, cancel, events, status);
    if (!segments) {
      return make_errorf(segments.error().kind(), "Transcription failed: {}", segments.error().message());
    }
    bound_segments_to_window(*segments, slice_start, slice_end);
    for (auto& s : *segments) out.segments.push_back(std::move(s));
    return ok();
  };

  // No analysed time is not the same as silence: the whole chunk is transcribed, as nothing is
  // known about it. The negated comparison also catches NaN. An analysed chunk without speech
  // spans skips the loop below and returns no segments.
  if (!(out.summary.analyzed_seconds > 0)) {
    ZARVO_TRY(call_engine(chunk));
    return out;
  }
  const double chunk_seconds = static_cast<double>(chunk.size()) / kTranscriptionSampleRate;
  for (const SpeechActivitySpan& span : out.summary.speech_spans) {
    if (transcription_canceled(cancel)) return std::unexpected(canceled_error());
    // Spans are in video time, so the chunk offset comes off before padding. With offset 30, a
    // span of 34 to 36 s becomes the window 3.8 to 6.2 s. The limits below keep the padding inside
    // the chunk, and a NaN edge widens the window to the chunk's own edge instead of losing
    // speech.
    double window_end = span.end - chunk_offset + kSpeechWindowPad;
    window_end = std::isnan(window_end) ? chunk_seconds : std::min(window_end, chunk_seconds);
    double window_start = span.start - chunk_offset - kSpeechWindowPad;
    window_start = std::isnan(window_start) ? 0.0 : std::max(window_start, 0.0);
    if (window_start >= window_end) continue;
    std::span<const float> slice = slice_audio_window(chunk, kTranscriptionSampleRate, window_start, window_end);
    if (slice.empty()) continue;
    ZARVO_TRY(call_engine(slice));
  }
  return out;
}

void bound_segments_to_window(std::vector<records::TranscriptionSegment>& segments, double start, double end) {
  std::vector<records::TranscriptionSegment> kept;
  kept.reserve(segments.size());
  for (records::TranscriptionSegment& s : segments) {
    const bool instant_inside = s.start == s.end && s.start >= start && s.start <= end;
    // NaN on either side makes the overlap NaN: such a segment is dropped.
    const double overlap = std::min(s.end, end) - std::max(s.start, start);
    // For a 10 to 12 s window, a segment of 11.5 to 14 s is cut to end at 12, and one of 13 to 15
    // s has overlap -1 and goes. If the video's end lies before `start`, nothing passes this test,
    // so std::clamp never sees reversed bounds.
    if (!(overlap > 0) && !instant_inside) continue;
    s.start = std::clamp(s.start, start, end);
    s.end = std::clamp(s.end, start, end);
    kept.push_back(std::move(s));
  }
  segments = std::move(kept);
}

void normalize_activity_spans(std::vector<SpeechActivitySpan>& spans, SpeechActivityKind kind) {
  std::vector<SpeechActivitySpan> kept;
  kept.reserve(spans.size());
  for (const SpeechActivitySpan& s : spans) {
    // The comparison is false for NaN, so the sort below never gets a NaN time, which would break
    // its ordering.
    if (s.kind == kind && s.end > s.start) kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SpeechActivitySpan& a, const SpeechActivitySpan& b) {
    if (a.start < b.start) return true;
    if (b.start < a.start) return false;
    return a.end < b.end;
  });
  std::vector<SpeechActivitySpan> merged;
  merged.reserve(kept.size());
  for (const SpeechActivitySpan& s : kept) {
    // Sorting by start makes it enough to compare with the last merged span. After an end of 2.00
    // s, a start at 2.01 merges and one at 2.05 opens a new span.
    if (!merged.empty() && merged.back().end + 0.02 >= s.start) {
      SpeechActivitySpan& last = merged.back();
      // A span lying inside the previous one must not shorten it: 1 to 5 s followed by 2 to 3 s
      // still ends at 5.
      last.end = std::fmax(last.end, s.end);
      last.confidence = std::clamp((last.confidence + s.confidence) * 0.5, 0.0, 1.0);
      continue;
    }
    merged.push_back(s);
  }
  spans = std::move(merged);
}

void SpeechActivityAccumulator::push(records::SpeechActivitySummary summary) {
  if (summary.speech_seconds > 0) speech_seconds_ += summary.speech_seconds;
  if (summary.analyzed_seconds > 0) total_seconds_ += summary.analyzed_seconds;
  for (auto& s : summary.speech_spans) speech_spans_.push_back(std::move(s));
  for (auto& s : summary.silence_spans) silence_spans_.push_back(std::move(s));
}

std::optional<records::SpeechActivitySummary> SpeechActivityAccumulator::into_summary() && {
  if (!(total_seconds_ > 0)) return std::nullopt;
  records::SpeechActivitySummary out;
  out.speech_spans = std::move(speech_spans_);
  out.silence_spans = std::move(silence_spans_);
  normalize_activity_spans(out.speech_spans, SpeechActivityKind::kSpeech);
  normalize_activity_spans(out.silence_spans, SpeechActivityKind::kSilence);
  // The ratio comes from the sums, so long chunks weigh more: 3 of 10 s and 1 of 30 s give 4/40 =
  // 0.1. The early return above rules out a zero divisor.
  out.speech_ratio = std::clamp(speech_seconds_ / total_seconds_, 0.0, 1.0);
  out.speech_seconds = speech_seconds_;
  out.analyzed_seconds = total_seconds_;
  return out;
}

}  // namespace zarvo::ingestion::steps
