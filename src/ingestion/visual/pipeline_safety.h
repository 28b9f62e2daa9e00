// PipelineSafetyManager: the one process-wide monitor of the visual
// pipeline's stage queues. Every send onto a stage channel reports its
// outcome here, every consumer reports what it takes off, and senders ask
// `should_throttle` before they try to enqueue. Because it is process-wide,
// its counters are shared by every run that overlaps in time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "concurrency/clock.h"

namespace zarvo::ingestion::visual {

// Throttle limit on frames in flight, by the machine's RAM in GB.
std::uint64_t max_queue_depth_for_ram_gb(std::uint64_t ram_gb);

struct PipelineSafetyStats {
  std::string ffmpeg_status = "idle";
  concurrency::Clock::TimePoint rate_window_start{};
  std::optional<concurrency::Clock::TimePoint> consumer_blocked_since;
  std::uint64_t peak_queue_depth = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t consumer_waits = 0;
  std::uint64_t total_blocked_ms = 0;
  std::uint64_t window_enqueued = 0;
  std::uint64_t window_dequeued = 0;
  double enqueue_rate = 0;
  double dequeue_rate = 0;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t last_consumer_latency_ms = 0;
  bool consumer_blocked = false;
};

struct BackpressureState {
  std::optional<concurrency::Clock::TimePoint> active_since;
  std::set<std::string, std::less<>> backpressure_sources;
  bool backpressure_active = false;
};

struct PipelineSafetyLimits {
  std::uint64_t max_queue_depth = 12;
};

class PipelineSafetyManager {
 public:
  // The process-wide manager, created on the first call (from the hardware
  // profile's RAM size) and shared by every caller after that.
  static std::shared_ptr<PipelineSafetyManager> global();

  // A separate manager; production code uses global(), tests build their own
  // so that runs do not share counters.
  static std::shared_ptr<PipelineSafetyManager> create(
      PipelineSafetyLimits limits,
      std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock());

  PipelineSafetyManager(const PipelineSafetyManager&) = delete;
  PipelineSafetyManager& operator=(const PipelineSafetyManager&) = delete;

  bool should_throttle() const;
  void notify_frame_enqueued(std::uint64_t frame_bytes);
  // The two halves of notify_frame_enqueued for a sender that must count a
  // record in before the receiver can take it off (and count it out):
  // reserve first, then record the enqueue or cancel the reservation.
  void reserve_queue_slot();
  void cancel_queue_slot();
  void record_frame_enqueued(std::uint64_t frame_bytes);
  void notify_frame_dequeued(std::uint64_t frame_bytes);
  void notify_consumer_wait(std::string_view stage);
  void notify_consumer_latency(std::uint64_t latency_ms);
  void notify_drop();
  void mark_backpressure(std::string_view stage);
  void deactivate_backpressure(std::string_view stage);
  void mark_consumer_unblocked();
  void notify_ffmpeg_status(std::string_view status);

  std::uint64_t queue_depth() const { return queue_depth_.load(std::memory_order_acquire); }
  std::uint64_t max_queue_depth() const { return max_queue_depth_; }
  PipelineSafetyStats stats() const;
  BackpressureState backpressure() const;

 private:
  PipelineSafetyManager(PipelineSafetyLimits limits, std::shared_ptr<concurrency::Clock> clock);

  // Both run with stats_mu_ held for writing.
  void rate_window_step_locked();
  void unblock_step_locked();
  // With backpressure_mu_ held for writing.
  void remove_source_locked(std::string_view stage);

  const std::shared_ptr<concurrency::Clock> clock_;
  const std::uint64_t max_queue_depth_;
  std::atomic<std::uint64_t> queue_depth_{0};

  // Lock order: stats_mu_ before backpressure_mu_, never the other way.
  mutable std::shared_mutex stats_mu_;
  PipelineSafetyStats stats_;  // guarded by stats_mu_
  mutable std::shared_mutex backpressure_mu_;
  BackpressureState backpressure_;  // guarded by backpressure_mu_
};

}  // namespace zarvo::ingestion::visual
