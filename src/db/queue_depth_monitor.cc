/*
 * Turns each reported depth into events by tracking the highest depth seen and the length of the
 * current run of high readings, which a reading below 384 ends.
 */
#include "db/queue_depth_monitor.h"

#include <limits>

namespace zarvo::db {

std::vector<QueueDepthEvent> QueueDepthMonitor::observe(std::uint64_t depth) {
  std::vector<QueueDepthEvent> events;
  if (depth > high_watermark_) {
    high_watermark_ = depth;
    events.push_back({QueueDepthEventKind::kHighWatermark, depth, high_watermark_, ticks_});
  }
  if (depth < kHighQueueDepth) {
    ticks_ = 0;
    return events;
  }
  if (ticks_ < std::numeric_limits<std::uint32_t>::max()) ++ticks_;
  // Equality fires this once per run: after re-arming to 12, the next high take counts 13.
  if (ticks_ == kPersistentlyHighTicks) {
    events.push_back({QueueDepthEventKind::kPersistentlyHigh, depth, high_watermark_, ticks_});
  } else if (ticks_ >= kSustainedCriticalTicks && depth >= kCriticalQueueDepth) {
    events.push_back({QueueDepthEventKind::kSustainedCritical, depth, high_watermark_, ticks_});
    // Re-arms the critical event to fire again after another 36 takes.
    ticks_ = kPersistentlyHighTicks;
  }
  return events;
}

}  // namespace zarvo::db
