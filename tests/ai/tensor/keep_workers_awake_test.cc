// Holding the workers awake: loops run as before under nested holds taken
// from several threads at once, and the workers stop using the CPU once the
// last hold ends; a hold under a thread limit keeps only the workers the
// limit uses.
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(KeepWorkersAwakeTest, LoopsRunUnderNestedHoldsFromSeveralThreads) {
  std::vector<std::thread> callers;
  std::vector<long> sums(4, 0);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      KeepWorkersAwake outer;
      for (int round = 0; round < 30; ++round) {
        KeepWorkersAwake inner;
        std::vector<long> parts(64);
        parallel_for(parts.size(), [&](std::size_t i) { parts[i] = static_cast<long>(i * (c + 1)); });
        for (long p : parts) sums[c] += p;
        // A gap longer than a worker's own spin between two loops.
        if (round % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 30L * 2016 * static_cast<long>(c + 1));
}

TEST(KeepWorkersAwakeTest, WorkersSleepAgainAfterTheLastHold) {
  if (parallel_threads() < 2) GTEST_SKIP() << "no workers";
  {
    KeepWorkersAwake held;
    std::atomic<int> ran{0};
    parallel_for(parallel_threads() * 4, [&](std::size_t) { ran.fetch_add(1); });
    ASSERT_EQ(ran.load(), static_cast<int>(parallel_threads() * 4));
    // The workers spin through a gap while held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Generous margins: a worker still spinning would use the whole window.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(process_cpu_seconds() - before, 0.2);
}

TEST(KeepWorkersAwakeTest, AHoldUnderALimitKeepsOnlyThoseWorkersSpinning) {
  if (parallel_threads() < 8) GTEST_SKIP() << "fewer than 8 threads";
  // Let every worker fall asleep first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WorkerLimit limit(2);
  KeepWorkersAwake held;  // one worker spins
  parallel_for(8, [](std::size_t) {});
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // One spinning worker uses at most the window; every worker would use
  // several times it.
  EXPECT_LT(process_cpu_seconds() - before, 1.2);
}

}  // namespace
}  // namespace zarvo::ai::tensor
