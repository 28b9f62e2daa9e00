/*
 * Tests a counting semaphore that serves requests strictly in order of arrival, including requests
 * for several permits at once. Free permits go to the head of the queue even when they cover just
 * part of its request, and a head that gives up must pass them on. Permits return when their
 * SemaphorePermit is released or destroyed, unless it was forgotten. Since order is the point,
 * tests poll waiter_count before starting the next thread, so that the queue is known and not left
 * to the scheduler.
 */
#include "concurrency/fair_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "test_util.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::wait_until_true;

// Records the order in which threads got their permits.
class ArrivalLog {
 public:
  void add(int id) {
    std::lock_guard<std::mutex> guard(mu_);
    order_.push_back(id);
  }
  std::vector<int> order() const {
    std::lock_guard<std::mutex> guard(mu_);
    return order_;
  }
  // Takes the lock through order(). Calling either one with mu_ held would deadlock, as the mutex
  // is not recursive.
  std::size_t size() const { return order().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<int> order_;
};

TEST(FairSemaphoreTest, ServesWaitersInArrivalOrder) {
  // Starting with no permits makes all six threads queue up.
  FairSemaphore sem(0);
  ArrivalLog log;
  std::vector<std::thread> threads;
  for (int id = 0; id < 6; ++id) {
    threads.emplace_back([&, id] {
      auto permit = sem.acquire(1);
      ASSERT_TRUE(permit.has_value());
      log.add(id);
    });  // the permit goes back at once and passes down the queue
    // Thread id must be in the queue before the next one starts, which makes the arrival order
    // equal to the id order.
    wait_until_true([&] { return sem.waiter_count() == static_cast<std::size_t>(id + 1); });
  }
  // One permit serves the whole queue: each thread logs its id while holding it, and the end of
  // its scope hands it to the next. Logging before the release is what makes the log order
  // reliable.
  sem.add_permits(1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available_permits(), 1u);
}

// Two permits exist and the holder has one. The big request takes the free one as part of its 2
// and waits for the other, so the small request behind it finds nothing although it would have
// fitted.
TEST(FairSemaphoreTest, LargeRequestAtHeadHoldsUpLaterSmallOnes) {
  FairSemaphore sem(2);
  auto holder = sem.acquire(1);
  ASSERT_TRUE(holder.has_value());
  ArrivalLog log;

  std::thread big([&] {
    auto permit = sem.acquire(2);
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(permit->count(), 2u);
    log.add(2);
  });
  wait_until_true([&] { return sem.waiter_count() == 1; });
  std::thread small([&] {
    auto permit = sem.acquire(1);
    ASSERT_TRUE(permit.has_value());
    log.add(1);
  });
  wait_until_true([&] { return sem.waiter_count() == 2; });

  // One permit is free, but it belongs to the head request now.
  EXPECT_EQ(sem.available_permits(), 0u);
  // try_acquire must not jump the queue either, so it reports kBusy.
  EXPECT_EQ(sem.try_acquire(1).error().kind(), ErrorKind::kBusy);
  EXPECT_EQ(log.size(), 0u);

  // The holder's permit completes the big request. Its 2 permits come back when it ends, and only
  // then is the small one served, giving the log 2, 1.
  holder->release();
  big.join();
  small.join();
  EXPECT_EQ(log.order(), (std::vector<int>{2, 1}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(FairSemaphoreTest, PermitRaiiMoveAndForget) {
  FairSemaphore sem(3);
  {
    auto a = sem.acquire(2);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(sem.available_permits(), 1u);
    SemaphorePermit moved = std::move(*a);
    // A moved-from permit holds 0, so the two objects together give back 2 permits and not 4.
    EXPECT_EQ(a->count(), 0u);
    EXPECT_EQ(moved.count(), 2u);
  }
  EXPECT_EQ(sem.available_permits(), 3u);
  {
    auto b = sem.acquire(1);
    ASSERT_TRUE(b.has_value());
    // Forgetting removes the permit from circulation: the total falls from 3 to 2, and adding 5
    // makes 7.
    b->forget();
  }
  EXPECT_EQ(sem.available_permits(), 2u);
  sem.add_permits(5);
  EXPECT_EQ(sem.available_permits(), 7u);
  // Asking for zero permits succeeds with an empty permit.
  auto none = sem.acquire(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->count(), 0u);
}

// A waiter for 2 permits that gets one of them, then gives up, must pass that
// one on to the waiter behind it.
class AbandonedAcquireTest : public ::testing::Test {
 protected:
  // Must be called once the big request is queued, since it waits for a count of exactly 2 and the
  // small request has to stand second.
  void start_small_waiter() {
    small_ = std::thread([this] {
      auto permit = sem_.acquire(1);
      ASSERT_TRUE(permit.has_value());
      small_got_ = true;
      permit->forget();  // keep it out so the count below is exact
    });
    wait_until_true([&] { return sem_.waiter_count() == 2; });
  }
  void expect_partial_permit_passed_on() {
    small_.join();
    EXPECT_TRUE(small_got_.load());
    EXPECT_EQ(sem_.waiter_count(), 0u);
    // Of the two permits, the small waiter forgot one, so the holder's is the only one that can be
    // free afterwards.
    holder_.reset();
    EXPECT_EQ(sem_.available_permits(), 1u);  // holder's permit back; small's forgotten
  }

  FairSemaphore sem_{2};
  // Initialised after sem_ because members are set up in declaration order. Taking one of the two
  // permits here leaves a single free one for the big request to collect. The reverse order of
  // destruction also returns the permit while the semaphore still exists.
  std::optional<SemaphorePermit> holder_{std::move(*sem_.acquire(1))};
  std::thread small_;
  std::atomic<bool> small_got_{false};
};

TEST_F(AbandonedAcquireTest, TimedOutRequestGivesBackPartialPermits) {
  ManualClock clock;
  std::atomic<int> kind{-1};
  std::thread big([&] {
    auto permit = sem_.acquire_until(2, Deadline::after(clock, 60s));
    kind = permit ? 100 : static_cast<int>(permit.error().kind());
  });
  wait_until_true([&] { return sem_.waiter_count() == 1; });
  start_small_waiter();
  clock.wait_for_sleepers(1);
  // The free permit is set aside for the big request, so the small one is still waiting although
  // one permit would do.
  EXPECT_FALSE(small_got_.load());
  clock.advance(60s);
  big.join();
  EXPECT_EQ(kind.load(), static_cast<int>(ErrorKind::kTimeout));
  expect_partial_permit_passed_on();
}

TEST_F(AbandonedAcquireTest, CancelledRequestGivesBackPartialPermits) {
  CancelToken cancel;
  std::atomic<int> kind{-1};
  std::thread big([&] {
    // The same scenario as with the timeout, but the wait is ended by a token and must report
    // kCancelled.
    auto permit = sem_.acquire(2, cancel);
    kind = permit ? 100 : static_cast<int>(permit.error().kind());
  });
  wait_until_true([&] { return sem_.waiter_count() == 1; });
  start_small_waiter();
  cancel.cancel();
  big.join();
  EXPECT_EQ(kind.load(), static_cast<int>(ErrorKind::kCancelled));
  expect_partial_permit_passed_on();
}

TEST(FairSemaphoreTest, AlreadyCancelledTokenFailsAWaitingAcquire) {
  FairSemaphore sem(0);
  CancelToken cancel;
  cancel.cancel();
  auto permit = sem.acquire(1, cancel);
  ASSERT_FALSE(permit.has_value());
  EXPECT_EQ(permit.error().kind(), ErrorKind::kCancelled);
  // The failed request must not stay in the queue, where it would swallow permits added later.
  EXPECT_EQ(sem.waiter_count(), 0u);
}

TEST(FairSemaphoreTest, PermitHandedOverBeforeTheDeadlineIsSeenIsKept) {
  ManualClock clock;
  FairSemaphore sem(1);
  auto holder = sem.acquire(1);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto permit = sem.acquire_until(1, Deadline::after(clock, 60s));
    granted = permit.has_value();
  });
  clock.wait_for_sleepers(1);
  // The permit is handed over before the time moves. When the waiter wakes it may find both a
  // grant and an expired deadline, and the grant must win, or the permit would be lost.
  holder->release();
  clock.advance(60s);
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(FairSemaphoreTest, CloseFailsWaitersAndLaterAcquires) {
  FairSemaphore sem(1);
  auto held = sem.acquire(1);
  std::atomic<int> kind{-1};
  std::thread waiter([&] {
    auto permit = sem.acquire(1);
    kind = permit ? 100 : static_cast<int>(permit.error().kind());
  });
  wait_until_true([&] { return sem.waiter_count() == 1; });
  // Closing ends the waiting request and refuses later ones with kUnavailable, even try_acquire,
  // which would otherwise say kBusy.
  sem.close();
  waiter.join();
  EXPECT_EQ(kind.load(), static_cast<int>(ErrorKind::kUnavailable));
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(sem.acquire(1).error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(sem.try_acquire(1).error().kind(), ErrorKind::kUnavailable);
  held->release();  // permits held across close still come back
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(FairSemaphoreTest, ContendedPermitsNeverExceedTheBudget) {
  constexpr int kPermits = 3;
  FairSemaphore sem(kPermits);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Requests alternate between 1 and 2 permits: thread 0 asks for 1, 2, 1, and thread 1 for
        // 2, 1, 2. The mix makes partly filled requests common.
        const std::size_t n = 1 + (t + i) % 2;
        auto permit = sem.acquire(n);
        ASSERT_TRUE(permit.has_value());
        // fetch_add returns the old value, so n is added again to get the number in use including
        // this thread.
        const int now = inside.fetch_add(static_cast<int>(n)) + static_cast<int>(n);
        int seen = most.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the loop
        // stops as soon as another thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Subtracted before the permit goes back at the end of the iteration. The other way round,
        // a new holder could be counted on top of this one and show more than 3.
        inside.fetch_sub(static_cast<int>(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(sem.available_permits(), static_cast<std::size_t>(kPermits));
}

}  // namespace
}  // namespace zarvo::concurrency
