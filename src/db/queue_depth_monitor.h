// Watches the writer queue's depth as requests are taken: the high
// watermark, and the count of consecutive takes at high depth that turns
// into "persistently high" and "sustained critical" events.
#pragma once

#include <cstdint>
#include <vector>

namespace zarvo::db {

inline constexpr std::uint64_t kHighQueueDepth = 384;
inline constexpr std::uint64_t kCriticalQueueDepth = 448;
inline constexpr std::uint32_t kPersistentlyHighTicks = 12;
inline constexpr std::uint32_t kSustainedCriticalTicks = 48;

enum class QueueDepthEventKind {
  kHighWatermark,      // info
  kPersistentlyHigh,   // warning
  kSustainedCritical,  // error
};

struct QueueDepthEvent {
  QueueDepthEventKind kind;
  std::uint64_t queue_depth;
  std::uint64_t high_watermark;
  std::uint32_t sustained_high_depth_ticks;  // as the event reports it
};

class QueueDepthMonitor {
 public:
  // `depth` is the number of requests still waiting behind the one just
  // taken. Returns the events this take produces, in logging order.
  std::vector<QueueDepthEvent> observe(std::uint64_t depth);

  std::uint64_t high_watermark() const { return high_watermark_; }
  std::uint32_t sustained_high_depth_ticks() const { return ticks_; }

 private:
  std::uint64_t high_watermark_ = 0;
  std::uint32_t ticks_ = 0;
};

}  // namespace zarvo::db
