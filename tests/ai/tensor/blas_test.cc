#include <cblas.h>
#include <strings.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/blas.h"
#include "linear_reference.h"

namespace zarvo::ai::tensor {
namespace {

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Every value of c (m×n, row stride ldc) within the bound of a float sum
// of the exact product a · bᵀ.
void expect_within_bounds(const std::vector<float>& c, const testing::ReferenceProduct& want,
                          const std::string& what) {
  ASSERT_EQ(c.size(), want.values.size()) << what;
  for (std::size_t i = 0; i < c.size(); ++i) {
    ASSERT_NEAR(c[i], want.values[i], want.bounds[i]) << what << " at " << i;
  }
}

TEST(BlasTest, ConcurrentGemmsGiveTheNumbersOfALoneCall) {
  // Big enough that OpenBLAS splits each call over its threads.
  constexpr std::size_t m = 512, n = 768, k = 640;
  const auto a = random_values(m * k, 1);
  const auto b = random_values(n * k, 2);
  const auto want = testing::reference_product_with_bounds(a.data(), b.data(), m, n, k);
  std::vector<float> lone(m * n);
  sgemm(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, lone.data(), n);
  expect_within_bounds(lone, want, "alone");

  // Bit for bit, because the owner makes them the same call: it runs them
  // one at a time, each on the thread count its size gets, so no call sees
  // another's threads or count. (OpenBLAS gives the same bits for the same
  // call on the same count; it promises nothing across counts.)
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

  // While an index build holds BLAS to one thread the call runs on one
  // thread: OpenBLAS then sums in another grouping, so the numbers are
  // checked against the exact product, not against the lone call's bits.
  std::vector<float> single(m * n);
  {
    ScopedSingleThreadedBlas scope;
    sgemm(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, single.data(), n);
  }
  expect_within_bounds(single, want, "in a single-threaded scope");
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

// The tests run again with OPENBLAS_CORETYPE naming the kernel families of
// other machines. OpenBLAS ignores a name it does not know (and one its
// build lacks) and keeps its own choice, so those runs would test this
// machine's kernels again under another name.
TEST(BlasTest, OpenBlasRunsTheKernelFamilyAskedFor) {
  const char* asked = std::getenv("OPENBLAS_CORETYPE");
  if (asked == nullptr || *asked == '\0') GTEST_SKIP() << "OPENBLAS_CORETYPE is not set";
  const char* running = openblas_get_corename();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(::strcasecmp(running, asked), 0) << "asked for " << asked << ", running " << running;
}

}  // namespace
}  // namespace zarvo::ai::tensor
