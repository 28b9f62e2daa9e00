/*
 * Tests a channel that carries a single value from one sender to one receiver. The receiver must
 * tell three states apart: nothing sent yet, value ready, and closed because the value was taken
 * or the sender left. If the receiver is gone, the sender gets its value back. Waits can end by
 * deadline or by token without using up the channel.
 */
#include "concurrency/one_shot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, DeliversTheValueAcrossThreads) {
  auto [tx, rx] = OneShot<std::string>::make();
  // The sender is moved into the thread, and the lambda is mutable because a captured object would
  // otherwise be const.
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("done").has_value()); });
  EXPECT_EQ(rx.recv().value(), "done");
  sender.join();
  // The value can be received once; asking again reports kClosed instead of blocking.
  EXPECT_EQ(rx.recv().error(), ChannelError::kClosed);  // taken already
}

TEST(OneShotTest, SenderDroppedUnsentClosesTheReceiver) {
  auto [tx, rx] = OneShot<int>::make();
  std::atomic<int> error{-1};
  std::thread receiver([&rx = rx, &error] {
    auto got = rx.recv();
    error = got ? 100 : static_cast<int>(got.error());
  });
  { auto drop = std::move(tx); }
  receiver.join();
  EXPECT_EQ(error.load(), static_cast<int>(ChannelError::kClosed));
}

TEST(OneShotTest, ReceiverDroppedMakesSendHandTheValueBack) {
  auto [tx, rx] = OneShot<std::unique_ptr<int>>::make();
  // The sender can see that the receiver has gone before it spends work on a value.
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto result = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, ChannelError::kClosed);
  EXPECT_EQ(*result.error().value, 42);
}

TEST(OneShotTest, TimedOutReceiveCanBeRetried) {
  ManualClock clock;
  auto [tx, rx] = OneShot<int>::make();
  // kEmpty means a value may still come, in contrast to kClosed.
  EXPECT_EQ(rx.try_recv().error(), ChannelError::kEmpty);
  std::atomic<int> error{-1};
  std::thread receiver([&rx = rx, &clock, &error] {
    auto got = rx.recv_until(Deadline::after(clock, 2s));
    error = got ? 100 : static_cast<int>(got.error());
  });
  // The receiver sets its deadline inside the thread, so it must be asleep before the clock moves
  // by the full 2s.
  clock.wait_for_sleepers(1);
  clock.advance(2s);
  receiver.join();
  EXPECT_EQ(error.load(), static_cast<int>(ChannelError::kTimeout));
  // The timeout left the channel open, so a later send still reaches the same receiver.
  ASSERT_TRUE(tx.send(9).has_value());
  EXPECT_EQ(rx.try_recv().value(), 9);
}

TEST(OneShotTest, CancelEndsTheWait) {
  auto [tx, rx] = OneShot<int>::make();
  CancelToken cancel;
  cancel.cancel();
  // With no value present, the cancelled token ends the wait at once despite the endless deadline.
  EXPECT_EQ(rx.recv_until(Deadline::never(), &cancel).error(), ChannelError::kCancelled);
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(rx.recv_until(Deadline::never(), &cancel).value(), 1);  // a value beats the token
}

}  // namespace
}  // namespace zarvo::concurrency
