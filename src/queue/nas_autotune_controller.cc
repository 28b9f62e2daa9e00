/*
 * Turns measured job intervals into a concurrency limit for one source. record_interval adds a
 * sample to a sliding window, reduces the window to averages, lets decide pick a phase and a new
 * target, then moves the current limit a step towards that target. Because decide sees averages, a
 * bad interval keeps counting until it leaves the window. The cooldown and the healthy streak
 * carry over between calls and space out the changes.
 */
#include "queue/nas_autotune_controller.h"

#include <algorithm>
#include <limits>

namespace zarvo::queue {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Compares b with the room left above a, since a + b itself would wrap round before it could be
// tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// The part's fraction of both counts together: 1 retry beside 3 files gives 0.25, 2 retries beside
// no file give 1.0, and two zeros give 0.0.
double share(std::uint64_t part, std::uint64_t other) {
  std::uint64_t denominator = saturating_add(part, other);
  if (denominator == 0) denominator = 1;
  return std::min(static_cast<double>(part) / static_cast<double>(denominator), 1.0);
}

}  // namespace

// The rows are filled by position, in the field order of NasAutotuneParameters; two neighbouring
// doubles swapped there would change meaning here without a compiler error.
NasAutotuneParameters nas_autotune_parameters(NasAutotuneAggressiveness aggressiveness) {
  switch (aggressiveness) {
    case NasAutotuneAggressiveness::kConservative:
      return {700, 2000, 1250, 0.02, 0.04, 0.04, 0.14, 0.08, 1, 1, 4, 3, 2};
    case NasAutotuneAggressiveness::kAggressive:
      return {520, 1500, 1000, 0.0125, 0.03, 0.025, 0.1, 0.06, 2, 2, 2, 1, 1};
    case NasAutotuneAggressiveness::kBalanced:
      break;
  }
  return {600, 1700, 1100, 0.015, 0.035, 0.03, 0.12, 0.07, 2, 1, 3, 2, 1};
}

NasAutotuneController::NasAutotuneController(std::uint64_t min_concurrency,
                                             std::uint64_t max_concurrency, std::uint64_t start,
                                             NasAutotuneAggressiveness aggressiveness)
    : p_(nas_autotune_parameters(aggressiveness)), aggressiveness_(aggressiveness) {
  // The bounds come first because clamping start relies on min_ not exceeding max_.
  set_bounds(min_concurrency, max_concurrency);
  current_ = target_ = std::clamp(start, min_, max_);
}

void NasAutotuneController::set_bounds(std::uint64_t min_concurrency,
                                       std::uint64_t max_concurrency) {
  min_ = std::max<std::uint64_t>(min_concurrency, 1);
  // std::clamp is undefined when its low bound exceeds its high one, so max_ is lifted to min_:
  // bounds of 4 and 2 become 4 and 4.
  max_ = std::max(max_concurrency, min_);
  current_ = std::clamp(current_, min_, max_);
  target_ = std::clamp(target_, min_, max_);
}

// Leaves the window, cooldown and streak alone; on a newly built controller they are still empty
// or zero.
void NasAutotuneController::restore_from_persisted(const NasAutotunePersistedState& stored) {
  state_ = stored.state;
  current_ = std::clamp(stored.current_concurrency, min_, max_);
  target_ = std::clamp(stored.target_concurrency, min_, max_);
  last_.files_per_sec = std::max(stored.files_per_sec, 0.0);
  last_.latency_ms = std::max(stored.prepare_latency_ms, 0.0);
  last_.retry_rate = std::clamp(stored.retry_rate, 0.0, 1.0);
  last_.timeout_rate = std::clamp(stored.timeout_rate, 0.0, 1.0);
}

NasAutotuneController::Metrics NasAutotuneController::window_metrics() const {
  std::uint64_t files = 0;
  std::uint64_t retries = 0;
  std::uint64_t timeouts = 0;
  double elapsed = 0.0;
  double weighted_latency = 0.0;
  double weights = 0.0;
  for (const auto& s : window_) {
    files = saturating_add(files, s.files);
    retries = saturating_add(retries, s.retries);
    timeouts = saturating_add(timeouts, s.timeouts);
    elapsed += s.elapsed_secs;
    // A job that finished no file still says how slow the source was.
    const double weight = static_cast<double>(std::max<std::uint64_t>(s.files, 1));
    weighted_latency += s.prepare_latency_ms * weight;
    weights += weight;
  }
  // Needs a non-empty window, which record_interval ensures by pushing first; elapsed and weights
  // are then above zero. A sample of 3 files at 400 ms and one of no files at 1200 ms average
  // (1200 + 1200) / 4 = 600 ms.
  return Metrics{
      .files_per_sec = static_cast<double>(files) / elapsed,
      .latency_ms = weighted_latency / weights,
      .retry_rate = share(retries, files),
      .timeout_rate = share(timeouts, files),
  };
}

