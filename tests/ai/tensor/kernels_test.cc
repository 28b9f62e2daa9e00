// The distance kernels of both builds agree with a plain double-precision
// loop, for lengths that fill the unrolled loop exactly, partly and not at all.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/kernels.h"

namespace zarvo::ai::tensor {
namespace {

TEST(DistanceKernelsTest, BothBuildsMatchAPlainLoop) {
  std::vector<const ElementwiseKernels*> builds = {&generic_kernels()};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) builds.push_back(&avx2_kernels());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    builds.push_back(&avx512_kernels());
  }
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 768u}) {
    std::vector<float> a(n), b(n);
    for (float& v : a) v = normal(rng);
    for (float& v : b) v = normal(rng);
    double l2 = 0, ip = 0;
    for (std::size_t i = 0; i < n; ++i) {
      l2 += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
      ip += static_cast<double>(a[i]) * b[i];
    }
    for (const ElementwiseKernels* k : builds) {
      SCOPED_TRACE(n);
      EXPECT_NEAR(k->squared_l2(a.data(), b.data(), n), l2, 1e-4 * (1 + l2));
      EXPECT_NEAR(k->inner_product(a.data(), b.data(), n), ip, 1e-4 * (1 + std::fabs(ip)));
    }
  }
}

}  // namespace
}  // namespace zarvo::ai::tensor
