#include "ai/tensor/step_attention.h"
#include "ai/tensor/thread_scratch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ai/tensor/kernels.h"
#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

// Keys per task. The step reads every key and value once for a few
// multiply-adds each, so it is bound by memory: one task takes a run of
// whole rows (every head of each key), read in order, and the split is by
// keys rather than by heads so that all cores share the reading however few
// the heads (whisper-base has 8 for 16 cores). 32 keys of a 512-wide model
// are 128 KB of keys and values, a few microseconds of reading: enough to
// pay for the hand-off, and 1500 keys make some 47 tasks, spread evenly over
// 16 threads. The count is fixed, so the result does not depend on the
// threads.
constexpr std::size_t kKeysPerTask = 32;

// Per-thread scratch kept between calls: one task's scores.
std::vector<float>& scratch(std::size_t values) {
  static ThreadScratch buffers;
  return buffers.at_least(values);
}

}  // namespace

Result<Tensor> single_query_attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads) {
  if (q.rank() != 2 || k.rank() != 2 || v.rank() != 2 || q.dim(0) != 1 || k.dim(1) != q.dim(1) ||
      v.shape() != k.shape() || heads == 0 || q.dim(1) % heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "single-query attention of queries {}, keys {}, values {} over {} heads",
                       shape_text(q.shape()), shape_text(k.shape()), shape_text(v.shape()), heads);
  }
  const std::size_t width = q.dim(1), keys = k.dim(0), dh = width / heads;
  Tensor out = Tensor::uninitialized({1, width});
  float* o = out.mutable_data();
  if (keys == 0) {
    std::fill(o, o + width, 0.0f);
    return out;
  }
  const ElementwiseKernels& e = kernels();
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // Each task leaves, for its keys and every head, the largest score, the
  // sum of exp(score − largest) and the values weighted by those: a slot of
  // width + 2·heads values. The slots are then merged on this thread, each
  // rescaled by exp(its largest − the head's largest).
  const std::size_t tasks = (keys + kKeysPerTask - 1) / kKeysPerTask;
  const std::size_t slot = width + 2 * heads;
  std::vector<float> slots(tasks * slot);
  const float* const query = q.data();
  const float* const key_rows = k.data();
  const float* const value_rows = v.data();
  parallel_for(tasks, [&](std::size_t t) {
    const std::size_t j0 = t * kKeysPerTask, count = std::min(kKeysPerTask, keys - j0);
    float* context = slots.data() + t * slot;
    float* largest = context + width;
    float* sums = largest + heads;
    float* scores = scratch(heads * count).data();
    e.head_dots(query, key_rows + j0 * width, count, heads, dh, scale, scores);
    for (std::size_t h = 0; h < heads; ++h) {
      float* row = scores + h * count;
      largest[h] = e.row_max(row, count);
      sums[h] = e.exp_shifted(row, count, largest[h]);
    }
    std::fill(context, context + width, 0.0f);
    e.head_weighted_add(context, value_rows + j0 * width, count, heads, dh, scores);
  });
  std::vector<float> weights(tasks);
  for (std::size_t h = 0; h < heads; ++h) {
    float top = slots[width + h];
    for (std::size_t t = 1; t < tasks; ++t) top = std::max(top, slots[t * slot + width + h]);
    float total = 0.0f;
    for (std::size_t t = 0; t < tasks; ++t) {
      weights[t] = std::exp(slots[t * slot + width + h] - top);
      total += weights[t] * slots[t * slot + width + heads + h];
    }
    float* context = o + h * dh;
    std::fill(context, context + dh, 0.0f);
    e.weighted_rows_add(context, slots.data() + h * dh, slot, tasks, dh, weights.data());
    e.scale(context, dh, 1.0f / total);
  }
  return out;
}

}  // namespace zarvo::ai::tensor
