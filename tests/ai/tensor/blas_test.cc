#include <cblas.h>

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/blas.h"

namespace zarvo::ai::tensor {
namespace {

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

TEST(BlasTest, ConcurrentGemmsGiveTheNumbersOfALoneCall) {
  // Big enough that OpenBLAS splits each call over its threads.
  constexpr std::size_t m = 512, n = 768, k = 640;
  const auto a = random_values(m * k, 1);
  const auto b = random_values(n * k, 2);
  std::vector<float> lone(m * n);
  sgemm(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, lone.data(), n);

  constexpr int kThreads = 8;
  std::vector<std::vector<float>> results(kThreads, std::vector<float>(m * n));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        sgemm(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f,
              results[t].data(), n);
        if (results[t] != lone) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], lone) << "thread " << t;

  // The same numbers while an index build holds BLAS to one thread.
  std::vector<float> single(m * n);
  {
    ScopedSingleThreadedBlas scope;
    sgemm(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, single.data(), n);
  }
  EXPECT_EQ(single, lone);
}

TEST(BlasTest, SingleThreadedScopesNestAndRestoreTheCount) {
  const int before = blas_thread_count();
  // A call sized down for its small work leaves the default count behind it.
  std::vector<float> one(1, 1.0f), out(1);
  sgemm(Transpose::kNo, Transpose::kNo, 1, 1, 1, 1.0f, one.data(), 1, one.data(), 1, 0.0f, out.data(), 1);
  EXPECT_EQ(openblas_get_num_threads(), before);
  {
    ScopedSingleThreadedBlas outer;
    EXPECT_EQ(openblas_get_num_threads(), 1);
    {
      ScopedSingleThreadedBlas inner;
      sgemm(Transpose::kNo, Transpose::kNo, 1, 1, 1, 1.0f, one.data(), 1, one.data(), 1, 0.0f, out.data(), 1);
      EXPECT_EQ(openblas_get_num_threads(), 1);
    }
    EXPECT_EQ(openblas_get_num_threads(), 1);
  }
  EXPECT_EQ(openblas_get_num_threads(), before);
}

}  // namespace
}  // namespace zarvo::ai::tensor
