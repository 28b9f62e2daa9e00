// Linear layers over packed weights: every kernel build against
// double-precision loops, at shapes that end inside a kernel tile and a
// panel, split over the workers and from several callers at once.
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/tensor/ops.h"
#include "ai/tensor/packed_gemm_kernels.h"
#include "ai/tensor/parallel.h"
#include "linear_reference.h"

namespace zarvo::ai::tensor {
namespace {

using testing::EpilogueOperands;
using testing::kEpilogueCases;
using testing::random_tensor;
using testing::reference_product;

// Sums of `in` products of unit normals (weights scaled by `spread`) are off
// by a few float roundings of their magnitude.
void expect_close(const float* got, const std::vector<double>& want, double in, const std::string& what) {
  const double tolerance = 2e-6 * std::sqrt(in + 1.0);
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << what << " at " << i;
  }
}

struct Build {
  const char* name;
  const PackedGemmKernels* kernels;
};

std::vector<Build> builds_this_machine_runs() {
  __builtin_cpu_init();
  std::vector<Build> builds{{"generic", &generic_packed_gemm_kernels()}};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    builds.push_back({"avx2", &avx2_packed_gemm_kernels()});
  }
  if (__builtin_cpu_supports("avx512f")) builds.push_back({"avx512", &avx512_packed_gemm_kernels()});
  return builds;
}

struct GemmShape {
  std::size_t rows, in, out;
};

// Rows and outputs that end inside a tile and a panel of every build; 50
// rows (a CLIP-B/32 picture's tokens) over many panels, whose weights the
// kernels fetch ahead while the tiles before run; rows enough at a long
// input to be taken in several blocks, over few panels (rows read in place)
// and over many at a power-of-two input (rows interleaved per tile first).
constexpr GemmShape kKernelShapes[] = {{1, 1, 1},    {2, 7, 15},    {5, 16, 16},    {13, 33, 17},
                                       {25, 9, 48},  {37, 64, 100}, {50, 40, 200}, {300, 1024, 40},
                                       {200, 2048, 130}};

TEST(PackedGemmTest, EveryKernelBuildMatchesDoubleLoops) {
  for (const Build& build : builds_this_machine_runs()) {
    for (const GemmShape& s : kKernelShapes) {
      const std::string what = fmt::format("{} build at {}x{}x{}", build.name, s.rows, s.in, s.out);
      const Tensor x = random_tensor({s.rows, s.in}, 11);
      const Tensor w = random_tensor({s.out, s.in}, 12, 0.2f);
      auto packed = PackedWeight::pack(w);
      ASSERT_TRUE(packed) << what;
      EXPECT_EQ(packed->out_features(), s.out);
      EXPECT_EQ(packed->in_features(), s.in);
      const std::vector<double> want = reference_product(x, w);
      const std::size_t panels = (s.out + kPackedPanel - 1) / kPackedPanel;
      // Written with a row stride wider than the output, whose extra
      // columns must stay untouched.
      const std::size_t ldc = s.out + 3;
      std::vector<float> c(s.rows * ldc, -7.0f);
      build.kernels->product(x.data(), s.in, s.rows, packed->data(), s.in, panels, c.data(), ldc, s.out);
      std::vector<float> got(s.rows * s.out);
      for (std::size_t r = 0; r < s.rows; ++r) {
        for (std::size_t o = 0; o < s.out; ++o) got[r * s.out + o] = c[r * ldc + o];
        for (std::size_t o = s.out; o < ldc; ++o) ASSERT_EQ(c[r * ldc + o], -7.0f) << what << " wrote past a row";
      }
      expect_close(got.data(), want, static_cast<double>(s.in), what);
    }
  }
}

TEST(PackedGemmTest, LinearEpiloguesMatchDoubleLoopsAtEveryShape) {
  // Small enough for one thread, and large enough to be cut into tiles
  // (the last one a small encoder's feed-forward shape).
  constexpr GemmShape kShapes[] = {{3, 5, 7}, {4, 0, 9}, {96, 300, 200}, {130, 64, 1000}, {128, 384, 1536}};
  for (const GemmShape& s : kShapes) {
    const Tensor x = random_tensor({s.rows, s.in}, 1);
    const Tensor w = random_tensor({s.out, s.in}, 2, 0.1f);
    const EpilogueOperands operands(s.rows, s.out);
    auto packed = PackedWeight::pack(w);
    ASSERT_TRUE(packed);
    const std::vector<double> product = reference_product(x, w);
    for (const auto& c : kEpilogueCases) {
      const std::string what = fmt::format("{} at {}x{}x{}", c.name, s.rows, s.in, s.out);
      auto y = linear(x, *packed, operands.for_case(c));
      ASSERT_TRUE(y) << what << ": " << y.error().message();
      ASSERT_EQ(y->shape(), (Shape{s.rows, s.out})) << what;
      const std::vector<double> want = operands.expected(c, product);
      expect_close(y->data(), want, static_cast<double>(s.in), what);
    }
  }
}

TEST(PackedGemmTest, SplitsAndConcurrentCallersGiveTheNumbersOfOneKernelCall) {
  // Large enough to be cut over the workers when there are several.
  const std::size_t rows = 128, in = 384, out = 1152;
  const Tensor x = random_tensor({rows, in}, 6);
  const Tensor w = random_tensor({out, in}, 7, 0.05f);
  auto packed = PackedWeight::pack(w);
  ASSERT_TRUE(packed);
  // The whole product as one call of the kernel on this thread.
  std::vector<float> whole(rows * out);
  packed_gemm_kernels().product(x.data(), in, rows, packed->data(), in, (out + kPackedPanel - 1) / kPackedPanel,
                                whole.data(), out, out);
  auto run = [&]() -> std::vector<float> {
    auto y = linear(x, *packed, LinearEpilogue{});
    if (!y) return {};
    return {y->values().begin(), y->values().end()};
  };
  ASSERT_EQ(run(), whole);
  std::vector<std::vector<float>> differing(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < differing.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5 && differing[t].empty(); ++round) {
        std::vector<float> got = run();
        if (got != whole) differing[t] = std::move(got);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < differing.size(); ++t) EXPECT_TRUE(differing[t].empty()) << "thread " << t << " differed";
}

TEST(PackedGemmTest, ShapeErrorsNameTheShapes) {
  auto packed = PackedWeight::pack(Tensor({5, 3}));
  ASSERT_TRUE(packed);
  auto wrong_input = linear(Tensor({4, 2}), *packed, LinearEpilogue{});
  ASSERT_FALSE(wrong_input);
  EXPECT_EQ(wrong_input.error().message(), "linear input [4, 2] does not match weight [5, 3]");
  const Tensor wrong({4});
  LinearEpilogue e;
  e.bias = &wrong;
  auto wrong_bias = linear(Tensor({4, 3}), *packed, e);
  ASSERT_FALSE(wrong_bias);
  EXPECT_EQ(wrong_bias.error().message(), "linear bias has shape [4], expected [5]");
  auto not_a_matrix = PackedWeight::pack(Tensor({2, 3, 4}));
  ASSERT_FALSE(not_a_matrix);
  EXPECT_EQ(not_a_matrix.error().message(), "packed weight must have rank 2, has shape [2, 3, 4]");
}

}  // namespace
}  // namespace zarvo::ai::tensor
