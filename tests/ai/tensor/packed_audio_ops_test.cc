// The packed forms of self-attention and the time-major convolution, and the
// few-row linear layer, against the ops they stand in for, at shapes that
// leave partial panels and partial kernel tiles.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/tensor/ops.h"
#include "ai/tensor/packed_attention.h"
#include "ai/tensor/packed_conv.h"
#include "ai/tensor/packed_gemv.h"
#include "ai/tensor/parallel.h"
#include "ai/tensor/step_attention.h"
#include "linear_reference.h"

namespace zarvo::ai::tensor {
namespace {

Tensor random_values(Shape shape, unsigned seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, spread);
  std::vector<float> values(element_count(shape));
  for (float& v : values) v = dist(rng);
  return *Tensor::from_values(std::move(shape), std::move(values));
}

void expect_near_tensors(const Result<Tensor>& got, const Result<Tensor>& want, double tolerance,
                         const std::string& what) {
  ASSERT_TRUE(got) << what << ": " << got.error().message();
  ASSERT_TRUE(want) << what << ": " << want.error().message();
  ASSERT_EQ(got->shape(), want->shape()) << what;
  for (std::size_t i = 0; i < want->size(); ++i) {
    ASSERT_NEAR((*got)[i], (*want)[i], tolerance * (1.0 + std::fabs((*want)[i]))) << what << " at " << i;
  }
}

TEST(PackedSelfAttentionTest, MatchesSelfAttention) {
  struct Case {
    std::size_t tokens, width, heads;
  };
  // Head widths below, at and past one panel; token counts around the tile
  // and panel sizes, and long enough to be split over the workers.
  for (const Case& c : {Case{1, 8, 2}, Case{5, 8, 2}, Case{17, 32, 1}, Case{37, 160, 2}, Case{300, 128, 2},
                        Case{1500, 256, 4}}) {
    const Tensor qkv = random_values({c.tokens, 3 * c.width}, static_cast<unsigned>(c.tokens + c.width), 2.0f);
    expect_near_tensors(packed_self_attention(qkv, c.heads), self_attention(qkv, c.heads), 2e-5,
                        fmt::format("{} tokens, width {}, {} heads", c.tokens, c.width, c.heads));
  }
  const Tensor qkv = random_values({4, 24}, 1);
  EXPECT_FALSE(packed_self_attention(qkv, 3));               // 8 wide over 3 heads
  EXPECT_FALSE(packed_self_attention(random_values({4, 20}, 2), 2));  // not three parts
  EXPECT_FALSE(packed_self_attention(qkv, 0));
  auto none = packed_self_attention(Tensor({0, 24}), 2);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (Shape{0, 8}));
}

// The time-major convolution with a bias, GELU and a residual, in doubles,
// and how far a float result may be from each value. Its products are sums
// of cin·kernel terms that OpenBLAS (the unpacked weight) and our kernels
// (the packed one) each group in their own way, so the bound follows from
// the sum: γ_n · Σ|terms| (sum_error_bound), then the bias's rounding, GELU
// (slope at most 1.13, and our GELU within 1e-6 · (1 + |value|) of the
// exact one, as RowOpsMatchAPlainLoop checks) and the residual's rounding.
struct ConvReference {
  std::vector<double> values, bounds;
};

ConvReference reference_conv(const Tensor& input, const Tensor& weight, const Tensor& bias, const Tensor& residual,
                             std::size_t stride, std::size_t padding) {
  constexpr double u = 0x1p-24;
  const std::size_t time = input.dim(0), cin = input.dim(1), cout = weight.dim(0), kernel = weight.dim(2);
  const std::size_t tout = residual.dim(0);
  ConvReference r{std::vector<double>(tout * cout), std::vector<double>(tout * cout)};
  for (std::size_t t = 0; t < tout; ++t) {
    for (std::size_t o = 0; o < cout; ++o) {
      double sum = 0, magnitude = 0;
      for (std::size_t tap = 0; tap < kernel; ++tap) {
        const std::size_t pos = t * stride + tap;  // in padded coordinates
        if (pos < padding || pos - padding >= time) continue;
        for (std::size_t c = 0; c < cin; ++c) {
          const double term = static_cast<double>(input[(pos - padding) * cin + c]) * weight[(o * cin + c) * kernel + tap];
          sum += term;
          magnitude += std::fabs(term);
        }
      }
      const double pre = sum + bias[o];
      const double activated = 0.5 * pre * (1.0 + std::erf(pre / std::sqrt(2.0)));
      const double value = activated + residual[t * cout + o];
      const double pre_error = testing::sum_error_bound(cin * kernel, magnitude) + u * std::fabs(pre);
      r.values[t * cout + o] = value;
      r.bounds[t * cout + o] = 1.13 * pre_error + 1e-6 * (1.0 + std::fabs(activated)) + u * std::fabs(value);
    }
  }
  return r;
}