void NasAutotuneController::back_off() {
  state_ = NasAutotuneState::kBackoff;
  healthy_streak_ = 0;
  target_ = std::max(saturating_sub(target_, p_.step_down), min_);
  cooldown_ = p_.backoff_cooldown;
}

// Gives up one slot whatever step_down is and starts no cooldown, so strain that lasts lowers the
// target again at the next interval.
void NasAutotuneController::ease_off() {
  state_ = NasAutotuneState::kSteady;
  healthy_streak_ = 0;
  target_ = std::max(saturating_sub(target_, 1), min_);
}

void NasAutotuneController::decide(const Metrics& m) {
  const bool severe = m.retry_rate >= p_.retry_rate_backoff ||
                      m.timeout_rate >= p_.retry_rate_warn ||
                      m.latency_ms >= p_.latency_backoff_ms;
  const bool warning = m.retry_rate >= p_.retry_rate_warn ||
                       m.timeout_rate >= p_.timeout_rate_warn ||
                       m.latency_ms >= p_.latency_warn_ms;
  const bool healthy =
      m.retry_rate <= p_.retry_rate_healthy && m.timeout_rate <= p_.timeout_rate_healthy;
  const bool fast = m.latency_ms <= p_.latency_good_ms;

  // While cooling down, the target and the streak stay put whatever the metrics say; the one
  // change possible is from back-off to recovery. This gives the last change time to show in the
  // measurements.
  if (cooldown_ > 0) {
    --cooldown_;
    if (healthy && fast && state_ == NasAutotuneState::kBackoff) {
      state_ = NasAutotuneState::kRecovery;
    }
    return;
  }
  if (severe) return back_off();
  if (warning) return ease_off();
  // The band between good and warning holds the target but breaks the streak. With the balanced
  // values, 800 ms lies above 600 and below 1100, so it lands here.
  if (!healthy || !fast) {
    state_ = NasAutotuneState::kSteady;
    healthy_streak_ = 0;
    return;
  }
  // Stops at 255, where the 8-bit counter would otherwise wrap to 0.
  if (healthy_streak_ < 255) ++healthy_streak_;
  if (healthy_streak_ < p_.stable_intervals_needed) {
    // Back-off is kept while the streak builds, so that the step up below is reported as recovery
    // and not as ramp-up.
    if (state_ != NasAutotuneState::kBackoff) state_ = NasAutotuneState::kSteady;
    return;
  }
  healthy_streak_ = 0;
  if (target_ >= max_) {
    state_ = NasAutotuneState::kSteady;
    return;
  }
  target_ = std::min(saturating_add(target_, p_.step_up), max_);
  const bool recovering =
      state_ == NasAutotuneState::kBackoff || state_ == NasAutotuneState::kRecovery;
  state_ = recovering ? NasAutotuneState::kRecovery : NasAutotuneState::kRampUp;
  // With the balanced values a rise takes 3 healthy intervals and is followed by 1 skipped one, so
  // rises come at least 4 intervals apart.
  cooldown_ = p_.step_up_cooldown;
}

// Moves by at most one step and never past the target. After a restore with current 2 and target
// 6, a step_up of 1 gives 3 if the target holds.
void NasAutotuneController::move_current_towards_target() {
  if (current_ < target_) {
    current_ = std::min({saturating_add(current_, p_.step_up), target_, max_});
  } else if (current_ > target_) {
    current_ = std::max({saturating_sub(current_, p_.step_down), target_, min_});
  }
}

NasAutotuneDecision NasAutotuneController::record_interval(NasIntervalSample sample) {
  if (window_.size() >= kNasAutotuneWindow) window_.pop_front();
  sample.elapsed_secs = std::max(sample.elapsed_secs, 0.001);
  sample.prepare_latency_ms = std::max(sample.prepare_latency_ms, 0.0);
  window_.push_back(sample);

  const Metrics metrics = window_metrics();
  decide(metrics);
  move_current_towards_target();
  last_ = metrics;
  return snapshot();
}

NasAutotuneDecision NasAutotuneController::snapshot() const {
  return NasAutotuneDecision{
      .current_concurrency = current_,
      .target_concurrency = target_,
      .files_per_sec = last_.files_per_sec,
      .prepare_latency_ms = last_.latency_ms,
      .retry_rate = last_.retry_rate,
      .timeout_rate = last_.timeout_rate,
      .state = state_,
  };
}

}  // namespace zarvo::queue
