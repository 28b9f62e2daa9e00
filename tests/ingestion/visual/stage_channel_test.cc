/*
 * Checks how a send into a bounded channel behaves under backpressure, and how a stage's receiver
 * settles the queue accounting when it ends. The sends and the receiver share one safety manager,
 * whose depth, byte and drop counters are the evidence in these tests. A send counts its record
 * in, a consumer counts it out, and reaching the depth limit turns on the throttle advice. Some
 * tests measure real time; the one with a lost receiver uses a manual clock.
 */
#include "ingestion/visual/stage_channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "concurrency/bounded_channel.h"
#include "concurrency/clock.h"
#include "support/eventually.h"

namespace zarvo::ingestion::visual {
namespace {

using Channel = concurrency::BoundedChannel<std::string>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The default depth of 40 is above what these tests queue, so throttling starts only where a test
// passes a lower limit.
std::shared_ptr<PipelineSafetyManager> make_safety(std::uint64_t depth = 40) {
  return PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = depth});
}

long long elapsed_ms(steady_clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count();
}

TEST(BackpressureSend, RoomAndNoAdviceEnqueuesAtOnce) {
  auto safety = make_safety();
  auto [tx, rx] = Channel::make(2);
  EXPECT_TRUE(send_with_backpressure_blocking<std::string>(tx, "a", "vision_input", 7, *safety));
  EXPECT_EQ(safety->queue_depth(), 1u);
  EXPECT_EQ(safety->stats().buffered_bytes, 7u);
  EXPECT_EQ(safety->stats().dropped_frames, 0u);
}

// Real 250 ms waits: the bounds are generous on the upper side.
TEST(BackpressureSend, FullChannelTimesOutAfterTheLimitPlusThrottle) {
  // Lower bounds sit slightly under the expected waits: 245 for the 250 ms limit, and 25 more,
  // 270, when the throttle pause comes first.
  struct Case {
    bool throttled;
    long long at_least_ms;
  };
  for (const Case c : {Case{false, 245}, Case{true, 270}}) {
    auto safety = make_safety(c.throttled ? 1 : 40);
    auto [tx, rx] = Channel::make(1);
    // Put in directly, past the safety manager, so it fills the single slot without raising the
    // counted depth. It is also the one record left at the end.
    ASSERT_TRUE(tx.try_send("filler").has_value());
    if (c.throttled) safety->notify_frame_enqueued(0);  // depth 1 == limit
    const auto start = steady_clock::now();
    EXPECT_FALSE(send_with_backpressure_blocking<std::string>(tx, "b", "vision_input", 3, *safety));
    const long long took = elapsed_ms(start);
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, 5000);
    const auto stats = safety->stats();
    EXPECT_EQ(stats.consumer_waits, 1u);
    EXPECT_EQ(stats.dropped_frames, 1u);
    EXPECT_GE(stats.last_consumer_latency_ms, 245u);
    EXPECT_EQ(rx.size(), 1u);
    // The send's own deactivation cleared its source again.
    EXPECT_FALSE(safety->backpressure().backpressure_active);
  }
}

TEST(BackpressureSend, GoneReceiverDropsWithoutWaiting) {
  auto safety = make_safety();
  // The channel is empty, so a refused send can only come from the lost receiver and not from a
  // full queue.
  auto [tx, rx] = Channel::make(1);
  { auto gone = std::move(rx); }
  // Nobody advances this clock, so a send that waited for the time limit
  // (or paused to throttle) would not return; a real clock could not tell
  // such a wait from a slow machine.
  concurrency::ManualClock clock;
  // Polled while the sender runs, hence atomic. `sent` is a plain bool because it is read only
  // after the join.
  std::atomic<bool> returned{false};
  bool sent = true;
  std::thread sender([&] {
    sent = send_with_backpressure_blocking<std::string>(tx, "c", "face_input", 3, *safety, clock);
    returned = true;
  });
  const bool without_waiting = zarvo::testing::eventually([&] { return returned.load(); });
  // Lets a waiting send go, so that the test fails instead of hanging.
  if (!without_waiting) clock.advance(kThrottlePause + kEnqueueTimeLimit);
  sender.join();
  EXPECT_TRUE(without_waiting) << "the send waited on the clock";
  EXPECT_FALSE(sent);
  EXPECT_EQ(safety->stats().dropped_frames, 1u);
  EXPECT_EQ(safety->stats().consumer_waits, 0u);
}

TEST(BackpressureSend, ThrottleAdviceWithRoomEnqueuesAfterThePause) {
  auto safety = make_safety(1);
  safety->notify_frame_enqueued(0);
  auto [tx, rx] = Channel::make(2);
  const auto start = steady_clock::now();
  EXPECT_TRUE(send_with_backpressure_blocking<std::string>(tx, "d", "vision_input", 1, *safety));
  EXPECT_GE(elapsed_ms(start), 24);
  EXPECT_EQ(rx.size(), 1u);
}

TEST(StageReceiver, StoppedStageCountsQueuedRecordsOut) {
  // With a limit of 2, the third send meets a depth of 2 and is throttled, yet still gets in
  // because the channel holds 4.
  auto safety = make_safety(2);
  auto [tx, rx] = Channel::make(4);
  {
    // The size function must report the same bytes that the sends counted in, or the byte total
    // would not return to zero.
    StageReceiver<std::string> stage(std::move(rx), safety,
                                     [](const std::string& s) { return std::uint64_t{s.size()}; });
    for (const char* s : {"one", "two", "three"}) {
      ASSERT_TRUE(send_with_backpressure_blocking<std::string>(tx, s, "vision_input", std::string(s).size(), *safety));
    }
    EXPECT_EQ(safety->queue_depth(), 3u);
    EXPECT_TRUE(safety->should_throttle());
    auto first = stage.channel().recv();
    ASSERT_TRUE(first.has_value());
    // This record's 3 bytes are counted out by hand. The remaining 3 + 5 bytes are left to the end
    // of the stage's scope.
    safety->notify_frame_dequeued(first->size());
  }
  EXPECT_EQ(safety->queue_depth(), 0u);
  EXPECT_EQ(safety->stats().buffered_bytes, 0u);
  EXPECT_FALSE(safety->should_throttle());
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace zarvo::ingestion::visual
