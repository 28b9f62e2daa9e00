/*
 * Counts the records in flight, keeps flow statistics and a set of named back-pressure sources,
 * and reduces them to one yes/no throttle answer. The depth is a lone atomic, changed and read
 * without a lock, while the statistics and the back-pressure state each sit behind their own
 * mutex. An enqueue raises the depth and a dequeue lowers it, and both then move the rate window
 * along. A consumer wait opens a blocked stretch and names a source; the stretch ends when a
 * consumer reports progress or a source is deactivated.
 */
#include "ingestion/visual/pipeline_safety.h"

#include <chrono>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "runtime/hardware_profile.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::pipeline_safety";

// Compares with the room left instead of testing the sum, which could already have wrapped: a
// counter 2 below the maximum that is given 5 gains 2 and stays there.
void saturating_add(std::uint64_t& counter, std::uint64_t amount) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - counter;
  counter += amount < room ? amount : room;
}

// Cuts to whole milliseconds, so 1.9 ms counts as 1. A negative duration becomes 0 because the
// cast would turn it into a huge unsigned number.
std::uint64_t whole_ms(concurrency::Clock::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Upper bounds are inclusive: 16 GB gives 20 and 17 GB gives 30.
std::uint64_t max_queue_depth_for_ram_gb(std::uint64_t ram_gb) {
  if (ram_gb <= 8) return 12;
  if (ram_gb <= 16) return 20;
  if (ram_gb <= 32) return 30;
  return 40;
}

std::shared_ptr<PipelineSafetyManager> PipelineSafetyManager::global() {
  // Function-local static: initialised exactly once even when several
  // threads ask at the same time.
  static const std::shared_ptr<PipelineSafetyManager> manager = create(PipelineSafetyLimits{
      .max_queue_depth = max_queue_depth_for_ram_gb(runtime::detected_profile().ram_gb)});
  return manager;
}

std::shared_ptr<PipelineSafetyManager> PipelineSafetyManager::create(
    PipelineSafetyLimits limits, std::shared_ptr<concurrency::Clock> clock) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PipelineSafetyManager>(
      new PipelineSafetyManager(limits, std::move(clock)));
}

PipelineSafetyManager::PipelineSafetyManager(PipelineSafetyLimits limits,
                                             std::shared_ptr<concurrency::Clock> clock)
    : clock_(std::move(clock)), max_queue_depth_(limits.max_queue_depth) {
  // Left at its default, the window would start at the clock's epoch and the first rates would be
  // averaged over all the time since.
  stats_.rate_window_start = clock_->now();
}

bool PipelineSafetyManager::should_throttle() const {
  {
    // One active source is enough to throttle, even with an empty queue. Otherwise the limit
    // itself already throttles: with a limit of 12, depth 12 answers true.
    std::shared_lock lock(backpressure_mu_);
    if (backpressure_.backpressure_active) return true;
  }
  return queue_depth() >= max_queue_depth_;
}

void PipelineSafetyManager::notify_frame_enqueued(std::uint64_t frame_bytes) {
  reserve_queue_slot();
  record_frame_enqueued(frame_bytes);
}

void PipelineSafetyManager::reserve_queue_slot() { queue_depth_.fetch_add(1, std::memory_order_acq_rel); }

void PipelineSafetyManager::cancel_queue_slot() {
  // A failed exchange reloads depth, so the zero test is repeated on the fresh value. A plain
  // subtraction at 0 would wrap to the largest count and make should_throttle answer true.
  std::uint64_t depth = queue_depth_.load(std::memory_order_acquire);
  while (depth != 0 && !queue_depth_.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) {
  }
}

// Leaves the depth alone and expects reserve_queue_slot to have run, so that the peak includes
// this frame.
void PipelineSafetyManager::record_frame_enqueued(std::uint64_t frame_bytes) {
  {
    std::unique_lock lock(stats_mu_);
    saturating_add(stats_.window_enqueued, 1);
    saturating_add(stats_.buffered_bytes, frame_bytes);
    const std::uint64_t depth = queue_depth();
    if (depth > stats_.peak_queue_depth) stats_.peak_queue_depth = depth;
    rate_window_step_locked();
  }
  runtime::set_frame_queue_depth(static_cast<std::size_t>(queue_depth()));
}

void PipelineSafetyManager::notify_frame_dequeued(std::uint64_t frame_bytes) {
  // Never below 0, even when dequeues race each other.
  std::uint64_t depth = queue_depth_.load(std::memory_order_acquire);
  while (depth != 0 &&
         !queue_depth_.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) {
  }
  {
    std::unique_lock lock(stats_mu_);
    saturating_add(stats_.window_dequeued, 1);
    stats_.buffered_bytes =
        stats_.buffered_bytes > frame_bytes ? stats_.buffered_bytes - frame_bytes : 0;
    rate_window_step_locked();
  }
  runtime::set_frame_queue_depth(static_cast<std::size_t>(queue_depth()));
}

