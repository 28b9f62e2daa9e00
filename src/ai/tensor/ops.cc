#include "ai/tensor/ops.h"
#include "ai/tensor/thread_scratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "ai/tensor/blas.h"
#include "ai/tensor/kernels.h"
#include "ai/tensor/packed_gemm_kernels.h"
#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

// Element-wise loops are split into ranges of at least this many values.
constexpr std::size_t kParallelValues = 16384;

// A few kilobytes to a megabyte per thread, kept between calls so a model's
// forward pass does not allocate per tile.
std::vector<float>& scratch(std::size_t values) {
  static ThreadScratch buffers;
  return buffers.at_least(values);
}


// A linear layer's epilogue as raw rows.
struct Epilogue {
  const float* bias = nullptr;
  std::optional<Activation> activation;
  const float* scale = nullptr;
  const float* residual = nullptr;
  std::size_t residual_stride = 0;
};

// Applies the epilogue to `count` outputs of one row, those of columns
// [col, col + count); `acc` holds the products and may be `out`.
void finish_row(const Epilogue& e, const float* acc, float* out, std::size_t row, std::size_t col,
                std::size_t count) {
  const ElementwiseKernels& k = kernels();
  if (acc != out) std::memcpy(out, acc, count * sizeof(float));
  if (e.bias != nullptr) k.add(out, e.bias + col, count);
  if (e.activation) apply_activation(out, count, *e.activation);
  if (e.scale != nullptr) k.multiply(out, e.scale + col, count);
  if (e.residual != nullptr) k.add(out, e.residual + row * e.residual_stride + col, count);
}

// One tile of c = epilogue(a · wᵀ): rows [m0, m1), columns [n0, n1).
void gemm_nt_tile(std::size_t m0, std::size_t m1, std::size_t n0, std::size_t n1, std::size_t k,
                  const float* a, std::size_t lda, const float* w, std::size_t ldw, float* c, std::size_t ldc,
                  const Epilogue& e, bool on_workers) {
  const std::size_t rows = m1 - m0, cols = n1 - n0;
  const auto gemm = on_workers ? &sgemm_tile : &sgemm;
  if (e.residual == nullptr) {
    float* out = c + m0 * ldc + n0;
    gemm(Transpose::kNo, Transpose::kYes, rows, cols, k, 1.0f, a + m0 * lda, lda, w + n0 * ldw, ldw, 0.0f, out,
         ldc);
    if (e.bias == nullptr && !e.activation && e.scale == nullptr) return;
    for (std::size_t r = 0; r < rows; ++r) finish_row(e, out + r * ldc, out + r * ldc, m0 + r, n0, cols);
    return;
  }
  // The residual may be the output itself, so the products go to scratch
  // and each value is read before it is written.
  float* acc = scratch(rows * cols).data();
  gemm(Transpose::kNo, Transpose::kYes, rows, cols, k, 1.0f, a + m0 * lda, lda, w + n0 * ldw, ldw, 0.0f, acc,
       cols);
  for (std::size_t r = 0; r < rows; ++r) {
    float* out = c + (m0 + r) * ldc + n0;
    const float* res = e.residual + (m0 + r) * e.residual_stride + n0;
    float* row = acc + r * cols;
    Epilogue rest = e;
    rest.residual = nullptr;
    finish_row(rest, row, row, m0 + r, n0, cols);
    kernels().add(row, res, cols);
    std::memcpy(out, row, cols * sizeof(float));
  }
}

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// c[m, n] = epilogue(a[m, k] · w[n, k]ᵀ), a and c with row strides. Large
// products are cut into tiles that run single-threaded OpenBLAS on the
// workers, small ones are one call that OpenBLAS runs on one thread. The cut
// depends on the shape and split_threads() only: OpenBLAS's bits for a value
// depend on where its row and column fall in a call (its edge kernels sum
// in another order), so a cut that followed a WorkerLimit would change the
// numbers.
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* w,
             std::size_t ldw, float* c, std::size_t ldc, const Epilogue& e) {
  if (m == 0 || n == 0) return;
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const std::size_t threads = flops < kParallelFlops ? 1 : split_threads();
  if (threads == 1) {
    gemm_nt_tile(0, m, 0, n, k, a, lda, w, ldw, c, ldc, e, false);
    return;
  }
  // Each tile packs its rows of a and of w again, so the cut is chosen for
  // the least time counting the packing (a packed value costs about eight
  // multiply-adds), a fixed cost per tile, the rounds of tiles over the
  // threads, and half a tile of slack: on a busy machine one thread is often
  // late, and smaller tiles let the others take over more of its share.
  // Column tiles are multiples of 16 and row tiles of 4, the widths of
  // OpenBLAS's kernels here.
  constexpr double kPackCost = 8.0;
  constexpr double kTileCost = 1e5;
  std::size_t best_m = m, best_n = n;
  double best_cost = -1;
  for (std::size_t n_parts = 1; n_parts <= 4 * threads; ++n_parts) {
    const std::size_t tile_n = std::min(n, round_up((n + n_parts - 1) / n_parts, 16));
    const std::size_t n_tiles = (n + tile_n - 1) / tile_n;
    if (n_tiles < n_parts) continue;  // the same cut as a smaller count
    for (const std::size_t target : {threads, 2 * threads, 4 * threads}) {
      const std::size_t m_parts = std::max<std::size_t>(1, target / n_tiles);
      const std::size_t tile_m = std::min(m, round_up((m + m_parts - 1) / m_parts, 4));
      const std::size_t tiles = n_tiles * ((m + tile_m - 1) / tile_m);
      const double rounds = static_cast<double>((tiles + threads - 1) / threads);
      const double tile = static_cast<double>(k) * (static_cast<double>(tile_m * tile_n) +
                                                    kPackCost * static_cast<double>(tile_m + tile_n)) +
                          kTileCost;
      const double cost = (rounds + 0.5) * tile;
      if (best_cost < 0 || cost < best_cost) {
        best_cost = cost;
        best_m = tile_m;
        best_n = tile_n;
      }
    }
  }
  const std::size_t row_tiles = (m + best_m - 1) / best_m;
  const std::size_t col_tiles = (n + best_n - 1) / best_n;
  ScopedSingleThreadedBlas single;
  parallel_for(row_tiles * col_tiles, [&](std::size_t t) {
    const std::size_t i = t / col_tiles, j = t % col_tiles;
    gemm_nt_tile(i * best_m, std::min(m, (i + 1) * best_m), j * best_n, std::min(n, (j + 1) * best_n), k, a,
                 lda, w, ldw, c, ldc, e, true);
  });
}