TEST(PackedConv1dTest, PackedAndUnpackedMatchTheExactConvolution) {
  struct Case {
    std::size_t time, cin, cout, kernel, stride, padding;
  };
  for (const Case& c : {Case{10, 3, 5, 3, 1, 1}, Case{11, 4, 17, 3, 2, 1}, Case{3000, 80, 64, 3, 1, 1},
                        Case{7, 2, 3, 5, 1, 0}, Case{2, 3, 4, 3, 1, 1}}) {
    const std::string what = fmt::format("time {}, {} → {} channels, kernel {}, stride {}, padding {}", c.time, c.cin,
                                         c.cout, c.kernel, c.stride, c.padding);
    const Tensor input = random_values({c.time, c.cin}, static_cast<unsigned>(c.time));
    const Tensor weight = random_values({c.cout, c.cin, c.kernel}, static_cast<unsigned>(c.cout));
    const Tensor bias = random_values({c.cout}, 3);
    const std::size_t tout = (c.time + 2 * c.padding - c.kernel) / c.stride + 1;
    const Tensor residual = random_values({tout, c.cout}, 4);
    LinearEpilogue epilogue;
    epilogue.bias = &bias;
    epilogue.activation = Activation::kGelu;
    epilogue.residual = &residual;
    auto packed = pack_conv1d_time_major_weight(weight);
    ASSERT_TRUE(packed) << what;
    auto unpacked = conv1d_time_major_weight(weight);
    ASSERT_TRUE(unpacked) << what;
    const ConvReference want = reference_conv(input, weight, bias, residual, c.stride, c.padding);
    for (const auto& [name, got] :
         {std::pair{"packed", conv1d_time_major(input, *packed, c.kernel, c.stride, c.padding, epilogue)},
          std::pair{"unpacked", conv1d_time_major(input, *unpacked, c.kernel, c.stride, c.padding, epilogue)}}) {
      ASSERT_TRUE(got) << what << ", " << name << ": " << got.error().message();
      ASSERT_EQ(got->shape(), (Shape{tout, c.cout})) << what << ", " << name;
      for (std::size_t i = 0; i < want.values.size(); ++i) {
        ASSERT_NEAR((*got)[i], want.values[i], want.bounds[i]) << what << ", " << name << " at " << i;
      }
    }
  }
  auto packed = pack_conv1d_time_major_weight(random_values({4, 3, 3}, 5));
  ASSERT_TRUE(packed);
  EXPECT_FALSE(conv1d_time_major(random_values({10, 2}, 6), *packed, 3, 1, 1, {}));  // channels differ
  EXPECT_FALSE(conv1d_time_major(random_values({1, 3}, 7), *packed, 3, 1, 0, {}));   // shorter than the kernel
  EXPECT_FALSE(conv1d_time_major(random_values({10, 3}, 8), *packed, 3, 0, 1, {}));  // stride 0
}

