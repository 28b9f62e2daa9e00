/*
 * Tests a notifier built on tickets: a waiter takes a ticket, checks its state, and then waits for
 * a notification later than that ticket. Taking the ticket first closes the gap in which a wake-up
 * could be lost. A wait returns true when notified and false at its deadline.
 */
#include "concurrency/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(NotifierTest, NotifyAfterTheTicketIsNeverMissed) {
  Notifier notifier;
  const Notifier::Ticket ticket = notifier.ticket();
  notifier.notify();  // before the wait starts
  EXPECT_TRUE(notifier.wait_until(ticket, Deadline::never()));
  EXPECT_NE(notifier.ticket(), ticket);
}

TEST(NotifierTest, WakesEveryWaiter) {
  Notifier notifier;
  // One ticket is taken before either thread starts, so notify counts for both even if it runs
  // before they wait.
  const Notifier::Ticket ticket = notifier.ticket();
  std::atomic<int> woke{0};
  std::thread a([&] {
    notifier.wait(ticket);
    woke.fetch_add(1);
  });
  std::thread b([&] {
    notifier.wait(ticket);
    woke.fetch_add(1);
  });
  notifier.notify();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
}

// The loop shape of a flush task: wake on new work, on the interval, or on
// shutdown, whichever comes first.
TEST(NotifierTest, DeadlineAndCancellationAreSourcesToo) {
  ManualClock clock;
  Notifier notifier;
  CancelToken shutdown;
  // The link must stay in scope, because it is what turns a cancellation into a notification.
  CancelRegistration link = notifier.notify_on_cancel(shutdown);

  std::atomic<int> outcome{-1};
  std::thread waiter([&] {
    outcome = notifier.wait_until(notifier.ticket(), Deadline::after(clock, 500ms)) ? 1 : 0;
  });
  clock.wait_for_sleepers(1);
  clock.advance(500ms);
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);

  // Taken before the cancelling thread exists, so an early cancel is not missed. The clock stands
  // still from here on, which leaves cancellation as the one thing that can end the wait.
  const Notifier::Ticket ticket = notifier.ticket();
  std::thread shut([&] { shutdown.cancel(); });
  EXPECT_TRUE(notifier.wait_until(ticket, Deadline::after(clock, 500ms)));
  shut.join();
  EXPECT_TRUE(shutdown.is_cancelled());
}

}  // namespace
}  // namespace zarvo::concurrency