bool has_work(const Epilogue& e) {
  return e.bias != nullptr || e.activation || e.scale != nullptr || e.residual != nullptr;
}

// The cut of a product into tiles for the workers, in whole kernel tiles:
// the least time counting the reads of both operands per tile (a read value
// costs about two multiply-adds), a fixed cost per tile, the rounds of tiles
// over the threads and half a tile of slack for a thread the system delays.
struct TileCut {
  std::size_t rows, cols;
};

TileCut cut_packed(std::size_t m, std::size_t n, std::size_t k, std::size_t threads, std::size_t row_step,
                   std::size_t col_step) {
  constexpr double kReadCost = 2.0;
  constexpr double kTileCost = 2e4;
  TileCut best{m, n};
  double best_cost = -1;
  for (std::size_t n_parts = 1; n_parts <= 4 * threads; ++n_parts) {
    const std::size_t tile_n = std::min(n, round_up((n + n_parts - 1) / n_parts, col_step));
    const std::size_t n_tiles = (n + tile_n - 1) / tile_n;
    if (n_tiles < n_parts) continue;  // the same cut as a smaller count
    for (const std::size_t target : {threads, 2 * threads, 4 * threads}) {
      const std::size_t m_parts = std::max<std::size_t>(1, target / n_tiles);
      const std::size_t tile_m = std::min(m, round_up((m + m_parts - 1) / m_parts, row_step));
      const std::size_t tiles = n_tiles * ((m + tile_m - 1) / tile_m);
      const double rounds = static_cast<double>((tiles + threads - 1) / threads);
      const double tile = static_cast<double>(k) * (static_cast<double>(tile_m * tile_n) +
                                                    kReadCost * static_cast<double>(tile_m + tile_n)) +
                          kTileCost;
      const double cost = (rounds + 0.5) * tile;
      if (best_cost < 0 || cost < best_cost) {
        best_cost = cost;
        best = {tile_m, tile_n};
      }
    }
  }
  return best;
}

