#include "ai/tensor/packed_attention.h"
#include "ai/tensor/thread_scratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ai/tensor/kernels.h"
#include "ai/tensor/packed_gemm_kernels.h"
#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

// Queries per task: a multiple of every kernel's tile rows, and few enough
// that a block's scores (rows × keys) stay in the core's cache.
std::size_t block_rows(std::size_t queries, std::size_t keys, std::size_t heads, std::size_t tile_rows) {
  std::size_t rows = std::max<std::size_t>(tile_rows, (std::size_t{1} << 17) / std::max<std::size_t>(keys, 1));
  const std::size_t threads = parallel_threads();
  if (threads > 1) {
    // At least two tasks per thread, so a thread the system delays holds up little.
    const std::size_t per_head = (2 * threads + heads - 1) / heads;
    rows = std::min(rows, (queries + per_head - 1) / per_head);
  }
  rows = std::max(tile_rows, (rows + tile_rows - 1) / tile_rows * tile_rows);
  return std::min(rows, queries);
}

// Per-thread scratch kept between calls: the scores of one block and their
// sums.
std::vector<float>& scratch(std::size_t values) {
  static ThreadScratch buffers;
  return buffers.at_least(values);
}

}  // namespace

Result<Tensor> packed_self_attention(const Tensor& qkv, std::size_t heads) {
  if (qkv.rank() != 2 || heads == 0 || qkv.dim(1) % 3 != 0 || (qkv.dim(1) / 3) % heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "self-attention of projection {} over {} heads",
                       shape_text(qkv.shape()), heads);
  }
  const std::size_t n = qkv.dim(0), fused = qkv.dim(1), width = fused / 3, dh = width / heads;
  Tensor out = Tensor::uninitialized({n, width});
  if (n == 0 || width == 0) return out;
  float* o = out.mutable_data();
  const float* base = qkv.data();
  const PackedGemmKernels& kernel = packed_gemm_kernels();
  const ElementwiseKernels& elementwise = kernels();

  // Head h's keys as a packed weight [keys, dh] (scores = q · kᵀ) and its
  // values as a packed weight [dh, keys] (context = p · v).
  const std::size_t key_panels = (n + kPackedPanel - 1) / kPackedPanel;
  const std::size_t value_panels = (dh + kPackedPanel - 1) / kPackedPanel;
  const std::size_t key_block = key_panels * dh * kPackedPanel;
  const std::size_t value_block = value_panels * n * kPackedPanel;
  // Kept on the calling thread between calls (the workers only read it
  // while the caller waits), so a forward pass does not fault in megabytes
  // of fresh pages for every layer.
  static ThreadScratch packed_buffers;
  float* const packed = packed_buffers.at_least(heads * (key_block + value_block)).data();
  // The keys carry the scores' scale, so the queries are read in place.
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // One task per sixteen keys, for every head: the projection's rows are
  // read whole and in order (a head's columns alone would be a few values
  // out of every row), and each head's panel for these keys is written once.
  parallel_for(key_panels, [&, scale](std::size_t p) {
    const std::size_t j0 = p * kPackedPanel, count = std::min(kPackedPanel, n - j0);
    for (std::size_t h = 0; h < heads; ++h) {
      float* keys = packed + h * (key_block + value_block) + p * dh * kPackedPanel;
      float* values = packed + h * (key_block + value_block) + key_block;
      const float* k = base + j0 * fused + width + h * dh;
      for (std::size_t i = 0; i < dh; ++i) {
        float* dst = keys + i * kPackedPanel;
        for (std::size_t jj = 0; jj < count; ++jj) dst[jj] = k[jj * fused + i] * scale;
        for (std::size_t jj = count; jj < kPackedPanel; ++jj) dst[jj] = 0.0f;
      }
      for (std::size_t jj = 0; jj < count; ++jj) {
        const float* v = base + (j0 + jj) * fused + 2 * width + h * dh;
        for (std::size_t q = 0; q < value_panels; ++q) {
          const std::size_t cols = std::min(kPackedPanel, dh - q * kPackedPanel);
          float* dst = values + q * n * kPackedPanel + (j0 + jj) * kPackedPanel;
          std::memcpy(dst, v + q * kPackedPanel, cols * sizeof(float));
          std::fill(dst + cols, dst + kPackedPanel, 0.0f);
        }
      }
    }
  });

  const std::size_t rows_per_block = block_rows(n, n, heads, kernel.tile_rows);
  const std::size_t blocks = (n + rows_per_block - 1) / rows_per_block;
  parallel_for(heads * blocks, [&](std::size_t task) {
    const std::size_t h = task / blocks;
    const std::size_t r0 = (task % blocks) * rows_per_block, rows = std::min(n, r0 + rows_per_block) - r0;
    const float* keys = packed + h * (key_block + value_block);
    const float* values = keys + key_block;
    float* scores = scratch(rows * n + rows).data();
    float* sums = scores + rows * n;
    kernel.product(base + r0 * fused + h * dh, fused, rows, keys, dh, key_panels, scores, n, n);
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = scores + r * n;
      sums[r] = elementwise.exp_shifted(row, n, elementwise.row_max(row, n));
    }
    // The softmax's division is applied to the dh outputs of a row rather
    // than to its n weights.
    float* context = o + r0 * width + h * dh;
    kernel.product(scores, n, rows, values, n, value_panels, context, width, dh);
    for (std::size_t r = 0; r < rows; ++r) elementwise.scale(context + r * width, dh, 1.0f / sums[r]);
  });
  return out;
}

}  // namespace zarvo::ai::tensor
