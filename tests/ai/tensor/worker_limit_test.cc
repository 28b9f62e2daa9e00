// Loops under a thread limit, and the tuner that picks the limit of a
// repeated piece of work from its timings.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

using std::chrono::milliseconds;

// The threads that ran the tasks of one loop, each task long enough for every
// worker allowed to join it to do so.
std::set<std::thread::id> threads_of_a_loop(std::size_t tasks) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<std::size_t> done{0};
  parallel_for(tasks, [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    }
    done.fetch_add(1);
    std::this_thread::sleep_for(milliseconds(2));
  });
  EXPECT_EQ(done.load(), tasks);
  return ids;
}

TEST(WorkerLimitTest, LoopsUseAtMostTheLimitAndNestedLimitsOnlyLower) {
  const std::size_t all = parallel_threads();
  if (all < 4) GTEST_SKIP() << "fewer than 4 threads";
  {
    WorkerLimit three(3);
    EXPECT_EQ(parallel_threads(), 3u);
    KeepWorkersAwake awake;
    for (int round = 0; round < 5; ++round) EXPECT_LE(threads_of_a_loop(4 * all).size(), 3u);
    {
      WorkerLimit more(all);  // cannot raise it
      EXPECT_EQ(parallel_threads(), 3u);
      WorkerLimit one(1);
      EXPECT_EQ(parallel_threads(), 1u);
      const auto ids = threads_of_a_loop(8);
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
    EXPECT_EQ(parallel_threads(), 3u);
    // Another thread's loops are not limited by this one's.
    std::thread other([&] { EXPECT_EQ(parallel_threads(), all); });
    other.join();
  }
  EXPECT_EQ(parallel_threads(), all);
  WorkerLimit zero(0);  // taken as 1
  EXPECT_EQ(parallel_threads(), 1u);
}

TEST(WorkerLimitTest, LimitedAndUnlimitedCallersShareTheWorkers) {
  std::vector<std::thread> callers;
  std::vector<long> sums(6, 0);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      WorkerLimit limit(c % 3 == 0 ? parallel_threads() : c);
      KeepWorkersAwake awake;
      for (int round = 0; round < 200; ++round) {
        std::vector<long> parts(37);
        parallel_for(parts.size(), [&](std::size_t i) { parts[i] = static_cast<long>(i * (c + 1)); });
        for (long p : parts) sums[c] += p;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 200L * 666 * static_cast<long>(c + 1));
}

// Feeds the tuner `runs` runs, each as long as `time_of` says for the count
// it asked for; returns the counts it asked for, in order.
template <typename TimeOf>
std::vector<std::size_t> feed(ThreadCountTuner& tuner, std::size_t runs, const TimeOf& time_of) {
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < runs; ++i) {
    const std::size_t n = tuner.threads();
    asked.push_back(n);
    tuner.record(n, time_of(n, i));
  }
  return asked;
}

TEST(ThreadCountTunerTest, ProbesInTurnsThenKeepsTheFastestUntilTheNextProbe) {
  constexpr std::size_t kRounds = ThreadCountTuner::kProbeRounds;
  ThreadCountTuner tuner(16);
  // 4 threads are fastest; one preempted run of theirs (the first) does not
  // change that, and 16 threads' times grow through the probe.
  const auto times = [](std::size_t n, std::size_t i) {
    if (n == 4) return milliseconds(i < 4 ? 50 : 5);
    if (n == 16) return milliseconds(6 + i);
    return milliseconds(n == 8 ? 7 : 9);
  };
  const auto probe = feed(tuner, 4 * kRounds, times);
  for (std::size_t i = 0; i < probe.size(); ++i) {
    EXPECT_EQ(probe[i], (std::vector<std::size_t>{16, 8, 4, 2}[i % 4])) << "run " << i;
  }
  const auto kept = feed(tuner, ThreadCountTuner::kRunsBetweenProbes, times);
  for (const std::size_t n : kept) ASSERT_EQ(n, 4u);
  // The load changed: the next probe finds all threads fastest now.
  feed(tuner, 4 * kRounds, [](std::size_t n, std::size_t) { return milliseconds(n == 16 ? 3 : 8); });
  EXPECT_EQ(tuner.threads(), 16u);
}

TEST(ThreadCountTunerTest, IgnoresRunsWithAnotherCountAndTunesNothingForTwoThreads) {
  ThreadCountTuner tuner(8);
  // A run made with a count the tuner did not ask for does not take a turn.
  const std::size_t first = tuner.threads();
  EXPECT_EQ(first, 8u);
  tuner.record(3, milliseconds(1));
  EXPECT_EQ(tuner.threads(), 8u);
  feed(tuner, 3 * ThreadCountTuner::kProbeRounds, [](std::size_t n, std::size_t) { return milliseconds(n == 2 ? 1 : 9); });
  EXPECT_EQ(tuner.threads(), 2u);

  for (const std::size_t most : {1u, 2u}) {
    ThreadCountTuner small(most);
    for (const std::size_t n : feed(small, 20, [](std::size_t, std::size_t) { return milliseconds(1); })) {
      ASSERT_EQ(n, most);
    }
  }
  // With no count given, the most is the caller's thread count.
  ThreadCountTuner unset;
  EXPECT_EQ(unset.threads(), parallel_threads());
}

}  // namespace
}  // namespace zarvo::ai::tensor
