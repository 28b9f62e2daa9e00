/*
 * Tests cancellation tokens: copies that share one flag, callbacks tied to a registration, child
 * tokens, and waits with a deadline. Cancelling is one-way and flows from parent to child, not
 * back. A callback runs at most once, and just while its registration is held, so tests keep the
 * registration in a named variable.
 */
#include "concurrency/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "concurrency/clock.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(CancelTokenTest, CopiesShareOneFlag) {
  CancelToken token;
  CancelToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(token, copy);
}

TEST(CancelTokenTest, CallbacksRunOnceAndImmediatelyWhenAlreadyCancelled) {
  CancelToken token;
  int before = 0;
  int after = 0;
  CancelRegistration r1 = token.on_cancel([&] { ++before; });
  token.cancel();
  // The second cancel must be a no-op; running the callback again would make the count 2.
  token.cancel();
  EXPECT_EQ(before, 1);
  // Registering on a cancelled token runs the callback during the call itself, so no late caller
  // misses the event.
  CancelRegistration r2 = token.on_cancel([&] { ++after; });
  EXPECT_EQ(after, 1);
}

TEST(CancelTokenTest, DroppedRegistrationDoesNotRun) {
  CancelToken token;
  int runs = 0;
  {
    CancelRegistration r = token.on_cancel([&] { ++runs; });
  }
  // The two callbacks add 1 and 10, so a wrong total tells which one ran: the one whose scope
  // ended or the one that was reset.
  CancelRegistration kept = token.on_cancel([&] { runs += 10; });
  kept.reset();
  token.cancel();
  EXPECT_EQ(runs, 0);
}

TEST(CancelTokenTest, CallbackMayDropItsOwnRegistration) {
  CancelToken token;
  CancelRegistration registration;
  bool ran = false;
  registration = token.on_cancel([&] {
    ran = true;
    // The callback drops the registration that owns it while cancel is still running it. That must
    // neither deadlock nor wait for itself.
    registration.reset();
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancelTokenTest, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = parent.child();

  // Cancelling one child must leave the parent, and through it the other children, untouched.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made from a cancelled parent starts out cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelTokenTest, DroppedChildLeavesParentUsable) {
  CancelToken parent;
  // These children die at once, and the later cancel must cope with their being gone.
  for (int i = 0; i < 100; ++i) (void)parent.child();
  parent.cancel();
  EXPECT_TRUE(parent.is_cancelled());
}

TEST(CancelTokenTest, WaitEndsOnCancelOrDeadline) {
  ManualClock clock;
  CancelToken token;
  std::atomic<int> timed_out{-1};
  std::thread timed([&] { timed_out = token.wait_until(Deadline::after(clock, 1s)) ? 0 : 1; });
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  timed.join();
  EXPECT_EQ(timed_out.load(), 1);

  std::thread waiter([&] { token.wait(); });
  token.cancel();
  waiter.join();
  // The deadline has already passed here, yet the result is true because cancellation takes
  // precedence over the timeout.
  EXPECT_TRUE(token.wait_until(Deadline::after(clock, 0s)));
}

}  // namespace
}  // namespace zarvo::concurrency
