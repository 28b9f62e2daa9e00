/*
 * Checks ModelLock, a lock whose copies share a single permit, by holding the permit in one guard
 * and queueing other threads behind it. The bounded waits run on a ManualClock, so a sixty-second
 * limit passes without real waiting. Both sides must be in step: a test first confirms that the
 * waiter is queued or asleep, then advances the clock or releases the guard.
 */
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/model_lock.h"
#include "concurrency/clock.h"
#include "support/eventually.h"

namespace zarvo::ai {
namespace {

// Blocks until `lock` has `n` queued waiters, so arrival order is fixed.
void wait_for_waiters(const ModelLock& lock, std::size_t n) {
  ASSERT_TRUE(zarvo::testing::eventually([&] { return lock.waiter_count() >= n; }));
}

TEST(ModelLockTest, CopiesShareOnePermitAndWaitersAreServedInArrivalOrder) {
  ModelLock lock;
  ModelLock copy = lock;
  ModelLockGuard held = lock.acquire();
  EXPECT_FALSE(copy.is_free());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ModelLockGuard guard = (i % 2 == 0 ? copy : lock).acquire();
      std::lock_guard l(mu);
      order.push_back(i);
    });
    // The next thread starts only after this one is queued, which fixes the arrival order as 0, 1,
    // 2.
    wait_for_waiters(lock, static_cast<std::size_t>(i) + 1);
  }
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());  // nobody got past the held permit
  }
  held.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(lock.is_free());
}

TEST(ModelLockTest, BoundedWaitTimesOutWithTheFixedMessageAndLeaksNothing) {
  concurrency::ManualClock clock;
  ModelLock lock;
  std::optional<ModelLockGuard> held(lock.acquire());

  Result<ModelLockGuard> waited;
  std::thread waiter([&] { waited = lock.acquire_within(kModelLockWait, clock); });
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(59));
  // 59 of the 60 seconds have passed, so the waiter must still be queued; the next second reaches
  // the limit.
  EXPECT_EQ(lock.waiter_count(), 1u);
  clock.advance(std::chrono::seconds(1));
  waiter.join();

  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(),
            "Timeout waiting for embedding model lock (60s) - possible deadlock");
  EXPECT_TRUE(waited.error().is(ErrorKind::kTimeout));
  EXPECT_EQ(lock.waiter_count(), 0u);

  held.reset();
  auto next = lock.acquire_within(kModelLockWait, clock);
  EXPECT_TRUE(next.has_value());
}

TEST(ModelLockTest, BoundedWaitGetsAPermitReleasedInTime) {
  concurrency::ManualClock clock;
  ModelLock lock;
  std::optional<ModelLockGuard> held(lock.acquire());
  Result<ModelLockGuard> waited;
  std::thread waiter([&] { waited = lock.acquire_within(kModelLockWait, clock); });
  clock.wait_for_sleepers(1);
  held.reset();
  waiter.join();
  EXPECT_TRUE(waited.has_value());
  // The permit now lives in the guard inside `waited`, so the lock stays taken while that result
  // exists.
  EXPECT_FALSE(lock.is_free());
}

}  // namespace
}  // namespace zarvo::ai