// c[m, n] = epilogue(a[m, k] · wᵀ) with the packed kernels; c must not be
// the residual (each tile's products overwrite c before the epilogue).
void packed_gemm(std::size_t m, const float* a, std::size_t lda, const PackedWeight& w, float* c,
                 std::size_t ldc, const Epilogue& e) {
  const std::size_t n = w.out_features(), k = w.in_features();
  if (m == 0 || n == 0) return;
  const PackedGemmKernels& kernel = packed_gemm_kernels();
  const bool finish = has_work(e);
  // Columns [c0, c1) start at a panel boundary.
  auto block = [&](std::size_t m0, std::size_t m1, std::size_t c0, std::size_t c1) {
    const std::size_t panels = (c1 - c0 + kPackedPanel - 1) / kPackedPanel;
    float* out = c + m0 * ldc + c0;
    if (k == 0) {
      for (std::size_t r = m0; r < m1; ++r) std::fill(c + r * ldc + c0, c + r * ldc + c1, 0.0f);
    } else {
      kernel.product(a + m0 * lda, lda, m1 - m0, w.data() + (c0 / kPackedPanel) * k * kPackedPanel, k, panels,
                     out, ldc, c1 - c0);
    }
    if (!finish) return;
    for (std::size_t r = m0; r < m1; ++r) finish_row(e, c + r * ldc + c0, c + r * ldc + c0, r, c0, c1 - c0);
  };
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const std::size_t threads = flops < kParallelFlops ? 1 : parallel_threads();
  if (threads == 1) {
    block(0, m, 0, n);
    return;
  }
  const TileCut cut =
      cut_packed(m, n, k, threads, kernel.tile_rows, kernel.tile_panels * kPackedPanel);
  const std::size_t row_tiles = (m + cut.rows - 1) / cut.rows;
  const std::size_t col_tiles = (n + cut.cols - 1) / cut.cols;
  parallel_for(row_tiles * col_tiles, [&](std::size_t t) {
    const std::size_t i = t / col_tiles, j = t % col_tiles;
    block(i * cut.rows, std::min(m, (i + 1) * cut.rows), j * cut.cols, std::min(n, (j + 1) * cut.cols));
  });
}

Status check_epilogue(const LinearEpilogue& e, std::size_t rows, std::size_t out, std::string_view what) {
  if (e.bias != nullptr && e.bias->size() != out) {
    return make_errorf(ErrorKind::kInvalidInput, "{} bias has shape {}, expected [{}]", what,
                       shape_text(e.bias->shape()), out);
  }
  if (e.scale != nullptr && e.scale->size() != out) {
    return make_errorf(ErrorKind::kInvalidInput, "{} scale has shape {}, expected [{}]", what,
                       shape_text(e.scale->shape()), out);
  }
  if (e.residual != nullptr && (e.residual->rank() == 0 || e.residual->rows() != rows || e.residual->cols() != out)) {
    return make_errorf(ErrorKind::kInvalidInput, "{} residual has shape {}, expected [{}, {}]", what,
                       shape_text(e.residual->shape()), rows, out);
  }
  return ok();
}

Epilogue raw_epilogue(const LinearEpilogue& e) {
  Epilogue raw;
  raw.bias = e.bias != nullptr ? e.bias->data() : nullptr;
  raw.activation = e.activation;
  raw.scale = e.scale != nullptr ? e.scale->data() : nullptr;
  if (e.residual != nullptr) {
    raw.residual = e.residual->data();
    raw.residual_stride = e.residual->cols();
  }
  return raw;
}

Status expect_rank(const Tensor& t, std::size_t rank, std::string_view what) {
  if (t.rank() != rank) {
    return make_errorf(ErrorKind::kInvalidInput, "{} must have rank {}, has shape {}", what, rank,
                       shape_text(t.shape()));
  }
  return ok();
}

Status expect_bias(const Tensor* bias, std::size_t n, std::string_view what) {
  if (bias != nullptr && bias->size() != n) {
    return make_errorf(ErrorKind::kInvalidInput, "{} bias has shape {}, expected [{}]", what,
                       shape_text(bias->shape()), n);
  }
  return ok();
}

}  // namespace

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  LinearEpilogue epilogue;
  epilogue.bias = bias;
  return linear(x, weight, epilogue);
}

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const LinearEpilogue& epilogue) {
  ZARVO_TRY(expect_rank(weight, 2, "linear weight"));
  const std::size_t in = weight.dim(1);
  const std::size_t out = weight.dim(0);
  if (x.rank() == 0 || x.cols() != in) {
    return make_errorf(ErrorKind::kInvalidInput, "linear input {} does not match weight {}",
                       shape_text(x.shape()), shape_text(weight.shape()));
  }
  const std::size_t rows = x.rows();
  ZARVO_TRY(check_epilogue(epilogue, rows, out, "linear"));
  Shape shape = x.shape();
  shape.back() = out;
  Tensor y = Tensor::uninitialized(std::move(shape));
  gemm_nt(rows, out, in, x.data(), in, weight.data(), in, y.mutable_data(), out, raw_epilogue(epilogue));
  return y;
}