void PipelineSafetyManager::notify_consumer_wait(std::string_view stage) {
  {
    std::unique_lock lock(stats_mu_);
    saturating_add(stats_.consumer_waits, 1);
    // Only the first wait of a stretch sets the start; later waits must not move it, or the
    // blocked time would come out too short.
    if (!stats_.consumer_blocked) {
      stats_.consumer_blocked = true;
      stats_.consumer_blocked_since = clock_->now();
    }
  }
  mark_backpressure(stage);
}

void PipelineSafetyManager::notify_consumer_latency(std::uint64_t latency_ms) {
  std::unique_lock lock(stats_mu_);
  stats_.last_consumer_latency_ms = latency_ms;
}

void PipelineSafetyManager::notify_drop() {
  {
    std::unique_lock lock(stats_mu_);
    saturating_add(stats_.dropped_frames, 1);
  }
  runtime::increment_backpressure_events("dropped_frame");
}

void PipelineSafetyManager::mark_backpressure(std::string_view stage) {
  std::unique_lock lock(backpressure_mu_);
  backpressure_.backpressure_sources.emplace(stage);
  // active_since dates from the first source; further sources join without restarting it.
  if (!backpressure_.backpressure_active) {
    backpressure_.backpressure_active = true;
    backpressure_.active_since = clock_->now();
  }
  runtime::increment_backpressure_events(stage);
}

void PipelineSafetyManager::deactivate_backpressure(std::string_view stage) {
  {
    // This lock must be gone before the next one is taken: unblock_step_locked locks
    // backpressure_mu_ itself, and a shared_mutex cannot be locked twice by one thread.
    std::unique_lock lock(stats_mu_);
    unblock_step_locked();
  }
  std::unique_lock lock(backpressure_mu_);
  remove_source_locked(stage);
  ZARVO_INFO(kLogTarget, "Backpressure deactivated for source: {}", stage);
}

void PipelineSafetyManager::mark_consumer_unblocked() {
  std::unique_lock lock(stats_mu_);
  unblock_step_locked();
}

void PipelineSafetyManager::notify_ffmpeg_status(std::string_view status) {
  std::unique_lock lock(stats_mu_);
  stats_.ffmpeg_status.assign(status);
}

PipelineSafetyStats PipelineSafetyManager::stats() const {
  std::shared_lock lock(stats_mu_);
  return stats_;
}

BackpressureState PipelineSafetyManager::backpressure() const {
  std::shared_lock lock(backpressure_mu_);
  return backpressure_;
}

void PipelineSafetyManager::rate_window_step_locked() {
  const auto now = clock_->now();
  const double elapsed = std::chrono::duration<double>(now - stats_.rate_window_start).count();
  // Shorter windows keep collecting, and the division uses the real length: 45 frames in 1.5 s
  // give 30 per second. No timer runs, so the last rates stand until the next enqueue or dequeue.
  if (elapsed < 1.0) return;
  stats_.enqueue_rate = static_cast<double>(stats_.window_enqueued) / elapsed;
  stats_.dequeue_rate = static_cast<double>(stats_.window_dequeued) / elapsed;
  stats_.window_enqueued = 0;
  stats_.window_dequeued = 0;
  stats_.rate_window_start = now;
}

void PipelineSafetyManager::unblock_step_locked() {
  if (!stats_.consumer_blocked) return;
  if (stats_.consumer_blocked_since) {
    saturating_add(stats_.total_blocked_ms, whole_ms(clock_->now() - *stats_.consumer_blocked_since));
    stats_.consumer_blocked_since.reset();
  }
  stats_.consumer_blocked = false;
  std::unique_lock lock(backpressure_mu_);
  // Only this source goes; one marked under another name stays until deactivate_backpressure names
  // it.
  remove_source_locked("channel_capacity");
}

void PipelineSafetyManager::remove_source_locked(std::string_view stage) {
  if (auto it = backpressure_.backpressure_sources.find(stage);
      it != backpressure_.backpressure_sources.end()) {
    backpressure_.backpressure_sources.erase(it);
  }
  // With two sources, removing one leaves back-pressure active and its start time unchanged.
  if (backpressure_.backpressure_sources.empty()) {
    backpressure_.backpressure_active = false;
    backpressure_.active_since.reset();
  }
}

}  // namespace zarvo::ingestion::visual
