/*
 * Runs groups of tasks that each receive a cancel token, and checks how the group's single result
 * is chosen: success when all succeed, otherwise an error that also cancels the rest. The call can
 * return while cancelled tasks are still winding down, so tasks own their flags through shared
 * pointers and the tests poll those flags afterwards.
 */
#include "concurrency/wait_all.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "concurrency/cancel_token.h"
#include "test_util.h"

namespace zarvo::concurrency {
namespace {

using testing::wait_until_true;

CancellableTask succeed(std::shared_ptr<std::atomic<int>> done) {
  return [done](const CancelToken&) -> Status {
    // Counted before returning, so once the group reports success the total already includes every
    // task.
    done->fetch_add(1);
    return ok();
  };
}

// Runs until told to stop, then records that it saw the cancellation.
CancellableTask until_cancelled(std::shared_ptr<std::atomic<bool>> saw_cancel) {
  return [saw_cancel](const CancelToken& token) -> Status {
    // Blocks until cancellation, so a group that failed to cancel its tasks would leave this one
    // waiting.
    token.wait();
    *saw_cancel = true;
    return make_error("Canceled by user", ErrorKind::kCancelled);
  };
}

TEST(WaitAllTest, EmptyAndAllSucceedingGiveOk) {
  EXPECT_TRUE(wait_all_or_first_error({}).has_value());
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<CancellableTask> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(succeed(done));
  EXPECT_TRUE(wait_all_or_first_error(std::move(tasks)).has_value());
  EXPECT_EQ(done->load(), 4);
}

TEST(WaitAllTest, FirstErrorReturnsAtOnceAndCancelsTheOthers) {
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<CancellableTask> tasks;
  tasks.push_back(until_cancelled(saw_cancel));
  tasks.push_back([](const CancelToken&) -> Status {
    return make_error("Failed to load vision model", ErrorKind::kUnavailable);
  });
  const Status status = wait_all_or_first_error(std::move(tasks));
  ASSERT_FALSE(status.has_value());
  // The message tells the original failure apart from the "Canceled by user" error that the other
  // task returns as a consequence.
  EXPECT_EQ(status.error().message(), "Failed to load vision model");
  // Polled because the result may arrive before the cancelled task has stored its flag.
  wait_until_true([&] { return saw_cancel->load(); });
}

TEST(WaitAllTest, ExceptionCountsAsTheTaskError) {
  std::vector<CancellableTask> tasks;
  tasks.push_back([](const CancelToken&) -> Status { throw std::runtime_error("oops"); });
  const Status status = wait_all_or_first_error(std::move(tasks));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::kInternal);
}

TEST(WaitAllTest, OuterCancellationEndsTheWaitAndReachesTheTasks) {
  CancelToken outer;
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<CancellableTask> tasks;
  tasks.push_back(until_cancelled(saw_cancel));
  // Captures a copy of the token, so the test relies on copies sharing one cancellation state. The
  // task itself succeeds, which leaves cancellation as the only source of an error.
  tasks.push_back([outer](const CancelToken&) -> Status {
    outer.cancel();
    return ok();
  });
  const Status status = wait_all_or_first_error(std::move(tasks), &outer);
  ASSERT_FALSE(status.has_value());
  // Either the outer cancellation or the first task's own cancellation error
  // ends the wait; both are cancellations.
  EXPECT_EQ(status.error().kind(), ErrorKind::kCancelled);
  wait_until_true([&] { return saw_cancel->load(); });
}

}  // namespace
}  // namespace zarvo::concurrency
