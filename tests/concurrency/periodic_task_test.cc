/*
 * Tests a task that runs a function on its own thread at a fixed period, driven here by a manual
 * clock. Runs are tied to a grid counted from the start, so a late or long run skips ticks and
 * does not shift the later ones. Each step waits for the expected run and for the thread to sleep
 * again before moving the time, as an earlier advance would make the recorded times depend on
 * scheduling. Stopping is tested from outside and from within the function.
 */
#include "concurrency/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "concurrency/clock.h"
#include "test_util.h"

namespace zarvo::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::wait_until_true;

class PeriodicTaskTest : public ::testing::Test {
 protected:
  // Records the clock's time at each run; `during_run` may move the clock.
  void start(std::function<void()> during_run = {}) {
    task_.emplace(
        "zarvo-test-tick", 500ms,
        [this, during_run = std::move(during_run)] {
          {
            // The lock ends before during_run is called, since that function may call runs(),
            // which takes the same mutex.
            std::lock_guard<std::mutex> guard(mu_);
            runs_.push_back(clock_->now() - start_);
          }
          if (during_run) during_run();
        },
        clock_);
  }
  std::size_t runs() {
    std::lock_guard<std::mutex> guard(mu_);
    return runs_.size();
  }
  std::vector<Clock::Duration> run_times() {
    std::lock_guard<std::mutex> guard(mu_);
    return runs_;
  }
  // Waits for run number `n`, then for the task to be asleep again.
  void expect_runs(std::size_t n) {
    wait_until_true([&] { return runs() >= n; });
    // Once the task sleeps it has finished its run, so the exact count can be compared and the
    // clock moved again.
    clock_->wait_for_sleepers(1);
    EXPECT_EQ(runs(), n);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  const Clock::TimePoint start_ = clock_->now();
  std::mutex mu_;
  std::vector<Clock::Duration> runs_;
  // Declared last so that it is destroyed first, while the mutex, list and clock its function uses
  // still exist.
  std::optional<PeriodicTask> task_;
};

TEST_F(PeriodicTaskTest, FirstRunIsImmediateThenOnePerPeriod) {
  start();
  expect_runs(1);
  // One millisecond short of the period must not trigger a run.
  clock_->advance(499ms);
  expect_runs(1);
  clock_->advance(1ms);
  expect_runs(2);
  clock_->advance(500ms);
  expect_runs(3);
  EXPECT_EQ(run_times(), (std::vector<Clock::Duration>{0ms, 500ms, 1000ms}));
}

TEST_F(PeriodicTaskTest, MissedTicksAreSkippedOnTheOriginalGrid) {
  start();
  expect_runs(1);
  clock_->advance(1700ms);  // ticks at 500, 1000 and 1500 are due: one run
  expect_runs(2);
  // 1700 plus 300 reaches the tick at 2000. Counting the period from the late run would give 2200
  // and fail here.
  clock_->advance(300ms);  // 2000
  expect_runs(3);
  EXPECT_EQ(run_times(), (std::vector<Clock::Duration>{0ms, 1700ms, 2000ms}));
}

TEST_F(PeriodicTaskTest, OverrunningRunSkipsTheTicksItCovered) {
  start([this] {
    // The check limits the jump to the first run. It ends at 1250, so the ticks at 500 and 1000
    // are dropped and the next is 1500.
    if (runs() == 1) clock_->advance(1250ms);  // the first run takes 2.5 periods
  });
  expect_runs(1);
  clock_->advance(250ms);  // 1500: the next tick on the grid
  expect_runs(2);
  EXPECT_EQ(run_times(), (std::vector<Clock::Duration>{0ms, 1500ms}));
}

TEST_F(PeriodicTaskTest, NothingRunsAfterStopReturns) {
  start();
  expect_runs(1);
  task_->stop();
  clock_->advance(10s);
  EXPECT_EQ(runs(), 1u);
  // No sleeper left on the clock shows that the thread is no longer waiting for a tick.
  EXPECT_EQ(clock_->sleeper_count(), 0u);
  task_.reset();  // destroying a stopped task is fine
}

TEST(PeriodicTaskSelfStopTest, FunctionMayDestroyItsOwnTask) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> runs{0};
  std::atomic<bool> destroyed{false};
  std::unique_ptr<PeriodicTask> task;
  task = std::make_unique<PeriodicTask>(
      "zarvo-test-self", 1s,
      [&] {
        // fetch_add returns the old count, so the reset happens in the second run. The first
        // starts at once and could come before the assignment to task has finished.
        if (runs.fetch_add(1) == 1) {
          task.reset();
          destroyed = true;
        }
      },
      clock);
  wait_until_true([&] { return runs.load() == 1; });
  // The first run is over and the thread asleep, so advancing by one period causes exactly the
  // second run.
  clock->wait_for_sleepers(1);
  clock->advance(1s);
  wait_until_true([&] { return destroyed.load(); });
  // Five more periods pass without a run, so the count stays at 2.
  clock->advance(5s);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace zarvo::concurrency
