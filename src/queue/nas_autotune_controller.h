// A feedback controller for how many jobs may run at once against one
// network source: slow to raise the limit while the source stays healthy,
// quick to lower it when retries, time-outs or latency show strain.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "queue/nas_autotune_text.h"

namespace zarvo::queue {

inline constexpr std::size_t kNasAutotuneWindow = 12;

// One measured interval (the queue worker: one finished job).
struct NasIntervalSample {
  std::uint64_t files = 0;
  double elapsed_secs = 0.0;        // kept at least 0.001
  double prepare_latency_ms = 0.0;  // kept at least 0
  std::uint64_t retries = 0;
  std::uint64_t timeouts = 0;
};

struct NasAutotuneDecision {
  std::uint64_t current_concurrency = 1;
  std::uint64_t target_concurrency = 1;
  double files_per_sec = 0.0;
  double prepare_latency_ms = 0.0;
  double retry_rate = 0.0;
  double timeout_rate = 0.0;
  NasAutotuneState state = NasAutotuneState::kRampUp;
};

// One stored row of nas_autotune_source_state.
struct NasAutotunePersistedState {
  std::string source_id;
  std::string domain;
  NasAutotuneState state = NasAutotuneState::kRampUp;
  std::uint64_t current_concurrency = 1;
  std::uint64_t target_concurrency = 1;
  double files_per_sec = 0.0;
  double prepare_latency_ms = 0.0;
  double retry_rate = 0.0;
  double timeout_rate = 0.0;
  std::int64_t updated_at = 0;
  friend bool operator==(const NasAutotunePersistedState&,
                         const NasAutotunePersistedState&) = default;
};

// The thresholds and steps of one aggressiveness level.
struct NasAutotuneParameters {
  double latency_good_ms;
  double latency_backoff_ms;
  double latency_warn_ms;
  double timeout_rate_healthy;
  double timeout_rate_warn;
  double retry_rate_healthy;
  double retry_rate_backoff;
  double retry_rate_warn;  // also the time-out back-off rate
  std::uint64_t step_down;
  std::uint64_t step_up;
  std::uint8_t stable_intervals_needed;
  std::uint8_t backoff_cooldown;
  std::uint8_t step_up_cooldown;
};
NasAutotuneParameters nas_autotune_parameters(NasAutotuneAggressiveness aggressiveness);

// A plain value owned by one caller.
class NasAutotuneController {
 public:
  // min at least 1, max at least min, start clamped into them.
  NasAutotuneController(std::uint64_t min_concurrency, std::uint64_t max_concurrency,
                        std::uint64_t start, NasAutotuneAggressiveness aggressiveness);

  void set_bounds(std::uint64_t min_concurrency, std::uint64_t max_concurrency);
  // Takes the stored phase, concurrencies (clamped into the bounds) and last
  // metrics (sanitised); the window, cooldown and streak start afresh.
  void restore_from_persisted(const NasAutotunePersistedState& stored);
  NasAutotuneDecision record_interval(NasIntervalSample sample);

  // What record_interval last returned (or the start values).
  NasAutotuneDecision snapshot() const;

  std::uint64_t min_concurrency() const { return min_; }
  std::uint64_t max_concurrency() const { return max_; }
  std::uint64_t current_concurrency() const { return current_; }
  std::uint64_t target_concurrency() const { return target_; }
  NasAutotuneState state() const { return state_; }
  std::uint8_t cooldown() const { return cooldown_; }
  std::uint8_t healthy_streak() const { return healthy_streak_; }
  const std::deque<NasIntervalSample>& window() const { return window_; }
  NasAutotuneAggressiveness aggressiveness() const { return aggressiveness_; }

 private:
  struct Metrics {
    double files_per_sec;
    double latency_ms;
    double retry_rate;
    double timeout_rate;
  };
  Metrics window_metrics() const;
  void decide(const Metrics& m);
  void back_off();
  void ease_off();
  void move_current_towards_target();

  std::deque<NasIntervalSample> window_;
  std::uint64_t min_ = 1;
  std::uint64_t max_ = 1;
  std::uint64_t current_ = 1;
  std::uint64_t target_ = 1;
  NasAutotuneParameters p_;
  NasAutotuneAggressiveness aggressiveness_;
  NasAutotuneState state_ = NasAutotuneState::kRampUp;
  std::uint8_t cooldown_ = 0;
  std::uint8_t healthy_streak_ = 0;
  Metrics last_{0.0, 0.0, 0.0, 0.0};
};

}  // namespace zarvo::queue
