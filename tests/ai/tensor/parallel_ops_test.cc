// The ops at sizes large enough to be split over the worker threads, against
// plain double-precision loops, and the worker loops themselves.
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/tensor/blas.h"
#include "ai/tensor/kernels.h"
#include "ai/tensor/ops.h"
#include "ai/tensor/parallel.h"
#include "linear_reference.h"

namespace zarvo::ai::tensor {
namespace {

using testing::activate;
using testing::EpilogueOperands;
using testing::kEpilogueCases;
using testing::random_tensor;
using testing::reference_product;

// Compares element by element with a margin of tolerance * (1 + |want|): about absolute near zero,
// relative for large values. With 1e-5, a wanted 0 may be off by 1e-5 and a wanted 99 by 1e-3. A
// tolerance of 0 demands equality, and a NaN fails at any tolerance. The ASSERTs leave only this
// helper, so the calling test goes on after a mismatch.
void expect_close(const Tensor& got, const std::vector<double>& want, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << what << " at " << i;
  }
}

// Counts how often each index runs instead of looking at results, so both a skipped task and a
// repeated one show up. The counts include 0, where the body must not run at all, and the
// neighbours of 16.
TEST(ParallelForTest, RunsEveryTaskOnceAlsoNestedAndFromSeveralThreads) {
  for (const std::size_t tasks : {0u, 1u, 2u, 15u, 16u, 17u, 1000u}) {
    // Atomics can be neither copied nor moved, so the vector is built at its final size, with
    // every counter at zero.
    std::vector<std::atomic<int>> runs(tasks);
    parallel_for(tasks, [&](std::size_t i) {
      // A loop started inside a task runs on that thread and still completes.
      std::atomic<int> inner{0};
      parallel_for(3, [&](std::size_t) { inner.fetch_add(1); });
      // The inner counter lives on this task's stack, so the nested loop has to finish before it
      // returns. A task that sees fewer or more than three inner runs adds 100, which the check
      // for exactly 1 below then reports.
      runs[i].fetch_add(inner.load() == 3 ? 1 : 100);
    });
    for (std::size_t i = 0; i < tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << tasks << " tasks, task " << i;
  }
  // Callers on several threads share the workers.
  std::vector<std::thread> callers;
  std::vector<long> sums(6);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    // The loop variable c changes while the threads run, so it is captured by value. Each caller
    // adds to its own sums[c] only, which is why plain longs are enough.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::vector<long> parts(64);
        // Every task writes its own element of parts, and the caller reads them only after
        // parallel_for has returned. A loop that returned early would leave zeros in the sum.
        parallel_for(parts.size(), [&](std::size_t i) { parts[i] = static_cast<long>(i * (c + 1)); });
        for (long p : parts) sums[c] += p;
      }
    });
  }
  for (auto& t : callers) t.join();
  // The indices 0 to 63 add up to 63 * 64 / 2 = 2016, times c + 1 for the caller and 50 for its
  // rounds. Caller 1 must therefore reach 50 * 2016 * 2 = 201600.
  for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 50L * 2016 * static_cast<long>(c + 1));

  std::vector<std::atomic<int>> rows(1001);
  // The ranges are half-open. Wherever they are cut, together they must cover 0 to 1000 without a
  // gap, which would leave a 0, or an overlap, which would leave a 2.
  parallel_rows(rows.size(), 7, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) rows[r].fetch_add(1);
  });
  for (auto& r : rows) ASSERT_EQ(r.load(), 1);
  EXPECT_GE(parallel_threads(), 1u);
}

