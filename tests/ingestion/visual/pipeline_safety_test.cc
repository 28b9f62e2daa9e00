/*
 * Checks the counters, throttling decisions and timing that PipelineSafetyManager keeps for the
 * pipeline. Tests send it the notifications a stage would send and read the outcome through
 * queue_depth(), should_throttle(), stats() and backpressure(). Fixture gives a test its own
 * manager and a clock moved by hand, so timing results are exact. The last test instead has
 * several threads ask for the shared global() instance at once.
 */
#include "ingestion/visual/pipeline_safety.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "concurrency/clock.h"

namespace zarvo::ingestion::visual {
namespace {

using std::chrono::milliseconds;

struct Fixture {
  // Must stay above safety: members are initialised in declaration order, and safety's initialiser
  // uses this clock.
  std::shared_ptr<concurrency::ManualClock> clock = std::make_shared<concurrency::ManualClock>();
  std::shared_ptr<PipelineSafetyManager> safety =
      PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 3}, clock);
};

TEST(PipelineSafety, MaxQueueDepthFollowsRam) {
  // The pairs sit on both sides of each step: 8 GB still gets 12 and 9 GB gets 20, with further
  // steps after 16 and 32. Zero falls in the lowest tier.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {
      {0, 12}, {8, 12}, {9, 20}, {16, 20}, {17, 30}, {32, 30}, {33, 40}, {512, 40}};
  for (const auto& [ram, depth] : table) EXPECT_EQ(max_queue_depth_for_ram_gb(ram), depth) << ram;
}

TEST(PipelineSafety, QueueDepthAndBytesNeverGoBelowZero) {
  Fixture f;
  f.safety->notify_frame_dequeued(100);
  EXPECT_EQ(f.safety->queue_depth(), 0u);
  f.safety->notify_frame_enqueued(10);
  // Takes out 50 bytes where 10 went in: the byte count must stop at zero, not wrap. The peak of 1
  // outlives the dequeue.
  f.safety->notify_frame_dequeued(50);
  EXPECT_EQ(f.safety->queue_depth(), 0u);
  EXPECT_EQ(f.safety->stats().buffered_bytes, 0u);
  EXPECT_EQ(f.safety->stats().peak_queue_depth, 1u);
}

TEST(PipelineSafety, ThrottlesAtTheDepthLimit) {
  Fixture f;
  f.safety->notify_frame_enqueued(1);
  f.safety->notify_frame_enqueued(1);
  EXPECT_FALSE(f.safety->should_throttle());
  // The limit of 3 is inclusive: two queued frames pass, the third throttles, and dropping back to
  // two releases it.
  f.safety->notify_frame_enqueued(1);
  EXPECT_TRUE(f.safety->should_throttle());
  f.safety->notify_frame_dequeued(1);
  EXPECT_FALSE(f.safety->should_throttle());
}

TEST(PipelineSafety, BackpressureSourcesComeAndGo) {
  Fixture f;
  base::ScopedLogCapture logs;
  f.safety->notify_consumer_wait("vision_input");
  EXPECT_TRUE(f.safety->should_throttle());
  EXPECT_TRUE(f.safety->backpressure().active_since.has_value());
  f.safety->notify_consumer_wait("face_input");
  // Sources are tracked by name, so removing one of two leaves throttling on. active_since is
  // cleared once the last source goes.
  f.safety->deactivate_backpressure("vision_input");
  EXPECT_TRUE(f.safety->should_throttle());
  // A stage that never timed out still logs and leaves the others alone.
  f.safety->deactivate_backpressure("persistence");
  EXPECT_TRUE(f.safety->backpressure().backpressure_sources.contains("face_input"));
  f.safety->deactivate_backpressure("face_input");
  EXPECT_FALSE(f.safety->should_throttle());
  const auto state = f.safety->backpressure();
  EXPECT_FALSE(state.backpressure_active);
  EXPECT_FALSE(state.active_since.has_value());
  EXPECT_TRUE(logs.sink().contains("Backpressure deactivated for source: persistence"));
  EXPECT_TRUE(logs.sink().contains("Backpressure deactivated for source: vision_input"));
  EXPECT_EQ(f.safety->stats().consumer_waits, 2u);
}

TEST(PipelineSafety, ConsumerProgressClearsChannelCapacityAndCountsBlockedTime) {
  Fixture f;
  f.safety->notify_consumer_wait("channel_capacity");
  f.clock->advance(milliseconds(40));
  // Consumer progress lifts the "channel_capacity" source without a deactivate call and adds the
  // 40 ms since the wait began to the blocked total.
  f.safety->mark_consumer_unblocked();
  EXPECT_FALSE(f.safety->should_throttle());
  const auto stats = f.safety->stats();
  EXPECT_EQ(stats.total_blocked_ms, 40u);
  EXPECT_FALSE(stats.consumer_blocked);
  EXPECT_FALSE(stats.consumer_blocked_since.has_value());
}

TEST(PipelineSafety, RatesChangeOnlyAfterAWholeSecond) {
  Fixture f;
  f.safety->notify_frame_enqueued(1);
  f.clock->advance(milliseconds(500));
  f.safety->notify_frame_enqueued(1);
  EXPECT_EQ(f.safety->stats().enqueue_rate, 0.0);
  EXPECT_EQ(f.safety->stats().window_enqueued, 2u);
  // The window is now 500 + 1500 ms long. The dequeue that closes it is counted in it, giving 1 /
  // 2 s = 0.5, and then the counters restart from the current time.
  f.clock->advance(milliseconds(1500));
  f.safety->notify_frame_dequeued(1);
  const auto stats = f.safety->stats();
  EXPECT_DOUBLE_EQ(stats.enqueue_rate, 1.0);  // 2 in 2 s
  EXPECT_DOUBLE_EQ(stats.dequeue_rate, 0.5);
  EXPECT_EQ(stats.window_enqueued, 0u);
  EXPECT_EQ(stats.rate_window_start, f.clock->now());
}

TEST(PipelineSafety, DropsLatencyAndStatus) {
  Fixture f;
  EXPECT_EQ(f.safety->stats().ffmpeg_status, "idle");
  f.safety->notify_ffmpeg_status("running");
  f.safety->notify_drop();
  f.safety->notify_consumer_latency(251);
  const auto stats = f.safety->stats();
  EXPECT_EQ(stats.ffmpeg_status, "running");
  EXPECT_EQ(stats.dropped_frames, 1u);
  EXPECT_EQ(stats.last_consumer_latency_ms, 251u);
}

TEST(PipelineSafety, ConcurrentFirstGlobalCallsShareOneManager) {
  std::vector<std::shared_ptr<PipelineSafetyManager>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot, so the vector needs no lock; the joins below must finish
    // before the slots are read.
    threads.emplace_back([&seen, i] { seen[i] = PipelineSafetyManager::global(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m.get(), seen.front().get());
}

}  // namespace
}  // namespace zarvo::ingestion::visual