Result<PackedWeight> PackedWeight::pack(const Tensor& weight) {
  ZARVO_TRY(expect_rank(weight, 2, "packed weight"));
  PackedWeight packed;
  packed.out_ = weight.dim(0);
  packed.in_ = weight.dim(1);
  const std::size_t panels = (packed.out_ + kPackedPanel - 1) / kPackedPanel;
  const std::size_t count = std::max<std::size_t>(1, panels * packed.in_ * kPackedPanel);
  // Cache-line aligned, so no load of a panel row straddles two lines.
  constexpr std::align_val_t kAlign{64};
  float* values = static_cast<float*>(::operator new(count * sizeof(float), kAlign));
  packed.values_ = std::shared_ptr<const float>(values, [](const float* p) {
    ::operator delete(const_cast<float*>(p), std::align_val_t{64});
  });
  std::fill(values, values + count, 0.0f);
  const float* src = weight.data();
  for (std::size_t o = 0; o < packed.out_; ++o) {
    float* panel = values + (o / kPackedPanel) * packed.in_ * kPackedPanel + o % kPackedPanel;
    for (std::size_t i = 0; i < packed.in_; ++i) panel[i * kPackedPanel] = src[o * packed.in_ + i];
  }
  return packed;
}

Result<Tensor> linear(const Tensor& x, const PackedWeight& weight, const LinearEpilogue& epilogue) {
  const std::size_t in = weight.in_features();
  const std::size_t out = weight.out_features();
  if (x.rank() == 0 || x.cols() != in) {
    return make_errorf(ErrorKind::kInvalidInput, "linear input {} does not match weight [{}, {}]",
                       shape_text(x.shape()), out, in);
  }
  const std::size_t rows = x.rows();
  ZARVO_TRY(check_epilogue(epilogue, rows, out, "linear"));
  Shape shape = x.shape();
  shape.back() = out;
  Tensor y = Tensor::uninitialized(std::move(shape));
  packed_gemm(rows, x.data(), in, weight, y.mutable_data(), out, raw_epilogue(epilogue));
  return y;
}

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  ZARVO_TRY(expect_rank(a, 2, "matmul left"));
  ZARVO_TRY(expect_rank(b, 2, "matmul right"));
  if (a.dim(1) != b.dim(0)) {
    return make_errorf(ErrorKind::kInvalidInput, "matmul of {} and {}", shape_text(a.shape()),
                       shape_text(b.shape()));
  }
  const std::size_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
  Tensor c({m, n});
  sgemm(Transpose::kNo, Transpose::kNo, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
        c.mutable_data(), n);
  return c;
}

Status add_in_place(Tensor& x, const Tensor& y) {
  if (x.shape() != y.shape()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot add {} to {}", shape_text(y.shape()),
                       shape_text(x.shape()));
  }
  float* dst = x.mutable_data();
  const float* src = y.data();
  parallel_rows(x.size(), kParallelValues,
                [&](std::size_t begin, std::size_t end) { kernels().add(dst + begin, src + begin, end - begin); });
  return ok();
}

Status add_row_in_place(Tensor& x, const Tensor& row) {
  if (x.rank() == 0 || row.size() != x.cols()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot add row {} to {}", shape_text(row.shape()),
                       shape_text(x.shape()));
  }
  float* dst = x.mutable_data();
  const std::size_t cols = x.cols();
  for (std::size_t r = 0; r < x.rows(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) dst[r * cols + c] += row[c];
  }
  return ok();
}

Status mul_row_in_place(Tensor& x, const Tensor& row) {
  if (x.rank() == 0 || row.size() != x.cols()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot scale {} by row {}", shape_text(x.shape()),
                       shape_text(row.shape()));
  }
  float* dst = x.mutable_data();
  const std::size_t cols = x.cols();
  for (std::size_t r = 0; r < x.rows(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) dst[r * cols + c] *= row[c];
  }
  return ok();
}

Result<std::vector<Tensor>> split_columns(const Tensor& x, std::size_t parts) {
  if (x.rank() != 2 || parts == 0 || x.cols() % parts != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot split the columns of {} into {} parts",
                       shape_text(x.shape()), parts);
  }
  const std::size_t rows = x.rows(), cols = x.cols(), width = cols / parts;
  std::vector<Tensor> out;
  for (std::size_t p = 0; p < parts; ++p) {
    Tensor part({rows, width});
    float* dst = part.mutable_data();
    for (std::size_t r = 0; r < rows; ++r) {
      std::memcpy(dst + r * width, x.data() + r * cols + p * width, width * sizeof(float));
    }
    out.push_back(std::move(part));
  }
  return out;
}

namespace {

Status check_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta) {
  const std::size_t cols = x.cols();
  if (x.rank() == 0 || cols == 0 || gamma.size() != cols || beta.size() != cols) {
    return make_errorf(ErrorKind::kInvalidInput, "layer norm of {} with gamma {} and beta {}",
                       shape_text(x.shape()), shape_text(gamma.shape()), shape_text(beta.shape()));
  }
  return ok();
}

