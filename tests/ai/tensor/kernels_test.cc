// The distance kernels of both builds agree with a plain double-precision
// loop, for lengths that fill the unrolled loop exactly, partly and not at all.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/kernels.h"
#include "ai/tensor/packed_gemm_kernels.h"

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

TEST(KernelBuildTest, ARequestPicksABuildTheCpuRuns) {
  using B = KernelBuild;
  const struct {
    B best;
    std::optional<std::string_view> requested;
    B chosen;
  } cases[] = {
      {B::kAvx512, std::nullopt, B::kAvx512}, {B::kAvx512, "avx2", B::kAvx2},
      {B::kAvx512, "generic", B::kGeneric},   {B::kAvx512, "avx512", B::kAvx512},
      {B::kAvx2, "avx512", B::kAvx2},         {B::kGeneric, "avx2", B::kGeneric},
      {B::kAvx2, "AVX2", B::kAvx2},           {B::kAvx512, "", B::kAvx512},
      {B::kAvx2, "sse", B::kAvx2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kernel_build_name(c.best)) + " with " + std::string(c.requested.value_or("nothing")));
    EXPECT_EQ(choose_kernel_build(c.best, c.requested), c.chosen);
  }
}

// The test runs are repeated with the variable set to each build below the
// machine's best: the dispatchers must then really run that build, or those
// runs would test the best build again under another name.
TEST(KernelBuildTest, EveryDispatcherRunsTheRequestedBuild) {
  const KernelBuild build = kernel_build();
  if (const char* requested = std::getenv(kKernelBuildVariable); requested != nullptr && *requested != '\0') {
    ASSERT_EQ(kernel_build_name(build), requested) << "this CPU cannot run the requested kernels";
  } else {
    EXPECT_EQ(build, best_supported_kernel_build());
  }
  const struct {
    const ElementwiseKernels* elementwise;
    const QuantizedKernels* quantized;
    const PackedGemmKernels* packed;
  } tables[] = {
      {&generic_kernels(), &generic_quantized_kernels(), &generic_packed_gemm_kernels()},
      {&avx2_kernels(), &avx2_quantized_kernels(), &avx2_packed_gemm_kernels()},
      {&avx512_kernels(), &avx512_quantized_kernels(), &avx512_packed_gemm_kernels()},
  };
  const auto& want = tables[static_cast<int>(build)];
  EXPECT_EQ(&kernels(), want.elementwise);
  EXPECT_EQ(&quantized_kernels(), want.quantized);
  EXPECT_EQ(&packed_gemm_kernels(), want.packed);
}

}  // namespace
}  // namespace zarvo::ai::tensor
