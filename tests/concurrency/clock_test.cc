/*
 * Tests the manual clock, deadlines and timed condition waits that other concurrency tests build
 * on. The usual pattern starts a thread that sleeps on the clock, calls wait_for_sleepers until it
 * is really asleep, and then advances the time. Without that middle step the time could move
 * before the thread began to wait. A short real sleep covers the system clock as well.
 */
#include "concurrency/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, MovesOnlyWhenAdvancedAndNeverBackwards) {
  ManualClock clock;
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(250ms);
  EXPECT_EQ(clock.now(), start + 250ms);
  // Setting an earlier time is ignored, so the clock stays at 250ms past the start.
  clock.set(start);
  EXPECT_EQ(clock.now(), start + 250ms);
  clock.set(start + 1s);
  EXPECT_EQ(clock.now(), start + 1s);
}

TEST(ManualClockTest, AdvanceEndsTimedConditionWaitOnlyAtDeadline) {
  ManualClock clock;
  std::mutex mu;
  CondVar cv;
  std::atomic<int> result{-1};
  // Computed before the thread starts, so the deadline is fixed at 10s whenever the thread gets to
  // run.
  const Deadline deadline = Deadline::after(clock, 10s);
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = cv.wait_until(lock, deadline, [] { return false; }) ? 1 : 0;
  });
  clock.wait_for_sleepers(1);
  clock.advance(9s);  // not yet: the waiter goes back to sleep
  // At 9s the deadline is not reached, so the waiter must go on sleeping with its result still -1.
  // The last second brings the total to 10s and ends the wait with a false predicate.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClockTest, NotifyEndsTimedWaitBeforeDeadline) {
  ManualClock clock;
  std::mutex mu;
  CondVar cv;
  bool ready = false;
  bool satisfied = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    satisfied = cv.wait_until(lock, Deadline::after(clock, 1h), [&] { return ready; });
  });
  clock.wait_for_sleepers(1);
  {
    // Changing the flag under the mutex keeps the change from falling between the waiter's
    // predicate check and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> guard(mu);
    ready = true;
  }
  // The clock never moves in this test, so the one-hour deadline can't be what ends the wait.
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(satisfied);
}

TEST(ManualClockTest, SleepForReturnsAfterAdvance) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(30s);
    woke = true;
  });
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(woke.load());
  clock.advance(30s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(DeadlineTest, PastDeadlineDoesNotWait) {
  ManualClock clock;
  std::mutex mu;
  CondVar cv;
  std::unique_lock<std::mutex> lock(mu);
  // With the time already up, the wait returns the predicate's value without needing an advance;
  // otherwise this single thread would hang.
  EXPECT_FALSE(cv.wait_until(lock, Deadline::after(clock, 0s), [] { return false; }));
  EXPECT_FALSE(cv.wait_until(lock, Deadline::after(1ns), [] { return false; }));
}

TEST(DeadlineTest, HugeDurationSaturatesToNever) {
  ManualClock clock;
  // Adding the longest duration to the current time would overflow, so the deadline becomes never
  // instead.
  EXPECT_TRUE(Deadline::after(clock, Clock::Duration::max()).is_never());
  EXPECT_TRUE(Deadline::never().is_never());
  EXPECT_FALSE(Deadline::never().expired());
  const Deadline d = Deadline::after(clock, 5s);
  EXPECT_FALSE(d.expired());
  clock.advance(5s);
  // The deadline counts as expired at the exact instant, not only after it.
  EXPECT_TRUE(d.expired());
}

TEST(RealClockTest, ShortSleepReturns) {
  RealClock::instance().sleep_for(1ms);
  EXPECT_EQ(real_clock().get(), &RealClock::instance());
}

}  // namespace
}  // namespace zarvo::concurrency
