/*
 * Judges each frame against the last kept one and tallies the outcome. Both evaluate methods turn
 * their input into RGB bytes, the signature, and pass it to decide_from_signature, which only
 * reads state. They then call record for the counters and metrics, and remember_if_kept, which
 * replaces the reference frame. finish turns the counters into the run's summary.
 * should_dispatch_visual_frame takes the same path under the shared prefilter's lock.
 */
#include "ingestion/visual/visual_prefilter.h"

#include <cmath>
#include <limits>
#include <utility>

#include "image/decode.h"
#include "image/image.h"
#include "llm/vision_engine.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::visual {

std::string_view prefilter_reason_text(PrefilterReason reason) {
  switch (reason) {
    case PrefilterReason::kFirstFrame: return "first-frame";
    case PrefilterReason::kForcedCadence: return "forced-cadence";
    case PrefilterReason::kSelected: return "selected";
    case PrefilterReason::kBlackFrame: return "black-frame";
    case PrefilterReason::kLowVariance: return "low-variance";
    case PrefilterReason::kDedupe: return "dedupe";
    case PrefilterReason::kDecodeRecovery: return "decode-recovery";
  }
  return "selected";
}

VisualPrefilterRuntime::VisualPrefilterRuntime(double max_gap_secs, double similarity_threshold,
                                               bool low_variance_check)
    : max_gap_secs_(max_gap_secs),
      similarity_threshold_(similarity_threshold),
      low_variance_check_(low_variance_check) {}

// These values switch tests off without extra flags. No finite time difference reaches an infinite
// gap, and similarity peaks at 1.0 for identical frames, below the 1.1 threshold. The first frame
// is still kept, even a black one.
VisualPrefilterRuntime VisualPrefilterRuntime::for_collectors() {
  return VisualPrefilterRuntime(std::numeric_limits<double>::infinity(), 1.1, false);
}

// The order of the tests sets their priority. The first frame and an overdue one are kept before
// blackness or similarity is looked at: with a gap of 5 s and a frame kept at 10.0, a black frame
// at 14.0 is dropped but one at 15.0 is kept.
PrefilterDecision VisualPrefilterRuntime::decide_from_signature(
    std::span<const std::uint8_t> signature, bool is_black, double timestamp) const {
  if (!last_signature_) return {true, PrefilterReason::kFirstFrame};
  if (timestamp - last_kept_timestamp_secs_ >= max_gap_secs_) {
    return {true, PrefilterReason::kForcedCadence};
  }
  if (is_black) return {false, PrefilterReason::kBlackFrame};
  // Frames of different byte counts cannot be compared position by position, so they skip the
  // duplicate test.
  if (!signature.empty() && signature.size() == last_signature_->size()) {
    double sum = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
      const double d = (static_cast<double>(signature[i]) - (*last_signature_)[i]) / 255.0;
      sum += d * d;
    }
    // One minus the mean squared difference on a 0 to 1 scale. If every byte differs by 51, each d
    // is 0.2 and the similarity is 1 - 0.04 = 0.96.
    const double similarity = 1.0 - sum / static_cast<double>(signature.size());
    if (similarity >= similarity_threshold_) return {false, PrefilterReason::kDedupe};
  }
  if (low_variance_check_ && signature.size() >= 3) {
    const std::size_t count = signature.size() / 3;
    std::vector<double> luma(count);
    double mean = 0;
    for (std::size_t i = 0; i < count; ++i) {
      luma[i] = 0.299 * signature[i * 3] + 0.587 * signature[i * 3 + 1] + 0.114 * signature[i * 3 + 2];
      mean += luma[i];
    }
    mean /= static_cast<double>(count);
    double variance = 0;
    for (double l : luma) variance += (l - mean) * (l - mean);
    // Compares the standard deviation of brightness. Half the pixels grey 100 and half grey 110
    // deviate by 5 and are dropped; 100 and 120 deviate by 10 and pass.
    if (std::sqrt(variance / static_cast<double>(count)) < kLowVarianceDeviation) {
      return {false, PrefilterReason::kLowVariance};
    }
  }
  return {true, PrefilterReason::kSelected};
}

