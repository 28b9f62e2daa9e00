// The visual prefilter: decides frame by frame whether a sampled frame goes
// on to the image models. It keeps the first frame and any frame too long
// after the last kept one, and drops black frames, near-duplicates of the
// last kept frame and (optionally) nearly uniform frames, counting why.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingestion/scene_map/prescan_scored_sample.h"
#include "records/run_records.h"

namespace zarvo::ingestion::visual {

// The prefilter's reason codes are the ones a scored prescan sample carries.
using PrefilterReason = scene_map::PrescanReasonKind;

std::string_view prefilter_reason_text(PrefilterReason reason);

struct PrefilterDecision {
  bool keep = false;
  PrefilterReason reason = PrefilterReason::kSelected;
  friend bool operator==(const PrefilterDecision&, const PrefilterDecision&) = default;
};

inline constexpr double kLowVarianceDeviation = 8.0;

class VisualPrefilterRuntime {
 public:
  VisualPrefilterRuntime(double max_gap_secs, double similarity_threshold, bool low_variance_check);

  // The collectors' configuration: drops only black and undecodable frames.
  static VisualPrefilterRuntime for_collectors();

  PrefilterDecision evaluate_encoded_frame(std::span<const std::uint8_t> encoded, double timestamp);
  PrefilterDecision evaluate_decoded_frame(std::span<const std::uint8_t> rgb, bool is_black,
                                           double timestamp);
  // Changes nothing; the evaluations call it.
  PrefilterDecision decide_from_signature(std::span<const std::uint8_t> signature, bool is_black,
                                          double timestamp) const;
  void record(bool keep, PrefilterReason reason, std::chrono::nanoseconds elapsed);
  records::VisualPrefilterSummary finish() &&;

  std::uint64_t considered_frames() const { return considered_frames_; }
  std::uint64_t selected_frames() const { return selected_frames_; }
  std::uint64_t dropped_frames() const { return dropped_frames_; }
  const std::map<std::string, std::uint64_t, std::less<>>& reason_counts() const {
    return reason_counts_;
  }

 private:
  void remember_if_kept(const PrefilterDecision& decision, std::vector<std::uint8_t> signature,
                        double timestamp);

  std::optional<std::vector<std::uint8_t>> last_signature_;
  double last_kept_timestamp_secs_ = 0;
  std::chrono::nanoseconds decision_time_{0};
  double max_gap_secs_;
  double similarity_threshold_;
  bool low_variance_check_;
  std::uint64_t considered_frames_ = 0;
  std::uint64_t selected_frames_ = 0;
  std::uint64_t dropped_frames_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> reason_counts_;
};

// The run's prefilter shared by the producer's threads. C++ mutexes do not
// poison, so an evaluation that throws marks the prefilter broken; every
// later gate call (and the throwing one) fails with "visual prefilter mutex poisoned".
class SharedVisualPrefilter {
 public:
  explicit SharedVisualPrefilter(VisualPrefilterRuntime runtime) : runtime_(std::move(runtime)) {}

  // Runs `fn` on the runtime under the lock; fails once a holder has thrown.
  template <typename F>
  auto with_runtime(F&& fn) -> Result<decltype(fn(std::declval<VisualPrefilterRuntime&>()))> {
    std::lock_guard lock(mu_);
    if (broken_) return make_error("visual prefilter mutex poisoned", ErrorKind::kInternal);
    try {
      return fn(runtime_);
    } catch (...) {
      // The runtime may be half-updated: refuse it from now on.
      broken_ = true;
      return make_error("visual prefilter mutex poisoned", ErrorKind::kInternal);
    }
  }

  bool broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  VisualPrefilterRuntime runtime_;  // guarded by mu_
  bool broken_ = false;             // guarded by mu_
};

// The producer's gate before a frame goes to the vision and face stages.
[[nodiscard]] Result<bool> should_dispatch_visual_frame(SharedVisualPrefilter& prefilter,
                                                        std::span<const std::uint8_t> jpeg,
                                                        double timestamp);

}  // namespace zarvo::ingestion::visual