void normalise_rows(const float* in, float* out, std::size_t rows, std::size_t cols, const Tensor& gamma,
                    const Tensor& beta, float eps) {
  const float* g = gamma.data();
  const float* b = beta.data();
  parallel_rows(rows, std::max<std::size_t>(1, kParallelValues / cols), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) kernels().layer_norm(in + r * cols, out + r * cols, cols, g, b, eps);
  });
}

}  // namespace

Status layer_norm_in_place(Tensor& x, const Tensor& gamma, const Tensor& beta, float eps) {
  if (x.empty() && x.rank() > 0 && gamma.size() == x.cols() && beta.size() == x.cols()) return ok();
  ZARVO_TRY(check_norm(x, gamma, beta));
  float* data = x.mutable_data();
  normalise_rows(data, data, x.rows(), x.cols(), gamma, beta, eps);
  return ok();
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps) {
  if (x.empty() && x.rank() > 0 && gamma.size() == x.cols() && beta.size() == x.cols()) return x.clone();
  ZARVO_TRY(check_norm(x, gamma, beta));
  Tensor y = Tensor::uninitialized(x.shape());
  normalise_rows(x.data(), y.mutable_data(), x.rows(), x.cols(), gamma, beta, eps);
  return y;
}

Result<Activation> parse_activation(std::string_view name) {
  if (name == "gelu") return Activation::kGelu;
  if (name == "quick_gelu") return Activation::kQuickGelu;
  if (name == "relu") return Activation::kRelu;
  return make_errorf(ErrorKind::kInvalidInput, "unsupported activation \"{}\"", name);
}

void activate_in_place(Tensor& x, Activation activation) {
  if (x.empty()) return;
  float* data = x.mutable_data();
  parallel_rows(x.size(), kParallelValues,
                [&](std::size_t begin, std::size_t end) { apply_activation(data + begin, end - begin, activation); });
}

