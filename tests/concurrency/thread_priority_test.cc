// Threads that serve the whole process start at normal priority even when a
// background thread creates them; other threads take their creator's.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "concurrency/blocking_pool.h"
#include "concurrency/priority.h"
#include "concurrency/thread.h"
#include "concurrency/thread_pool.h"
#include "support/priority_probe.h"

namespace zarvo::concurrency {
namespace {

using zarvo::testing::current_tid;
using zarvo::testing::seen_thread_priority;

// Runs `fn` on a thread lowered to background priority and returns its value.
template <typename F>
auto from_background(F fn) {
  std::promise<decltype(fn())> result;
  std::thread background([&] {
    set_current_thread_priority(kBackgroundPriority);
    result.set_value(fn());
  });
  background.join();
  return result.get_future().get();
}

TEST(ThreadPriority, NormalThreadsAndPoolsIgnoreABackgroundCreator) {
  prepare_normal_priority_threads();
  struct Case {
    ThreadPriority priority;
    bool background;
  };
  for (const Case c : {Case{ThreadPriority::kInherit, true}, Case{ThreadPriority::kNormal, false}}) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<pid_t> thread_tid;
    std::promise<pid_t> pool_tid;
    auto [thread, pool] = from_background([&] {
      auto t = start_thread({"prio-thread", 0, c.priority}, [&thread_tid, released] {
        thread_tid.set_value(current_tid());
        released.wait();
      });
      auto p = ThreadPool::create({.name = "prio-pool", .threads = 1, .stack_size = 0,
                                   .on_thread_start = {}, .priority = c.priority});
      return std::pair{std::move(t), std::move(p)};
    });
    ASSERT_TRUE(thread) << thread.error().message();
    ASSERT_TRUE(pool) << pool.error().message();
    ASSERT_TRUE((*pool)->execute([&pool_tid] { pool_tid.set_value(current_tid()); }));
    for (pid_t tid : {thread_tid.get_future().get(), pool_tid.get_future().get()}) {
      const auto seen = seen_thread_priority(tid);
      EXPECT_EQ(seen.background(), c.background) << describe(seen);
      EXPECT_EQ(seen.normal(), !c.background) << describe(seen);
    }
    release.set_value();
  }
}

// The shared blocking pool starts threads on demand from whichever thread
// hands in work; background work handing in work first must not leave
// background threads behind for everyone else.
TEST(ThreadPriority, DefaultBlockingPoolThreadsStartedFromTheBackgroundRunNormal) {
  constexpr int kTasks = 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<pid_t>> tids(kTasks);
  std::vector<TaskHandle<void>> handles = from_background([&] {
    std::vector<TaskHandle<void>> started;
    for (int i = 0; i < kTasks; ++i) {
      started.push_back(spawn_blocking([&tids, i, released] {
        tids[static_cast<std::size_t>(i)].set_value(current_tid());
        released.wait();  // all wait at once, so each needs a thread of its own
      }));
    }
    return started;
  });
  for (auto& tid : tids) {
    const auto seen = seen_thread_priority(tid.get_future().get());
    EXPECT_TRUE(seen.normal()) << describe(seen);
  }
  release.set_value();
  for (auto& handle : handles) EXPECT_TRUE(handle.wait());
}

}  // namespace
}  // namespace zarvo::concurrency
