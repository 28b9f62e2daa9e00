#include "ai/tensor/step_attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ai/tensor/kernels.h"
#include "ai/tensor/ops.h"
#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

// Keys and values per head below which the hand-off to a worker costs more
// than it saves (about 64 KB of reading).
constexpr std::size_t kValuesPerTask = 16384;

}  // namespace

Result<Tensor> single_query_attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads) {
  if (q.rank() != 2 || k.rank() != 2 || v.rank() != 2 || q.dim(0) != 1 || k.dim(1) != q.dim(1) ||
      v.shape() != k.shape() || heads == 0 || q.dim(1) % heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "single-query attention of queries {}, keys {}, values {} over {} heads",
                       shape_text(q.shape()), shape_text(k.shape()), shape_text(v.shape()), heads);
  }
  const std::size_t width = q.dim(1), keys = k.dim(0), dh = width / heads;
  // On one thread, or over few keys, attention() (OpenBLAS per head) is the
  // faster of the two.
  if (keys * dh * 2 < kValuesPerTask || parallel_threads() == 1) return attention(q, k, v, heads);
  Tensor out = Tensor::uninitialized({1, width});
  float* o = out.mutable_data();
  if (keys == 0) {
    std::fill(o, o + width, 0.0f);
    return out;
  }
  const ElementwiseKernels& e = kernels();
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  auto head = [&](std::size_t h) {
    thread_local std::vector<float> scores;
    if (scores.size() < keys) scores.resize(keys);
    const float* query = q.data() + h * dh;
    for (std::size_t j = 0; j < keys; ++j) scores[j] = e.inner_product(query, k.data() + j * width + h * dh, dh) * scale;
    const float sum = e.exp_shifted(scores.data(), keys, e.row_max(scores.data(), keys));
    float* context = o + h * dh;
    std::fill(context, context + dh, 0.0f);
    for (std::size_t j = 0; j < keys; ++j) {
      const float p = scores[j];
      const float* value = v.data() + j * width + h * dh;
      for (std::size_t i = 0; i < dh; ++i) context[i] += p * value[i];
    }
    e.scale(context, dh, 1.0f / sum);
  };
  parallel_for(heads, head);
  return out;
}

}  // namespace zarvo::ai::tensor