namespace {

// Softmax of one row in place; a row with every entry hidden (−inf) becomes
// zeros: nothing to attend to.
void softmax_row(float* row, std::size_t n) {
  if (n == 0) return;
  const ElementwiseKernels& k = kernels();
  const float max = k.row_max(row, n);
  if (max == -std::numeric_limits<float>::infinity()) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  k.scale(row, n, 1.0f / k.exp_shifted(row, n, max));
}

struct AttentionInputs {
  const float* q;
  std::size_t q_stride;
  const float* k;
  std::size_t k_stride;
  const float* v;
  std::size_t v_stride;
  std::size_t queries, keys, width, heads;
};

Status check_mask(const AttentionMask& mask, std::size_t nq, std::size_t nk) {
  if (!mask.key_padding.empty() && mask.key_padding.size() != nk) {
    return make_errorf(ErrorKind::kInvalidInput, "attention mask of {} entries for {} keys",
                       mask.key_padding.size(), nk);
  }
  if (mask.causal && nq > nk) {
    return make_errorf(ErrorKind::kInvalidInput, "causal attention of {} queries over {} keys", nq, nk);
  }
  return ok();
}

// Every head, and for long inputs every block of queries of a head, is one
// task: scores for the block (at most ~1 MB, so they stay in the core's
// cache), the mask, the softmax and the weighted values, written straight
// into the block's columns of the output.
Tensor attend(const AttentionInputs& in, const AttentionMask& mask) {
  const std::size_t nq = in.queries, nk = in.keys, width = in.width, heads = in.heads;
  const std::size_t dh = width / heads;
  Tensor out = Tensor::uninitialized({nq, width});
  float* o = out.mutable_data();
  if (nq == 0) return out;
  if (nk == 0) {
    std::fill(o, o + nq * width, 0.0f);
    return out;
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  constexpr float kHidden = -std::numeric_limits<float>::infinity();
  // The blocks follow the shape and split_threads() only, and every product
  // runs on one OpenBLAS thread (in a single-threaded scope on the workers,
  // or small enough for sgemm to give it one): OpenBLAS's bits for a query
  // depend on the rows beside it in a call and on the threads the call
  // uses, so blocks that followed the threads free at the moment would
  // change the numbers.
  const double flops = 4.0 * static_cast<double>(nq) * static_cast<double>(nk) * static_cast<double>(width);
  const bool on_workers = flops >= kParallelFlops && split_threads() > 1;
  std::size_t block = nq;
  if (on_workers) {
    const std::size_t blocks_per_head = (2 * split_threads() + heads - 1) / heads;
    block = std::max<std::size_t>(16, (nq + blocks_per_head - 1) / blocks_per_head);
  }
  block = std::min({block, nq, std::max<std::size_t>(1, (std::size_t{1} << 18) / nk)});
  const std::size_t blocks = (nq + block - 1) / block;
  const auto gemm = on_workers ? &sgemm_tile : &sgemm;
  auto task = [&](std::size_t t) {
    const std::size_t h = t / blocks;
    const std::size_t r0 = (t % blocks) * block, r1 = std::min(nq, r0 + block);
    const std::size_t rows = r1 - r0;
    // A causal block sees no key past its last query's: those are left out
    // of both products rather than computed and hidden.
    const std::size_t seen = mask.causal ? std::min(nk, r1 + (nk - nq)) : nk;
    float* s = scratch(rows * seen).data();
    gemm(Transpose::kNo, Transpose::kYes, rows, seen, dh, scale, in.q + r0 * in.q_stride + h * dh, in.q_stride,
         in.k + h * dh, in.k_stride, 0.0f, s, seen);
    for (std::size_t i = 0; i < rows; ++i) {
      float* row = s + i * seen;
      if (!mask.key_padding.empty()) {
        for (std::size_t j = 0; j < seen; ++j) {
          if (mask.key_padding[j] == 0) row[j] = kHidden;
        }
      }
      if (mask.causal) {
        const std::size_t visible = r0 + i + (nk - nq) + 1;
        for (std::size_t j = visible; j < seen; ++j) row[j] = kHidden;
      }
      softmax_row(row, seen);
    }
    gemm(Transpose::kNo, Transpose::kNo, rows, dh, seen, 1.0f, s, seen, in.v + h * dh, in.v_stride, 0.0f,
         o + r0 * width + h * dh, width);
  };
  if (on_workers) {
    ScopedSingleThreadedBlas single;
    parallel_for(heads * blocks, task);
  } else {
    for (std::size_t t = 0; t < heads * blocks; ++t) task(t);
  }
  return out;
}

}  // namespace

void softmax_rows_in_place(Tensor& x) {
  if (x.empty()) return;
  float* data = x.mutable_data();
  const std::size_t cols = x.cols();
  parallel_rows(x.rows(), std::max<std::size_t>(1, kParallelValues / cols), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) softmax_row(data + r * cols, cols);
  });
}

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads,
                         const AttentionMask& mask) {
  ZARVO_TRY(expect_rank(q, 2, "attention queries"));
  ZARVO_TRY(expect_rank(k, 2, "attention keys"));
  ZARVO_TRY(expect_rank(v, 2, "attention values"));
  const std::size_t width = q.dim(1);
  const std::size_t nq = q.dim(0);
  const std::size_t nk = k.dim(0);
  if (k.dim(1) != width || v.shape() != k.shape() || heads == 0 || width % heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "attention of queries {}, keys {}, values {} over {} heads",
                       shape_text(q.shape()), shape_text(k.shape()), shape_text(v.shape()), heads);
  }
  ZARVO_TRY(check_mask(mask, nq, nk));
  return attend({q.data(), width, k.data(), width, v.data(), width, nq, nk, width, heads}, mask);
}

Result<Tensor> self_attention(const Tensor& qkv, std::size_t heads, const AttentionMask& mask) {
  ZARVO_TRY(expect_rank(qkv, 2, "attention projection"));
  const std::size_t n = qkv.dim(0), fused = qkv.dim(1);
  if (fused % 3 != 0 || heads == 0 || (fused / 3) % heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "self-attention of projection {} over {} heads",
                       shape_text(qkv.shape()), heads);
  }
  ZARVO_TRY(check_mask(mask, n, n));
  const std::size_t width = fused / 3;
  const float* base = qkv.data();
  return attend({base, fused, base + width, fused, base + 2 * width, fused, n, n, width, heads}, mask);
}

Result<Tensor> embedding(const Tensor& table, std::span<const std::uint32_t> ids, std::string_view what) {
  ZARVO_TRY(expect_rank(table, 2, what));
  const std::size_t entries = table.dim(0);
  const std::size_t width = table.dim(1);
  Tensor out({ids.size(), width});
  float* dst = out.mutable_data();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= entries) {
      return make_errorf(ErrorKind::kInvalidInput, "{} id {} at position {} is not below the table size {}",
                         what, ids[i], i, entries);
    }
    std::memcpy(dst + i * width, table.data() + static_cast<std::size_t>(ids[i]) * width,
                width * sizeof(float));
  }
  return out;
}