TEST(SingleQueryAttentionTest, MatchesAttention) {
  // Few keys (one task, on the calling thread) to many (split over the
  // workers, the last run of keys short), and large-v3-turbo's 20 heads.
  for (const auto& [keys, width, heads] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 8, 2}, {5, 8, 1},
                                           {37, 160, 2}, {100, 64, 4}, {33, 1280, 20}, {1500, 512, 8}}) {
    const Tensor q = random_values({1, width}, static_cast<unsigned>(keys), 2.0f);
    const Tensor k = random_values({keys, width}, static_cast<unsigned>(keys + 1), 2.0f);
    const Tensor v = random_values({keys, width}, static_cast<unsigned>(keys + 2));
    expect_near_tensors(single_query_attention(q, k, v, heads), attention(q, k, v, heads), 2e-5,
                        fmt::format("{} keys, width {}, {} heads", keys, width, heads));
  }
  const Tensor q = random_values({1, 8}, 1);
  EXPECT_FALSE(single_query_attention(q, random_values({3, 6}, 2), random_values({3, 6}, 3), 2));
  EXPECT_FALSE(single_query_attention(random_values({2, 8}, 4), random_values({3, 8}, 5), random_values({3, 8}, 6), 2));
  EXPECT_FALSE(single_query_attention(q, random_values({3, 8}, 7), random_values({3, 8}, 8), 3));
}

TEST(SingleQueryAttentionTest, TheSameNumbersOnOneThread) {
  // A loop started inside a task runs on that thread alone.
  const Tensor q = random_values({1, 512}, 30, 2.0f);
  const Tensor k = random_values({1500, 512}, 31, 2.0f);
  const Tensor v = random_values({1500, 512}, 32);
  auto spread = single_query_attention(q, k, v, 8);
  ASSERT_TRUE(spread);
  std::vector<Result<Tensor>> alone(2);
  parallel_for(2, [&](std::size_t t) { alone[t] = single_query_attention(q, k, v, 8); });
  for (const auto& one : alone) {
    ASSERT_TRUE(one);
    EXPECT_TRUE(std::equal(one->values().begin(), one->values().end(), spread->values().begin()));
  }
}

TEST(LinearFewRowsTest, SameValuesAsLinearWhateverTheSplit) {
  // Weights of a few kilobytes (one task) to megabytes (split over the
  // workers), output counts off the panel width, every epilogue part.
  for (const auto& [in, out] : {std::pair<std::size_t, std::size_t>{7, 5}, {64, 100}, {512, 1000}, {300, 2051}, {512, 4100}}) {
    const Tensor weight = random_values({out, in}, static_cast<unsigned>(in + out));
    auto packed = PackedWeight::pack(weight);
    ASSERT_TRUE(packed);
    const Tensor bias = random_values({out}, 11), scale = random_values({out}, 12);
    for (std::size_t rows = 1; rows <= kFewRows + 1; ++rows) {
      const Tensor x = random_values({rows, in}, static_cast<unsigned>(rows));
      const Tensor residual = random_values({rows, out}, 13);
      LinearEpilogue full;
      full.bias = &bias;
      full.activation = Activation::kGelu;
      full.scale = &scale;
      full.residual = &residual;
      for (const LinearEpilogue& e : {LinearEpilogue{}, full}) {
        const std::string what = fmt::format("[{}, {}] · [{}, {}]ᵀ, epilogue {}", rows, in, out, in, e.bias != nullptr);
        auto want = linear(x, *packed, e);
        ASSERT_TRUE(want) << what;
        // All threads, and fewer under a limit (the split follows the count).
        for (const std::size_t threads : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
          std::optional<WorkerLimit> limit;
          if (threads != 0) limit.emplace(threads);
          auto got = linear_few_rows(x, *packed, e);
          ASSERT_TRUE(got) << what;
          ASSERT_EQ(got->shape(), want->shape()) << what;
          for (std::size_t i = 0; i < want->size(); ++i) {
            ASSERT_EQ((*got)[i], (*want)[i]) << what << " at " << i << " on " << threads << " threads";
          }
        }
      }
    }
  }
  auto packed = PackedWeight::pack(random_values({4, 3}, 14));
  ASSERT_TRUE(packed);
  EXPECT_FALSE(linear_few_rows(random_values({1, 5}, 15), *packed, {}));  // widths differ
  const Tensor short_bias = random_values({3}, 16);
  LinearEpilogue bad;
  bad.bias = &short_bias;
  EXPECT_FALSE(linear_few_rows(random_values({1, 3}, 17), *packed, bad));
}

}  // namespace
}  // namespace zarvo::ai::tensor
