#include "ai/tensor/packed_gemv.h"

#include <algorithm>

#include "ai/tensor/kernels.h"
#include "ai/tensor/packed_gemm_kernels.h"
#include "ai/tensor/parallel.h"

namespace zarvo::ai::tensor {
namespace {

// Weights per task: below this much (a few microseconds of reading) the
// hand-off to a worker costs more than it saves.
constexpr std::size_t kBytesPerTask = std::size_t{128} << 10;
// Tasks of at least this much when a thread gets several.
constexpr std::size_t kSplitBytes = std::size_t{1} << 20;
constexpr std::size_t kTasksPerThread = 4;

}  // namespace

Result<Tensor> linear_few_rows(const Tensor& x, const PackedWeight& weight, const LinearEpilogue& epilogue) {
  const std::size_t in = weight.in_features(), out = weight.out_features();
  if (x.rank() == 0 || x.cols() != in || x.rows() > kFewRows || in == 0 || out == 0) {
    return linear(x, weight, epilogue);  // checks and messages of its own
  }
  const std::size_t rows = x.rows();
  if ((epilogue.bias != nullptr && epilogue.bias->size() != out) ||
      (epilogue.scale != nullptr && epilogue.scale->size() != out) ||
      (epilogue.residual != nullptr &&
       (epilogue.residual->rank() == 0 || epilogue.residual->rows() != rows || epilogue.residual->cols() != out))) {
    return linear(x, weight, epilogue);
  }
  Shape shape = x.shape();
  shape.back() = out;
  Tensor y = Tensor::uninitialized(std::move(shape));
  float* c = y.mutable_data();
  const PackedGemmKernels& kernel = packed_gemm_kernels();
  const ElementwiseKernels& elementwise = kernels();
  const std::size_t panels = (out + kPackedPanel - 1) / kPackedPanel;
  const std::size_t panel_bytes = in * kPackedPanel * sizeof(float);
  // Whole kernel tiles of panels per task, as many tasks as threads, except
  // for products of megabytes per thread (a step's output projection reads
  // some 100 MB): those go in kTasksPerThread tasks per thread, so that when
  // the system preempts a thread the others take over the tasks it has not
  // started instead of all waiting for its one long task.
  const std::size_t step = kernel.tile_panels;
  const std::size_t threads = parallel_threads();
  std::size_t per_task = std::max<std::size_t>(1, (kBytesPerTask + panel_bytes - 1) / panel_bytes);
  per_task = std::max(per_task, (panels + threads - 1) / threads);
  const std::size_t split_panels = (kSplitBytes + panel_bytes - 1) / panel_bytes;
  if (per_task >= kTasksPerThread * split_panels) {
    per_task = std::max(split_panels, (panels + kTasksPerThread * threads - 1) / (kTasksPerThread * threads));
  }
  per_task = (per_task + step - 1) / step * step;
  const std::size_t tasks = (panels + per_task - 1) / per_task;
  parallel_for(tasks, [&](std::size_t t) {
    const std::size_t p0 = t * per_task, p1 = std::min(panels, p0 + per_task);
    const std::size_t c0 = p0 * kPackedPanel, c1 = std::min(out, p1 * kPackedPanel), count = c1 - c0;
    kernel.product(x.data(), in, rows, weight.data() + p0 * in * kPackedPanel, in, p1 - p0, c + c0, out, count);
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = c + r * out + c0;
      if (epilogue.bias != nullptr) elementwise.add(row, epilogue.bias->data() + c0, count);
      if (epilogue.activation) apply_activation(row, count, *epilogue.activation);
      if (epilogue.scale != nullptr) elementwise.multiply(row, epilogue.scale->data() + c0, count);
      if (epilogue.residual != nullptr) elementwise.add(row, epilogue.residual->data() + r * out + c0, count);
    }
  });
  return y;
}

}  // namespace zarvo::ai::tensor