Result<Tensor> conv1d(const Tensor& input, const Tensor& weight, const Tensor* bias,
                      std::size_t stride, std::size_t padding) {
  ZARVO_TRY(expect_rank(input, 2, "conv1d input"));
  ZARVO_TRY(expect_rank(weight, 3, "conv1d weight"));
  const std::size_t cin = input.dim(0), time = input.dim(1);
  const std::size_t cout = weight.dim(0), kernel = weight.dim(2);
  if (weight.dim(1) != cin || stride == 0 || kernel == 0 || time + 2 * padding < kernel) {
    return make_errorf(ErrorKind::kInvalidInput, "conv1d of {} with weight {}, stride {}, padding {}",
                       shape_text(input.shape()), shape_text(weight.shape()), stride, padding);
  }
  ZARVO_TRY(expect_bias(bias, cout, "conv1d"));
  const std::size_t tout = (time + 2 * padding - kernel) / stride + 1;
  // im2col: one row per (input channel, tap), one column per output step, so
  // the convolution is one GEMM with the weight viewed as [cout, cin·kernel].
  Tensor columns({cin * kernel, tout});
  float* col = columns.mutable_data();
  const float* src = input.data();
  for (std::size_t c = 0; c < cin; ++c) {
    for (std::size_t t = 0; t < kernel; ++t) {
      float* row = col + (c * kernel + t) * tout;
      for (std::size_t o = 0; o < tout; ++o) {
        const std::size_t pos = o * stride + t;  // in padded coordinates
        row[o] = (pos < padding || pos - padding >= time) ? 0.0f : src[c * time + pos - padding];
      }
    }
  }
  Tensor out({cout, tout});
  float* dst = out.mutable_data();
  float beta = 0.0f;
  if (bias != nullptr) {
    for (std::size_t c = 0; c < cout; ++c) std::fill(dst + c * tout, dst + (c + 1) * tout, (*bias)[c]);
    beta = 1.0f;
  }
  sgemm(Transpose::kNo, Transpose::kNo, cout, tout, cin * kernel, 1.0f, weight.data(), cin * kernel,
        col, tout, beta, dst, tout);
  return out;
}

Result<Tensor> conv1d_time_major_weight(const Tensor& weight) {
  ZARVO_TRY(expect_rank(weight, 3, "conv1d weight"));
  const std::size_t cout = weight.dim(0), cin = weight.dim(1), kernel = weight.dim(2);
  Tensor packed = Tensor::uninitialized({cout, kernel * cin});
  float* dst = packed.mutable_data();
  const float* src = weight.data();
  for (std::size_t o = 0; o < cout; ++o) {
    for (std::size_t c = 0; c < cin; ++c) {
      for (std::size_t t = 0; t < kernel; ++t) dst[(o * kernel + t) * cin + c] = src[(o * cin + c) * kernel + t];
    }
  }
  return packed;
}

Result<Tensor> conv1d_time_major(const Tensor& input, const Tensor& packed_weight, std::size_t kernel,
                                 std::size_t stride, std::size_t padding, const LinearEpilogue& epilogue) {
  ZARVO_TRY(expect_rank(input, 2, "conv1d input"));
  ZARVO_TRY(expect_rank(packed_weight, 2, "conv1d weight"));
  const std::size_t time = input.dim(0), cin = input.dim(1), cout = packed_weight.dim(0);
  if (kernel == 0 || stride == 0 || packed_weight.dim(1) != kernel * cin || time + 2 * padding < kernel) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "conv1d of {} with packed weight {}, kernel {}, stride {}, padding {}",
                       shape_text(input.shape()), shape_text(packed_weight.shape()), kernel, stride, padding);
  }
  const std::size_t tout = (time + 2 * padding - kernel) / stride + 1;
  ZARVO_TRY(check_epilogue(epilogue, tout, cout, "conv1d"));
  Tensor out = Tensor::uninitialized({tout, cout});
  float* dst = out.mutable_data();
  const float* w = packed_weight.data();
  const std::size_t width = kernel * cin;
  // Each row of the column matrix is one copy (BLAS cannot read overlapping
  // rows in place).
  const Tensor columns = conv1d_time_major_columns(input, kernel, stride, padding, tout);
  const float* col = columns.data();
  gemm_nt(tout, cout, width, col, width, w, width, dst, cout, raw_epilogue(epilogue));
  return out;
}