TEST(ParallelOpsTest, TileGemmsGiveTheNumbersOfTheOwnersGemm) {
  const std::size_t m = 70, n = 90, k = 110;
  const Tensor a = random_tensor({m, k}, 21), b = random_tensor({n, k}, 22);
  // The reference gives an error bound for each element beside its value, so the margin follows
  // the terms of that sum instead of one constant for the whole matrix.
  const auto want = testing::reference_product_with_bounds(a.data(), b.data(), m, n, k);
  std::vector<float> lone(m * n), outside(m * n), inside(m * n);
  // b is stored as n rows of k and multiplied transposed, so its leading dimension is k like that
  // of a, while the output rows are n long.
  sgemm(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, lone.data(), n);
  // Without a single-threaded scope the tile call is the owner's own GEMM:
  // the same call, so the same bits.
  sgemm_tile(Transpose::kNo, Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, outside.data(), n);
  EXPECT_EQ(outside, lone);
  {
    // Declared before the threads and left only after they are joined, so the scope covers the
    // whole of both tile calls.
    ScopedSingleThreadedBlas single;
    std::vector<std::thread> threads;
    // Two halves of the rows from two threads at once. OpenBLAS sums a row
    // at the edge of a call in another order than one inside it, so the
    // halves are checked against the exact product, not the whole call's bits.
    for (const std::size_t half : {0u, 1u}) {
      threads.emplace_back([&, half] {
        // The halves cover the output only because m is even: 70 gives 35 rows each. Half 1 reads
        // a from float 35 * 110 = 3850 and writes from 35 * 90 = 3150, so the two threads share b
        // for reading and never write the same element.
        const std::size_t rows = m / 2;
        sgemm_tile(Transpose::kNo, Transpose::kYes, rows, n, k, 1.0f, a.data() + half * rows * k, k, b.data(), k,
                   0.0f, inside.data() + half * rows * n, n);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < m * n; ++i) {
    ASSERT_NEAR(lone[i], want.values[i], want.bounds[i]) << "whole, at " << i;
    ASSERT_NEAR(inside[i], want.values[i], want.bounds[i]) << "halves, at " << i;
  }
  // An empty sum scales the output by beta.
  std::vector<float> c(4, 2.0f);
  // With k = 0 there is nothing to read, so the null inputs are never followed, and their leading
  // dimensions are 1 because BLAS accepts no smaller one. Each 2 becomes 0.5 * 2 = 1.
  sgemm_tile(Transpose::kNo, Transpose::kNo, 2, 2, 0, 1.0f, nullptr, 1, nullptr, 1, 0.5f, c.data(), 2);
  EXPECT_EQ(c, (std::vector<float>{1, 1, 1, 1}));
}

// The double-precision product is computed once for each shape, and every epilogue case is then
// worked out from it. A mismatch in one case alone thus points at its epilogue and not at the
// product.
TEST(ParallelOpsTest, LinearEpiloguesMatchAPlainLoop) {
  // Small enough for one thread, and large enough to be cut into tiles.
  const struct {
    std::size_t rows, in, out;
  } shapes[] = {{3, 5, 7}, {96, 300, 200}, {130, 64, 1000}};
  for (const auto& shape : shapes) {
    const Tensor x = random_tensor({shape.rows, shape.in}, 1);
    const Tensor w = random_tensor({shape.out, shape.in}, 2, 0.1f);
    const EpilogueOperands operands(shape.rows, shape.out);
    const std::vector<double> product = reference_product(x, w);
    for (const auto& c : kEpilogueCases) {
      const std::string what = fmt::format("{} at {}x{}x{}", c.name, shape.rows, shape.in, shape.out);
      auto y = linear(x, w, operands.for_case(c));
      ASSERT_TRUE(y) << what << ": " << y.error().message();
      const std::vector<double> want = operands.expected(c, product);
      expect_close(*y, want, 1e-5, what);
    }
  }
  // The output would be 4 rows by 5 columns. A length of 4 fits the rows but not the columns, so
  // this also catches a scale checked against the wrong dimension.
  const Tensor x({4, 3}), w({5, 3}), wrong({4});
  LinearEpilogue e;
  e.scale = &wrong;
  auto bad = linear(x, w, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "linear scale has shape [4], expected [5]");
  // The scale is cleared first, so that the residual alone can cause the second refusal.
  e.scale = nullptr;
  e.residual = &wrong;
  EXPECT_FALSE(linear(x, w, e));
}

// A projection through OpenBLAS (the weight is not packed) and attention
// over it: the ops whose products OpenBLAS computes.
struct BlasOps {
  // The seeds are fixed, so every BlasOps holds the same numbers. The 1152 output columns are
  // query, key and value of 384 each, which 6 heads divide into 64 columns apiece.
  Tensor x = random_tensor({200, 384}, 6);
  Tensor w = random_tensor({1152, 384}, 7, 0.05f);
  Tensor bias = random_tensor({1152}, 8);

  // Chains the two ops and copies the result out as plain floats that can be compared with ==. An
  // error in either op comes back as an empty vector, so callers check that their baseline is not
  // empty before they compare with it.
  std::vector<float> run() const {
    auto qkv = linear(x, w, &bias);
    // If the projection failed, its error is passed on and attention is not called on a missing
    // tensor.
    auto context = qkv ? self_attention(*qkv, 6) : Result<Tensor>(std::unexpected(qkv.error()));
    if (!context) return {};
    return {context->values().begin(), context->values().end()};
  }
};

// The results below are compared bit for bit because the ops make them the
// same calls: the cut of a product into tiles and of attention into blocks
// follows the shape and the process's worker count only, and every tile is
// one single-threaded OpenBLAS call, so which thread runs it, how many
// threads are free and what else runs change nothing OpenBLAS sees.
TEST(ParallelOpsTest, ConcurrentOpsGiveTheNumbersOfALoneCall) {
  const BlasOps ops;
  auto run = [&] { return ops.run(); };
  const std::vector<float> lone = run();
  ASSERT_FALSE(lone.empty());
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own slot, so no lock is needed. Equal results are dropped, and the
      // first differing one is kept and ends the rounds.
      for (int round = 0; round < 5 && results[t].empty(); ++round) {
        std::vector<float> got = run();
        if (got != lone) results[t] = std::move(got);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_TRUE(results[t].empty()) << "thread " << t << " differed";
}

TEST(ParallelOpsTest, OpsGiveTheSameNumbersOnFewerThreads) {
  const BlasOps ops;
  // The baseline runs with no limit set by this test, and each restricted run below has to match
  // it exactly, without a tolerance.
  const std::vector<float> all = ops.run();
  ASSERT_FALSE(all.empty());
  for (const std::size_t threads : {1u, 2u, 3u}) {
    // The limit ends with the loop body, so the three limits are applied one after another and do
    // not nest.
    WorkerLimit limit(threads);
    EXPECT_EQ(ops.run(), all) << "under a limit of " << threads << " threads";
  }
  // A loop started inside a task runs on that thread alone.
  std::vector<std::vector<float>> nested(2);
  parallel_for(nested.size(), [&](std::size_t t) { nested[t] = ops.run(); });
  for (const auto& one : nested) EXPECT_EQ(one, all) << "inside a task";
  // Beside an index build that holds OpenBLAS to one thread.
  {
    ScopedSingleThreadedBlas elsewhere;
    EXPECT_EQ(ops.run(), all) << "in a single-threaded scope";
  }
}

// Scaled dot-product attention in doubles, one head and one query at a time. Head h owns the
// columns from h * dh to h * dh + dh - 1 in queries, keys, values and output alike. An empty
// padding vector hides nothing; otherwise a 0 hides that key from every query.
std::vector<double> reference_attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads,
                                        const std::vector<std::uint8_t>& padding, bool causal) {
  const std::size_t nq = q.dim(0), nk = k.dim(0), width = q.dim(1), dh = width / heads;
  std::vector<double> out(nq * width, 0.0);
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t i = 0; i < nq; ++i) {
      // Hidden keys keep minus infinity, which the exponential below turns into a weight of
      // exactly zero.
      std::vector<double> s(nk, -INFINITY);
      double max = -INFINITY;
      for (std::size_t j = 0; j < nk; ++j) {
        // With as many keys as queries, query i sees the keys up to i. With 40 queries over 700
        // keys the offset is 660, so query 0 sees keys 0 to 660 and query 39 sees them all. The
        // subtraction is unsigned and expects at least as many keys as queries.
        if ((!padding.empty() && padding[j] == 0) || (causal && j > i + (nk - nq))) continue;
        double dot = 0;
        for (std::size_t c = 0; c < dh; ++c) dot += static_cast<double>(q[i * width + h * dh + c]) * k[j * width + h * dh + c];
        s[j] = dot / std::sqrt(static_cast<double>(dh));
        max = std::max(max, s[j]);
      }
      // A query with every key hidden keeps its zeros. Going on would subtract infinity from
      // infinity and fill the row with NaN.
      if (max == -INFINITY) continue;
      double total = 0;
      // Taking the maximum off first keeps each exponential at 1 or below, so none overflows. The
      // largest term is exactly 1, so the total cannot be zero. The scores are replaced by their
      // exponentials in the same pass.
      for (double& e : s) total += (e = std::exp(e - max));
      for (std::size_t j = 0; j < nk; ++j) {
        for (std::size_t c = 0; c < dh; ++c) out[i * width + h * dh + c] += s[j] / total * v[j * width + h * dh + c];
      }
    }
  }
  return out;
}

// Runs both entry points on the same numbers: self_attention on the joined projection and
// attention on its three split parts. Both are held to the same reference, so a slip in how the
// fused form finds its columns shows up on its own.
TEST(ParallelOpsTest, AttentionOverHeadsAndQueryBlocksMatchesAPlainLoop) {
  const std::size_t heads = 4, width = 64;
  for (const std::size_t n : {5u, 150u, 301u}) {
    const Tensor qkv = random_tensor({n, 3 * width}, 9);
    auto parts = split_columns(qkv, 3);
    ASSERT_TRUE(parts);
    std::vector<std::uint8_t> padding(n, 1);
    // Hides tokens 0, 3, 6 and so on. Even at 5 tokens this leaves 1, 2 and 4 visible, so no query
    // is without a key.
    for (std::size_t j = 0; j < n; j += 3) padding[j] = 0;
    const struct {
      const char* name;
      bool padded, causal;
    } cases[] = {{"open", false, false}, {"padded", true, false}, {"causal", false, true}};
    for (const auto& c : cases) {
      const std::string what = fmt::format("{} over {} tokens", c.name, n);
      AttentionMask mask;
      if (c.padded) mask.key_padding = padding;
      mask.causal = c.causal;
      auto fused = self_attention(qkv, heads, mask);
      auto split = attention((*parts)[0], (*parts)[1], (*parts)[2], heads, mask);
      ASSERT_TRUE(fused && split) << what;
      const auto want = reference_attention((*parts)[0], (*parts)[1], (*parts)[2], heads,
                                            c.padded ? padding : std::vector<std::uint8_t>{}, c.causal);
      expect_close(*fused, want, 1e-5, what + " (fused projection)");
      expect_close(*split, want, 1e-5, what);
    }
  }
  // Cross-attention: fewer queries than keys, the causal offset counted from the end.
  const Tensor q = random_tensor({40, width}, 10), k = random_tensor({700, width}, 11), v = random_tensor({700, width}, 12);
  for (const bool causal : {false, true}) {
    AttentionMask mask;
    mask.causal = causal;
    auto out = attention(q, k, v, heads, mask);
    ASSERT_TRUE(out);
    expect_close(*out, reference_attention(q, k, v, heads, {}, causal), 1e-5, causal ? "cached causal" : "cross");
  }
  EXPECT_FALSE(self_attention(Tensor({4, 10}), 2));  // 10 columns are not three equal parts
  EXPECT_FALSE(self_attention(Tensor({4, 12}), 3));  // 4 is not a multiple of 3 heads
}

// The channel-major conv1d serves as the reference. It already includes the bias, so only the
// activation and the residual are added by hand to match the epilogue of the time-major op.
TEST(ParallelOpsTest, TimeMajorConvolutionMatchesTheChannelMajorOne) {
  const struct {
    std::size_t cin, cout, time, stride;
  } shapes[] = {{3, 4, 9, 1}, {3, 4, 9, 2}, {80, 64, 301, 1}, {64, 96, 300, 2}, {64, 96, 301, 2}};
  for (const auto& s : shapes) {
    const std::string what = fmt::format("{}→{} channels over {} steps, stride {}", s.cin, s.cout, s.time, s.stride);
    const Tensor input = random_tensor({s.cin, s.time}, 13);
    const Tensor weight = random_tensor({s.cout, s.cin, 3}, 14, 0.2f);
    const Tensor bias = random_tensor({s.cout}, 15);
    auto reference = conv1d(input, weight, &bias, s.stride, 1);
    ASSERT_TRUE(reference) << what;
    // The residual must have the shape of the output, so the number of output steps is taken from
    // the reference before the residual is made.
    const std::size_t tout = reference->dim(1);
    const Tensor residual = random_tensor({tout, s.cout}, 16);
    auto packed = conv1d_time_major_weight(weight);
    ASSERT_TRUE(packed) << what;
    LinearEpilogue e;
    e.bias = &bias;
    e.activation = Activation::kGelu;
    e.residual = &residual;
    auto out = conv1d_time_major(transpose2d(input), *packed, 3, s.stride, 1, e);
    ASSERT_TRUE(out) << what << ": " << out.error().message();
    ASSERT_EQ(out->shape(), (Shape{tout, s.cout})) << what;
    std::vector<double> want(tout * s.cout);
    for (std::size_t t = 0; t < tout; ++t) {
      for (std::size_t o = 0; o < s.cout; ++o) {
        // The reference holds one row per channel and the result one row per step, so the indices
        // swap. With 4 channels, step 2 of channel 1 is element 1 * tout + 2 there and 2 * 4 + 1 =
        // 9 here. The activation comes before the residual, which is added unchanged.
        want[t * s.cout + o] = activate((*reference)[o * tout + t], Activation::kGelu) + residual[t * s.cout + o];
      }
    }
    expect_close(*out, want, 1e-5, what);
  }
  auto packed = conv1d_time_major_weight(Tensor({4, 3, 3}));
  ASSERT_TRUE(packed);
  EXPECT_FALSE(conv1d_time_major(Tensor({9, 2}), *packed, 3, 1, 1, {}));  // 2 channels, weight wants 3
  EXPECT_FALSE(conv1d_time_major(Tensor({9, 3}), *packed, 3, 0, 1, {}));  // stride 0
}

// All expected values are worked out from x before any op runs. The in-place ops then each start
// from a new Tensor made from x, and their writes must not show in x, because later checks start
// from it again.
TEST(ParallelOpsTest, RowOpsMatchAPlainLoop) {
  const std::size_t rows = 700, cols = 96;
  const Tensor x = random_tensor({rows, cols}, 17, 3.0f);
  const Tensor gamma = random_tensor({cols}, 18), beta = random_tensor({cols}, 19);
  std::vector<double> normed(rows * cols), soft(rows * cols), gelu(rows * cols), sum(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0, max = -INFINITY, total = 0;
    for (std::size_t c = 0; c < cols; ++c) mean += x[r * cols + c] / static_cast<double>(cols);
    // The variance divides by the number of columns, not by one less, and epsilon goes inside the
    // square root below. Either choice made differently would shift every normalized value.
    for (std::size_t c = 0; c < cols; ++c) var += std::pow(x[r * cols + c] - mean, 2) / static_cast<double>(cols);
    for (std::size_t c = 0; c < cols; ++c) max = std::max(max, static_cast<double>(x[r * cols + c]));
    for (std::size_t c = 0; c < cols; ++c) total += std::exp(x[r * cols + c] - max);
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = x[r * cols + c];
      normed[r * cols + c] = (v - mean) / std::sqrt(var + 1e-5) * gamma[c] + beta[c];
      soft[r * cols + c] = std::exp(v - max) / total;
      gelu[r * cols + c] = activate(v, Activation::kGelu);
      sum[r * cols + c] = 2 * v;
    }
  }
  auto out_of_place = layer_norm(x, gamma, beta, 1e-5f);
  ASSERT_TRUE(out_of_place);
  expect_close(*out_of_place, normed, 1e-5, "layer norm");
  Tensor in_place = x;
  ASSERT_TRUE(layer_norm_in_place(in_place, gamma, beta, 1e-5f));
  // Both forms of layer norm must agree to the last bit, a stricter demand than the tolerance
  // against the reference above.
  EXPECT_EQ(std::vector<float>(in_place.values().begin(), in_place.values().end()),
            std::vector<float>(out_of_place->values().begin(), out_of_place->values().end()));
  EXPECT_FALSE(layer_norm(x, Tensor({3}), beta, 1e-5f));
  Tensor s = x;
  softmax_rows_in_place(s);
  expect_close(s, soft, 1e-6, "softmax");
  Tensor g = x;
  activate_in_place(g, Activation::kGelu);
  expect_close(g, gelu, 1e-6, "gelu");
  Tensor doubled = x;
  ASSERT_TRUE(add_in_place(doubled, x));
  // Adding a float to itself only raises its exponent, so the result is exact and the tolerance
  // can be 0.
  expect_close(doubled, sum, 0, "add");
}

