/*
 * Exercises a pool of fixed size and one that grows on demand, mainly through the handles their
 * submit calls return. The tests avoid sleeps: atomics act as gates and arrival counters, and
 * wait_until_true blocks a task or the test until another thread has moved them. Those atomics
 * live on the test's stack and tasks hold references to them, so a test has to wait on its handles
 * or shut the pool down before it returns.
 */
#include "concurrency/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "concurrency/blocking_pool.h"
#include "concurrency/cancel_token.h"
#include "test_util.h"

namespace zarvo::concurrency {
namespace {

using testing::wait_until_true;

std::unique_ptr<ThreadPool> make_pool(std::size_t threads, std::size_t stack_size = 0) {
  auto pool = ThreadPool::create({"zarvo-test-pool-worker", threads, stack_size, {}});
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// Each of `n` tasks waits until all `n` are running: only finishes when the
// pool really runs n at once.
std::vector<std::move_only_function<void()>> rendezvous(std::atomic<int>& arrived, int n) {
  std::vector<std::move_only_function<void()>> tasks;
  for (int i = 0; i < n; ++i) {
    // The count is captured by value because the parameter is gone by the time a task runs, while
    // `arrived` belongs to the caller and must outlive every task.
    tasks.push_back([&arrived, n] {
      arrived.fetch_add(1);
      wait_until_true([&] { return arrived.load() >= n; });
    });
  }
  return tasks;
}

TEST(ThreadPoolTest, SubmitReturnsValuesFromNamedWorkers) {
  auto pool = make_pool(2);
  auto value = pool->submit([] { return 6 * 7; });
  auto name = pool->submit([] { return current_thread_name(); });
  auto in_pool = pool->submit([] { return on_pool_thread(); });
  EXPECT_EQ(value.wait().value(), 42);
  EXPECT_EQ(name.wait().value(), "zarvo-test-pool-worker");
  EXPECT_TRUE(in_pool.wait().value());
  EXPECT_FALSE(on_pool_thread());
}

TEST(ThreadPoolTest, WorkersRunTogether) {
  auto pool = make_pool(4);
  std::atomic<int> arrived{0};
  std::vector<TaskHandle<void>> handles;
  // With fewer than four workers, the tasks already running would wait for arrivals that cannot
  // start, and the expectation inside wait_until_true would fail.
  for (auto& task : rendezvous(arrived, 4)) handles.push_back(pool->submit(std::move(task)));
  for (auto& h : handles) EXPECT_TRUE(h.wait().has_value());
}

TEST(ThreadPoolTest, ErrorsAndExceptionsComeBackAsErrors) {
  auto pool = make_pool(1);
  auto failing =
      pool->submit([]() -> Result<int> { return make_error("no model", ErrorKind::kNotFound); });
  auto throwing = pool->submit([]() -> int { throw std::runtime_error("bad frame"); });
  auto status = pool->submit([]() -> Status { return ok(); });
  const Result<int> failed = failing.wait();  // not wrapped twice
  EXPECT_EQ(failed.error().kind(), ErrorKind::kNotFound);
  const Result<int> thrown = throwing.wait();
  EXPECT_EQ(thrown.error().kind(), ErrorKind::kInternal);
  EXPECT_NE(thrown.error().message().find("bad frame"), std::string::npos);
  EXPECT_TRUE(status.wait().has_value());
}

TEST(ThreadPoolTest, ShutdownFinishesQueuedWork) {
  auto pool = make_pool(1);
  std::atomic<bool> gate{false};
  std::atomic<int> done{0};
  // Parks the only worker so that the ten tasks below queue up behind it. The gate has to open
  // before shutdown(), which waits for this task as well.
  ASSERT_TRUE(pool->execute([&] { wait_until_true([&] { return gate.load(); }); }).has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->execute([&] { done.fetch_add(1); }).has_value());
  gate = true;
  pool->shutdown();
  EXPECT_EQ(done.load(), 10);
  // Submitting after shutdown still gives a handle; the refusal arrives through wait() as an
  // error.
  auto late = pool->submit([] { return 1; });
  EXPECT_EQ(late.wait().error().kind(), ErrorKind::kUnavailable);
}

TEST(ThreadPoolTest, ShutdownNowDropsQueuedWorkAndTellsTheirHandles) {
  auto pool = make_pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> gate{false};
  auto running = pool->submit([&] {
    started = true;
    wait_until_true([&] { return gate.load(); });
    return 1;
  });
  // Without this wait the first task could still be in the queue, and shutdown_now() would drop
  // two tasks instead of the one expected below.
  wait_until_true([&] { return started.load(); });
  auto queued = pool->submit([] { return 2; });
  // A second thread opens the gate because the test thread is inside shutdown_now(), which may
  // wait for the running task. While that task holds the only worker, the queue can become empty
  // only by being dropped, so `queued` can never run.
  std::thread opener([&] {
    wait_until_true([&] { return pool->queued() == 0; });
    gate = true;
  });
  EXPECT_EQ(pool->shutdown_now(), 1u);
  opener.join();
  EXPECT_EQ(running.wait().value(), 1);
  EXPECT_EQ(queued.wait().error().kind(), ErrorKind::kCancelled);
}

TEST(ThreadPoolTest, ThreadStartHookAndStackSizeApplyToEveryWorker) {
  std::atomic<int> started{0};
  auto created = ThreadPool::create({"zarvo-bg", 3, 16u << 20, [&] { started.fetch_add(1); }});
  ASSERT_TRUE(created.has_value());
  auto& pool = *created;
  EXPECT_EQ(pool->thread_count(), 3u);
  auto stack = pool->submit([] {
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  // At least, not exactly: the C library may reuse a larger cached stack.
  EXPECT_GE(stack.wait().value(), 16u << 20);
  pool->shutdown();
  // Read after shutdown, since the one submitted task proves only that a single worker has
  // started, not all three.
  EXPECT_EQ(started.load(), 3);
}

TEST(ThreadPoolTest, PoolCanBeDestroyedFromItsOwnWorker) {
  std::shared_ptr<ThreadPool> pool = make_pool(2);
  std::weak_ptr<ThreadPool> weak = pool;
  auto [tx, rx] = OneShot<bool>::make();
  // The closure takes over the only strong reference, so the call has to go through a plain
  // pointer.
  ThreadPool* raw = pool.get();
  ASSERT_TRUE(raw->execute([owned = std::move(pool), tx = std::move(tx)]() mutable {
                   owned.reset();  // the last reference: shuts the pool down here
                   (void)tx.send(true);
                 })
                  .has_value());
  // The send follows the reset in the task, so a received value means that the pool's destructor
  // has returned on its own worker without waiting for itself.
  EXPECT_TRUE(rx.recv().value());
  EXPECT_TRUE(weak.expired());
}

TEST(BlockingPoolTest, GrowsToRunBlockedWorkSideBySide) {
  BlockingPool pool({"zarvo-test-blocking", 8, std::chrono::milliseconds(10000), 0});
  std::atomic<int> arrived{0};
  std::vector<TaskHandle<void>> handles;
  for (auto& task : rendezvous(arrived, 6)) handles.push_back(pool.submit(std::move(task)));
  for (auto& h : handles) EXPECT_TRUE(h.wait().has_value());
  // Six tasks that block together need six threads, below the limit of 8. The long keep-alive
  // keeps them counted after their work is done.
  EXPECT_EQ(pool.thread_count(), 6u);
}

TEST(BlockingPoolTest, NeverRunsMoreThanMaxThreads) {
  BlockingPool pool({"zarvo-test-blocking", 2, std::chrono::milliseconds(10000), 0});
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> gate{false};
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(pool.submit([&] {
      const int now = inside.fetch_add(1) + 1;
      int seen = most.load();
      // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`, so
      // a thread with now = 1 stops once another has stored 2, and the maximum never goes down.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      wait_until_true([&] { return gate.load(); });
      inside.fetch_sub(1);
    }));
  }
  // Both allowed threads are now held at the gate with four tasks still waiting, which is when a
  // third thread would appear if the limit did not hold.
  wait_until_true([&] { return inside.load() == 2; });
  EXPECT_LE(pool.thread_count(), 2u);
  gate = true;
  for (auto& h : handles) EXPECT_TRUE(h.wait().has_value());
  EXPECT_EQ(most.load(), 2);
}

TEST(BlockingPoolTest, IdleThreadsLeaveAfterKeepAlive) {
  BlockingPool pool({"zarvo-test-blocking", 4, std::chrono::milliseconds(1), 0});
  EXPECT_EQ(pool.submit([] { return 1; }).wait().value(), 1);
  // With a keep-alive of 1 ms the pool shrinks to no threads at all, so the next submit has to
  // start one again.
  wait_until_true([&] { return pool.thread_count() == 0; });
  EXPECT_EQ(pool.submit([] { return 2; }).wait().value(), 2);  // and come back on demand
}

TEST(BlockingPoolTest, ShutdownWaitsForRunningWorkAndRefusesNew) {
  BlockingPool pool;
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.execute([&] {
                    started = true;
                    std::this_thread::yield();
                    finished = true;
                  })
                  .has_value());
  // Makes sure that shutdown() meets a task that has begun, not one still queued; the yield in the
  // task gives shutdown() a chance to be called before `finished` is set.
  wait_until_true([&] { return started.load(); });
  pool.shutdown();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.execute([] {}).has_value());
}

TEST(BlockingPoolTest, SpawnBlockingUsesTheSharedPool) {
  auto handle = spawn_blocking([] { return current_thread_name(); });
  EXPECT_EQ(handle.wait().value(), "zarvo-blocking");
}

}  // namespace
}  // namespace zarvo::concurrency