namespace {

// One row per patch of image [channels, height, width], in the weight's
// (channel, y, x) order; the sides are multiples of `patch`.
Tensor patch_rows(const Tensor& image, std::size_t patch) {
  const std::size_t channels = image.dim(0), height = image.dim(1), width = image.dim(2);
  const std::size_t ph = height / patch, pw = width / patch;
  const std::size_t row_len = channels * patch * patch;
  Tensor rows = Tensor::uninitialized({ph * pw, row_len});
  float* dst = rows.mutable_data();
  const float* src = image.data();
  for (std::size_t py = 0; py < ph; ++py) {
    for (std::size_t px = 0; px < pw; ++px) {
      float* row = dst + (py * pw + px) * row_len;
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t y = 0; y < patch; ++y) {
          const float* line = src + (c * height + py * patch + y) * width + px * patch;
          std::memcpy(row + (c * patch + y) * patch, line, patch * sizeof(float));
        }
      }
    }
  }
  return rows;
}

Status check_patch_image(const Tensor& image, std::size_t channels, std::size_t patch, std::string_view weight) {
  ZARVO_TRY(expect_rank(image, 3, "patch embedding image"));
  if (image.dim(0) != channels || patch == 0 || image.dim(1) % patch != 0 || image.dim(2) % patch != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "patch embedding of image {} with weight {}",
                       shape_text(image.shape()), weight);
  }
  return ok();
}

}  // namespace

Result<Tensor> patch_embedding(const Tensor& image, const Tensor& weight, const Tensor* bias) {
  ZARVO_TRY(expect_rank(weight, 4, "patch embedding weight"));
  const std::size_t dout = weight.dim(0), channels = weight.dim(1), patch = weight.dim(2);
  if (weight.dim(3) != patch) {
    return make_errorf(ErrorKind::kInvalidInput, "patch embedding of image {} with weight {}",
                       shape_text(image.shape()), shape_text(weight.shape()));
  }
  ZARVO_TRY(check_patch_image(image, channels, patch, shape_text(weight.shape())));
  ZARVO_TRY(expect_bias(bias, dout, "patch embedding"));
  ZARVO_ASSIGN_OR_RETURN(Tensor flat, weight.reshaped({dout, channels * patch * patch}));
  return linear(patch_rows(image, patch), flat, bias);
}

Result<Tensor> patch_embedding(const Tensor& image, const PackedWeight& weight, std::size_t patch,
                               const LinearEpilogue& epilogue) {
  const std::size_t channels = image.rank() > 0 ? image.dim(0) : 0;
  const std::string weight_text = fmt::format("[{}, {}]", weight.out_features(), weight.in_features());
  if (channels * patch * patch != weight.in_features()) {
    return make_errorf(ErrorKind::kInvalidInput, "patch embedding of image {} with weight {} and patch {}",
                       shape_text(image.shape()), weight_text, patch);
  }
  ZARVO_TRY(check_patch_image(image, channels, patch, weight_text));
  return linear(patch_rows(image, patch), weight, epilogue);
}

Tensor transpose2d(const Tensor& x) {
  const std::size_t r = x.rank() == 2 ? x.dim(0) : x.rows();
  const std::size_t c = x.cols();
  Tensor out({c, r});
  float* dst = out.mutable_data();
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) dst[j * r + i] = x[i * c + j];
  }
  return out;
}

void apply_activation(float* data, std::size_t n, Activation activation) {
  switch (activation) {
    case Activation::kGelu:
      kernels().gelu(data, n);
      break;
    case Activation::kQuickGelu:
      kernels().quick_gelu(data, n);
      break;
    case Activation::kRelu:
      for (std::size_t i = 0; i < n; ++i) data[i] = std::max(data[i], 0.0f);
      break;
  }
}

Tensor conv1d_time_major_columns(const Tensor& input, std::size_t kernel, std::size_t stride,
                                 std::size_t padding, std::size_t tout) {
  const std::size_t time = input.dim(0), cin = input.dim(1), width = kernel * cin;
  // With the weight in (tap, channel) order, output step o reads the
  // kernel·cin consecutive input values from row o·stride − padding on, so a
  // row is one copy, zero-padded at the ends.
  Tensor columns = Tensor::uninitialized({tout, width});
  float* col = columns.mutable_data();
  const float* src = input.data();
  parallel_rows(tout, std::max<std::size_t>(1, kParallelValues / width), [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      float* row = col + o * width;
      const std::size_t pos = o * stride;  // in padded coordinates
      if (pos >= padding && pos - padding + kernel <= time) {
        std::memcpy(row, src + (pos - padding) * cin, width * sizeof(float));
        continue;
      }
      for (std::size_t t = 0; t < kernel; ++t) {
        float* part = row + t * cin;
        if (pos + t < padding || pos + t - padding >= time) {
          std::fill(part, part + cin, 0.0f);
        } else {
          std::memcpy(part, src + (pos + t - padding) * cin, cin * sizeof(float));
        }
      }
    }
  });
  return columns;
}

}  // namespace zarvo::ai::tensor