PrefilterDecision VisualPrefilterRuntime::evaluate_encoded_frame(std::span<const std::uint8_t> encoded,
                                                                 double timestamp) {
  const auto start = std::chrono::steady_clock::now();
  // This stands when decoding fails: the frame is dropped and counted, and the reference frame
  // stays as it was.
  PrefilterDecision decision{false, PrefilterReason::kDecodeRecovery};
  std::vector<std::uint8_t> signature;
  if (auto decoded = image::decode_image(encoded)) {
    const bool black = llm::is_black_image(*decoded);
    signature = image::to_rgb8(*decoded).release_bytes();
    decision = decide_from_signature(signature, black, timestamp);
  }
  record(decision.keep, decision.reason, std::chrono::steady_clock::now() - start);
  remember_if_kept(decision, std::move(signature), timestamp);
  return decision;
}

PrefilterDecision VisualPrefilterRuntime::evaluate_decoded_frame(std::span<const std::uint8_t> rgb,
                                                                 bool is_black, double timestamp) {
  const auto start = std::chrono::steady_clock::now();
  PrefilterDecision decision{false, PrefilterReason::kDecodeRecovery};
  // Fewer than three bytes do not hold one RGB pixel, so such input counts as undecodable.
  if (rgb.size() > 2) decision = decide_from_signature(rgb, is_black, timestamp);
  record(decision.keep, decision.reason, std::chrono::steady_clock::now() - start);
  if (rgb.size() > 2) remember_if_kept(decision, {rgb.begin(), rgb.end()}, timestamp);
  return decision;
}

// Dropped frames do not become the reference, so slow changes add up against the last kept frame
// until they pass the threshold, and the gap runs from that frame too.
void VisualPrefilterRuntime::remember_if_kept(const PrefilterDecision& decision,
                                              std::vector<std::uint8_t> signature, double timestamp) {
  if (!decision.keep) return;
  last_signature_ = std::move(signature);
  last_kept_timestamp_secs_ = timestamp;
}

// Each call adds one to the considered count, to one reason and to either selected or dropped, so
// selected plus dropped equals considered.
void VisualPrefilterRuntime::record(bool keep, PrefilterReason reason, std::chrono::nanoseconds elapsed) {
  ++considered_frames_;
  decision_time_ += elapsed;
  runtime::record_frame_processing_time("prefilter", elapsed);
  const std::string_view text = prefilter_reason_text(reason);
  auto it = reason_counts_.find(text);
  if (it == reason_counts_.end()) it = reason_counts_.emplace(std::string(text), 0).first;
  ++it->second;
  if (keep) {
    ++selected_frames_;
    runtime::increment_frame_processing("prefilter", "selected");
  } else {
    ++dropped_frames_;
    runtime::increment_frame_processing("prefilter", "dropped");
    runtime::increment_prefilter_drop_reason(text);
  }
}

records::VisualPrefilterSummary VisualPrefilterRuntime::finish() && {
  records::VisualPrefilterSummary summary;
  summary.strategy_id = "heuristic_v1_aggressive";
  summary.considered_frames = considered_frames_;
  summary.selected_frames = selected_frames_;
  summary.dropped_frames = dropped_frames_;
  summary.selection_ratio = considered_frames_ == 0
                                ? 0.0
                                : static_cast<double>(selected_frames_) / static_cast<double>(considered_frames_);
  // Rounds down once, on the total: 400 decisions of 0.5 ms give 200, where rounding each one
  // would give 0.
  summary.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(decision_time_).count());
  for (const auto& [reason, count] : reason_counts_) {
    summary.reason_counts.push_back(records::VisualPrefilterReasonCount{reason, count});
  }
  return summary;
}

// A frame that cannot be decoded yields false, not an error; an error means that an evaluation has
// thrown, now or earlier.
Result<bool> should_dispatch_visual_frame(SharedVisualPrefilter& prefilter,
                                          std::span<const std::uint8_t> jpeg, double timestamp) {
  return prefilter.with_runtime([&](VisualPrefilterRuntime& runtime) {
    return runtime.evaluate_encoded_frame(jpeg, timestamp).keep;
  });
}

}  // namespace zarvo::ingestion::visual
