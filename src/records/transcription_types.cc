/*
 * Finds speech and silence in audio samples by loudness, and shapes transcription segments into
 * chunks and SRT text. The analysis runs in a fixed order: frame energies, a threshold drawn from
 * their own spread, active runs, then short runs dropped and near ones joined. The surviving frame
 * ranges become speech spans, and the stretches between them silence spans. The helpers keep no
 * state between calls.
 */
#include "records/transcription_types.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/float_order.h"
#include "base/unicode.h"

namespace zarvo::records {
namespace {

// Silence is not scored: every silence span carries this one figure.
constexpr double kSilenceConfidence = 0.7;
// In all-zero audio both percentiles are 0, and without this floor a threshold of 0 would make
// every frame count as active.
constexpr double kMinThreshold = 0.003;
// Frames that stay active after the last loud one, which bridges short dips; with a 10 ms hop that
// is 200 ms.
constexpr int kHangoverFrames = 20;

// Rounds half away from zero into an unsigned count; negatives and NaN give 0.
std::uint64_t round_to_count(double x) {
  if (!(x > 0)) return 0;
  double r = std::round(x);
  // As a double this literal is 2^64, the first value that does not fit; the cast would be
  // undefined from there on, so the check comes first.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Gives the root mean square of each overlapping frame. The last frame may be short and is divided
// by its own length. With n = 400, frame = 320 and hop = 160 the frames are 0..320 and 160..400.
// Needs n and hop of at least 1.
std::vector<double> frame_energies(std::span<const float> samples, std::size_t n, std::size_t frame,
                                   std::size_t hop) {
  std::vector<double> energies;
  for (std::size_t start = 0;; start += hop) {
    std::size_t end = std::min(start + frame, n);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += double(samples[i]) * double(samples[i]);
    energies.push_back(std::sqrt(sum / double(end - start)));
    // The second test matters if hop exceeds frame: it keeps start below n, so end - start cannot
    // reach 0.
    if (start + frame >= n || start + hop >= n) break;
  }
  return energies;
}

double energy_threshold(std::vector<double> energies) {
  // Samples may carry NaN; it sorts last rather than breaking the sort.
  std::sort(energies.begin(), energies.end(), base::AscendingNanLast{});
  std::size_t k = energies.size();
  double p20 = energies[std::min(k - 1, static_cast<std::size_t>(std::floor(0.2 * double(k))))];
  double p80 = energies[std::min(k - 1, static_cast<std::size_t>(std::floor(0.8 * double(k))))];
  return std::max(p20 + 0.4 * std::max(p80 - p20, 0.0), kMinThreshold);
}

// A half-open range of frame indexes, not of samples; multiply by the hop to get a sample
// position.
struct Run {
  std::size_t begin;
  std::size_t end;  // exclusive
};

// Each loud frame refills the hangover and each quiet one uses up a step. A single loud frame at 5
// followed by quiet gives the run 5..26, 21 frames long. A NaN energy fails the comparison and
// counts as quiet.
std::vector<Run> active_runs(const std::vector<double>& energies, double threshold) {
  std::vector<Run> runs;
  int hangover = 0;
  bool in_run = false;
  for (std::size_t k = 0; k < energies.size(); ++k) {
    bool active = false;
    if (energies[k] >= threshold) {
      active = true;
      hangover = kHangoverFrames;
    } else if (hangover > 0) {
      active = true;
      --hangover;
    }
    if (active && !in_run) runs.push_back({k, k + 1});
    if (active) runs.back().end = k + 1;
    in_run = active;
  }
  return runs;
}

// Drops short runs before merging, so several brief noises close together cannot add up to speech.
// With a minimum of 25 and a gap of 30, runs 0..40 and 60..100 become 0..100, while one starting
// at 140 stays apart. Expects runs in time order.
std::vector<Run> keep_and_merge(const std::vector<Run>& candidates, std::size_t min_frames,
                                std::size_t gap_frames) {
  std::vector<Run> merged;
  for (const Run& run : candidates) {
    if (run.end - run.begin < min_frames) continue;
    if (!merged.empty()) {
      std::size_t gap = run.begin > merged.back().end ? run.begin - merged.back().end : 0;
      if (gap <= gap_frames) {
        merged.back().end = std::max(merged.back().end, run.end);
        continue;
      }
    }
    merged.push_back(run);
  }
  return merged;
}

// Hours are not wrapped, so they grow past two digits when needed. 3661005 ms gives 01:01:01,005.
std::string srt_time(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                     ms % 1000);
}

}  // namespace

// The offset shifts the span times only; analyzed_seconds and speech_ratio describe the samples
// themselves. No samples or a zero rate returns an empty summary.
SpeechActivitySummary analyze_samples_with_offset(std::span<const float> samples,
                                                  std::uint32_t sample_rate, double offset,
                                                  std::optional<double> max_seconds) {
  SpeechActivitySummary out;
  if (samples.empty() || sample_rate == 0) return out;
  const double rate = sample_rate;
  double duration = double(samples.size()) / rate;
  // A limit that is zero, negative, NaN or infinite counts as no limit.
  if (max_seconds && std::isfinite(*max_seconds) && *max_seconds > 0) {
    duration = std::min(duration, *max_seconds);
  }
  std::uint64_t wanted = round_to_count(duration * rate);
  if (wanted == 0) return out;
  const std::size_t n = std::min<std::uint64_t>(samples.size(), wanted);
  out.analyzed_seconds = double(n) / rate;

  // At 16000 Hz a frame is 320 samples and a hop 160. The minimum of 1 keeps the frame loop
  // advancing at tiny rates: at 40 Hz the hop would round to 0.
  const std::size_t frame = std::max<std::uint64_t>(1, round_to_count(0.02 * rate));
  const std::size_t hop = std::max<std::uint64_t>(1, round_to_count(0.01 * rate));
  std::vector<double> energies = frame_energies(samples, n, frame, hop);
  const double threshold = energy_threshold(energies);

  const double hop_seconds = double(hop) / rate;
  // Turns 0.25 s and 0.3 s into frame counts, 25 and 30 at a 10 ms hop. A lone loud frame with its
  // hangover spans 21 frames and is dropped.
  const auto min_frames = std::max<std::size_t>(1, std::ceil(0.25 / hop_seconds));
  const auto gap_frames = std::max<std::size_t>(1, std::ceil(0.3 / hop_seconds));
  const std::size_t k_frames = energies.size();
  const std::uint64_t analyzed_samples = round_to_count(out.analyzed_seconds * rate);

  for (const Run& run : keep_and_merge(active_runs(energies, threshold), min_frames, gap_frames)) {
    SpeechActivitySpan span;
    span.kind = SpeechActivityKind::kSpeech;
    span.start = double(run.begin * hop) / rate + offset;
    // Saturating arithmetic keeps a huge product from wrapping to a small number, and the min
    // keeps the span within the analyzed samples.
    std::uint64_t end_sample =
        std::min(analyzed_samples, saturating_add(saturating_mul(run.end, hop), frame));
    span.end = std::max(double(end_sample) / rate + offset, span.start);
    std::size_t s0 = std::min(k_frames - 1, run.begin);
    std::size_t e0 = std::max(std::min(k_frames, run.end), s0 + 1);
    double mean = 0;
    for (std::size_t i = s0; i < e0; ++i) mean += energies[i];
    mean /= double(e0 - s0);
    double ratio = threshold <= std::numeric_limits<double>::epsilon() ? 1.0 : mean / threshold;
    ratio = std::clamp(ratio, 0.0, 3.0);
    // A mean at the threshold gives 0.5, one and a half times it 0.75, and twice it or more 1.0.
    span.confidence = std::clamp((ratio - 1.0) * 0.5 + 0.5, 0.0, 1.0);
    out.speech_spans.push_back(span);
  }

  // Sweeps the speech spans in time order and fills the stretches between them. Taking the max
  // keeps the cursor from moving back, and with no speech the whole analyzed range becomes one
  // silence span.
  double cursor = offset;
  for (const auto& span : out.speech_spans) {
    if (span.start > cursor) {
      out.silence_spans.push_back({cursor, span.start, kSilenceConfidence, SpeechActivityKind::kSilence});
    }
    cursor = std::max(cursor, span.end);
  }
  if (offset + out.analyzed_seconds > cursor) {
    out.silence_spans.push_back(
        {cursor, offset + out.analyzed_seconds, kSilenceConfidence, SpeechActivityKind::kSilence});
  }
  for (const auto& span : out.speech_spans) out.speech_seconds += std::max(span.end - span.start, 0.0);
  out.speech_ratio =
      out.analyzed_seconds > 0 ? std::clamp(out.speech_seconds / out.analyzed_seconds, 0.0, 1.0) : 0;
  return out;
}

// Never splits a segment: a chunk closes after the one that brings it to chunk_seconds, so it can
// run longer. For 30 seconds, segments from 0 ending at 12, 25 and 41 give one chunk 0..41.
std::vector<TranscriptionSegment> TranscriptionResult::get_chunks(double chunk_seconds) const {
  std::vector<TranscriptionSegment> chunks;
  std::string text;
  double chunk_start = 0;
  bool start_next = true;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (start_next) {
      chunk_start = segment.start;
      start_next = false;
    }
    if (!text.empty()) text += ' ';
    text += segment.text;
    bool full = segment.end - chunk_start >= chunk_seconds;
    bool last = i + 1 == segments.size();
    // A short remainder is emitted only if it has text; a full chunk goes out even when its text
    // is empty.
    if (full || (last && !text.empty())) {
      chunks.push_back({text, std::nullopt, chunk_start, segment.end});
      text.clear();
      start_next = true;
    }
  }
  return chunks;
}

// Cues are numbered from 1 and each ends with a blank line. A negative time is written as
// 00:00:00,000, and no segments give an empty string.
std::string TranscriptionResult::to_srt() const {
  std::string out;
  std::size_t number = 1;
  for (const auto& segment : segments) {
    out += fmt::format("{}\n{} --> {}\n{}\n\n", number++,
                       srt_time(round_to_count(segment.start * 1000.0)),
                       srt_time(round_to_count(segment.end * 1000.0)), base::trim(segment.text));
  }
  return out;
}

}  // namespace zarvo::records
