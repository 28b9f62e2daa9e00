/*
 * Exercises a bounded channel with several senders and one receiver, mostly with move-only values
 * so that ownership can be followed. A handle is dropped by moving it into a local of a tiny
 * block, and that is how the tests signal end of stream or a missing receiver. A failed send must
 * return the value with the reason, while a failed receive returns just the reason. Timed cases
 * run on a ManualClock, so a deadline passes when the test says so.
 */
#include "concurrency/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;
using Channel = BoundedChannel<std::unique_ptr<int>>;

std::unique_ptr<int> boxed(int v) { return std::make_unique<int>(v); }

TEST(BoundedChannelTest, EndsStreamOnlyWhenTheLastSenderGoes) {
  auto [tx, rx] = Channel::make(4);
  {
    Channel::Sender second = tx;
    ASSERT_TRUE(tx.send(boxed(1)).has_value());
    ASSERT_TRUE(second.send(boxed(2)).has_value());
    { auto drop = std::move(tx); }
    // Moving tx away ended one sender, but the copy still holds the stream open. Both buffered
    // values come out before the channel reports kEmpty.
    EXPECT_EQ(*rx.recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value() != nullptr, true);
    EXPECT_EQ(rx.try_recv().error(), ChannelError::kEmpty);  // `second` still alive
  }
  // The copy died with its scope, so an empty buffer now means kClosed for the blocking and the
  // non-blocking receive alike.
  EXPECT_EQ(rx.recv().error(), ChannelError::kClosed);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::kClosed);
}

TEST(BoundedChannelTest, BlockedReceiverSeesEndOfStream) {
  auto [tx, rx] = Channel::make(1);
  // -1 means no result yet and 100 an unexpected value, so neither can be mistaken for the
  // expected error.
  std::atomic<int> error{-1};
  std::thread receiver([&rx = rx, &error] {
    auto got = rx.recv();
    error = got ? 100 : static_cast<int>(got.error());
  });
  { auto drop = std::move(tx); }
  // The sender may go before or after the receiver starts to wait; both orders must end in
  // kClosed, and a missed wake-up would hang here.
  receiver.join();
  EXPECT_EQ(error.load(), static_cast<int>(ChannelError::kClosed));
}

TEST(BoundedChannelTest, SendAfterReceiverGoneHandsValueBack) {
  auto [tx, rx] = Channel::make(2);
  ASSERT_TRUE(tx.send(boxed(1)).has_value());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The parameter is taken by value as auto because send and try_send need not share one result
  // type.
  const auto expect_handed_back = [](auto result, int value) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, ChannelError::kClosed);
    ASSERT_NE(result.error().value, nullptr);
    EXPECT_EQ(*result.error().value, value);
  };
  expect_handed_back(tx.send(boxed(7)), 7);
  expect_handed_back(tx.try_send(boxed(8)), 8);
}

TEST(BoundedChannelTest, SenderBlockedOnFullChannelGetsValueBackWhenReceiverGoes) {
  auto [tx, rx] = Channel::make(1);
  ASSERT_TRUE(tx.send(boxed(1)).has_value());
  // One slot is filled by the first send, so a try_send is refused with kFull while the receiver
  // lives.
  EXPECT_EQ(tx.try_send(boxed(2)).error().reason, ChannelError::kFull);
  std::unique_ptr<int> returned;
  std::thread sender([&tx = tx, &returned] {
    auto result = tx.send(boxed(3));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, ChannelError::kClosed);
    // The thread writes this plain pointer and the test reads it after join, which orders the two
    // accesses.
    returned = std::move(result.error().value);
  });
  { auto drop = std::move(rx); }
  sender.join();
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(*returned, 3);
}

TEST(BoundedChannelTest, ReceiverCloseRefusesSendsButDrainsBuffer) {
  auto [tx, rx] = Channel::make(3);
  ASSERT_TRUE(tx.send(boxed(1)).has_value());
  ASSERT_TRUE(tx.send(boxed(2)).has_value());
  // Closing from the receiving side stops new values at once but keeps the two already buffered.
  // Reading on until kClosed therefore loses nothing.
  rx.close();
  EXPECT_EQ(tx.send(boxed(3)).error().reason, ChannelError::kClosed);
  EXPECT_EQ(*rx.recv().value(), 1);
  EXPECT_EQ(*rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().error(), ChannelError::kClosed);  // senders still alive
}

TEST(BoundedChannelTest, TimedReceiveAndSendEndAtTheManualDeadline) {
  ManualClock clock;
  auto [tx, rx] = Channel::make(1);
  std::atomic<int> recv_error{-1};
  std::thread receiver([&rx = rx, &clock, &recv_error] {
    auto got = rx.recv_until(Deadline::after(clock, 5s));
    recv_error = got ? 100 : static_cast<int>(got.error());
  });
  // The deadline is computed inside the thread, so the clock must not move before the thread
  // sleeps. If advance ran first, the deadline would land at 10s and join would wait forever.
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  receiver.join();
  EXPECT_EQ(recv_error.load(), static_cast<int>(ChannelError::kTimeout));

  // This value fills the single slot and forces the timed send below to wait.
  ASSERT_TRUE(tx.send(boxed(1)).has_value());
  std::unique_ptr<int> returned;
  std::thread sender([&tx = tx, &clock, &returned] {
    auto result = tx.send_until(boxed(2), Deadline::after(clock, 5s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, ChannelError::kTimeout);
    returned = std::move(result.error().value);
  });
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  sender.join();
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(*returned, 2);
  EXPECT_EQ(*rx.recv().value(), 1);  // the channel still works
}

TEST(BoundedChannelTest, CancelEndsABlockedReceive) {
  auto [tx, rx] = Channel::make(1);
  CancelToken cancel;
  std::atomic<int> error{-1};
  std::thread receiver([&rx = rx, &cancel, &error] {
    auto got = rx.recv_until(Deadline::never(), &cancel);
    error = got ? 100 : static_cast<int>(got.error());
  });
  // Cancellation works whether it lands before or during the wait, so no step is needed to let the
  // receiver block first.
  cancel.cancel();
  receiver.join();
  EXPECT_EQ(error.load(), static_cast<int>(ChannelError::kCancelled));
}

TEST(BoundedChannelTest, ManyProducersDeliverEverythingInPerSenderOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  // With room for 2 items and 2000 to deliver, the producers are held back by the full buffer over
  // and over.
  auto [tx, rx] = BoundedChannel<std::pair<int, int>>::make(2);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns its own copy of the sender. The original is dropped after the loop, or the
    // receive loop would never see the end of the stream.
    producers.emplace_back([sender = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send({p, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    // Items of different producers may interleave, but for each producer the numbers must arrive
    // as 0, 1, 2 and so on without a gap.
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
}

}  // namespace
}  // namespace zarvo::concurrency