TEST(ParallelOpsTest, RowKernelsOfBothBuildsMatchAPlainLoop) {
  std::vector<const ElementwiseKernels*> builds = {&generic_kernels()};
  __builtin_cpu_init();
  // A kernel is called only if the processor reports its instruction sets, since running it
  // elsewhere would stop the test with an illegal instruction. The generic build is always tested.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) builds.push_back(&avx2_kernels());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    builds.push_back(&avx512_kernels());
  }
  std::mt19937 rng(20);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  // An AVX2 register holds 8 floats and an AVX-512 one 16, so these lengths include whole
  // registers, one element too few, one too many and a row of a single element.
  for (const std::size_t n : {1u, 15u, 16u, 17u, 100u, 768u}) {
    std::vector<float> a(n), b(n), gamma(n), beta(n);
    for (float& v : a) v = normal(rng);
    for (float& v : b) v = normal(rng);
    for (float& v : gamma) v = normal(rng);
    for (float& v : beta) v = normal(rng);
    double mean = 0, var = 0;
    for (float v : a) mean += v / static_cast<double>(n);
    for (float v : a) var += (v - mean) * (v - mean) / static_cast<double>(n);
    for (const ElementwiseKernels* k : builds) {
      SCOPED_TRACE(n);
      EXPECT_EQ(k->row_max(a.data(), n), *std::max_element(a.begin(), a.end()));
      // scale, add and multiply overwrite their first argument, so each gets its own copy of a.
      // Layer norm writes to a separate output.
      std::vector<float> out(n), scaled = a, summed = a, multiplied = a;
      k->scale(scaled.data(), n, 3.0f);
      k->add(summed.data(), b.data(), n);
      k->multiply(multiplied.data(), b.data(), n);
      k->layer_norm(a.data(), out.data(), n, gamma.data(), beta.data(), 1e-5f);
      for (std::size_t i = 0; i < n; ++i) {
        // One multiplication or addition per element is rounded the same way at any vector width,
        // so these three are compared exactly. Layer norm sums over the row in an order that may
        // differ between builds and gets a tolerance.
        EXPECT_EQ(scaled[i], a[i] * 3.0f);
        EXPECT_EQ(summed[i], a[i] + b[i]);
        EXPECT_EQ(multiplied[i], a[i] * b[i]);
        // At length 1 the value equals its mean and the variance is 0. Epsilon keeps the divisor
        // above zero, and the expected result is just beta.
        const double want = (a[i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
        EXPECT_NEAR(out[i], want, 1e-5 * (1 + std::fabs(want)));
      }
    }
  }
}

TEST(ParallelOpsTest, OneQueryAttentionKernelsOfEveryBuildMatchAPlainLoop) {
  std::vector<const ElementwiseKernels*> builds = {&generic_kernels()};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) builds.push_back(&avx2_kernels());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    builds.push_back(&avx512_kernels());
  }
  std::mt19937 rng(21);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Rows in pairs and one left over, head widths off and on the vector
  // widths.
  for (const auto& [count, heads, dh] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 1, 1}, {2, 3, 5},
                                         {7, 2, 16}, {32, 8, 64}, {5, 20, 64}}) {
    const std::size_t width = heads * dh;
    // A row holds all heads side by side, while weights holds count values for head 0, then count
    // for head 1, and so on. dots below uses that same head-first order.
    std::vector<float> q(width), rows(count * width), weights(heads * count), start(width);
    for (float& v : q) v = normal(rng);
    for (float& v : rows) v = normal(rng);
    for (float& v : weights) v = normal(rng);
    for (float& v : start) v = normal(rng);
    for (const ElementwiseKernels* k : builds) {
      SCOPED_TRACE(fmt::format("{} rows, {} heads of {}", count, heads, dh));
      std::vector<float> dots(heads * count);
      k->head_dots(q.data(), rows.data(), count, heads, dh, 0.5f, dots.data());
      // The sums begin from random numbers instead of zeros, so a kernel that overwrites its
      // output instead of adding to it fails.
      std::vector<float> sums = start;
      k->head_weighted_add(sums.data(), rows.data(), count, heads, dh, weights.data());
      // The same rows read as one head's values at a stride.
      std::vector<float> strided = start;
      // Here the whole row counts as one head, so only the first count weights are used, and the
      // distance between rows and the number of columns are both width.
      k->weighted_rows_add(strided.data(), rows.data(), width, count, width, weights.data());
      for (std::size_t h = 0; h < heads; ++h) {
        for (std::size_t j = 0; j < count; ++j) {
          double want = 0;
          for (std::size_t i = 0; i < dh; ++i) want += static_cast<double>(q[h * dh + i]) * rows[j * width + h * dh + i];
          // The kernel was given a factor of 0.5, so its result is half the plain dot product. The
          // margin is taken from the product before halving.
          EXPECT_NEAR(dots[h * count + j], 0.5 * want, 1e-5 * (1 + std::fabs(want)));
        }
        for (std::size_t i = 0; i < dh; ++i) {
          double want = start[h * dh + i];
          for (std::size_t j = 0; j < count; ++j) {
            want += static_cast<double>(weights[h * count + j]) * rows[j * width + h * dh + i];
          }
          EXPECT_NEAR(sums[h * dh + i], want, 1e-5 * (1 + std::fabs(want)));
        }
      }
      for (std::size_t i = 0; i < width; ++i) {
        double want = start[i];
        for (std::size_t j = 0; j < count; ++j) want += static_cast<double>(weights[j]) * rows[j * width + i];
        EXPECT_NEAR(strided[i], want, 1e-5 * (1 + std::fabs(want)));
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::ai::tensor
