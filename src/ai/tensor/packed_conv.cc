/*
 * Computes a time-major convolution as a linear layer: each output step's window of the input
 * becomes one row of kernel · channels_in values, multiplied by a weight rearranged and packed
 * beforehand.
 */
#include "ai/tensor/packed_conv.h"

#include <algorithm>

#include <fmt/format.h>


namespace zarvo::ai::tensor {

Result<PackedWeight> pack_conv1d_time_major_weight(const Tensor& weight) {
  ZARVO_ASSIGN_OR_RETURN(Tensor rearranged, conv1d_time_major_weight(weight));
  return PackedWeight::pack(rearranged);
}

Result<Tensor> conv1d_time_major(const Tensor& input, const PackedWeight& weight, std::size_t kernel,
                                 std::size_t stride, std::size_t padding, const LinearEpilogue& epilogue) {
  if (input.rank() != 2) {
    return make_errorf(ErrorKind::kInvalidInput, "conv1d input must have rank 2, has shape {}",
                       shape_text(input.shape()));
  }
  const std::size_t time = input.dim(0), cin = input.dim(1);
  // The sizes are unsigned, so a padded input shorter than the kernel would wrap around in the
  // subtraction below, and a zero stride would divide by zero.
  if (kernel == 0 || stride == 0 || weight.in_features() != kernel * cin || time + 2 * padding < kernel) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "conv1d of {} with packed weight [{}, {}], kernel {}, stride {}, padding {}",
                       shape_text(input.shape()), weight.out_features(), weight.in_features(), kernel, stride,
                       padding);
  }
  // The division drops a last partial stride: time 10, kernel 3, stride 2, padding 1 gives 9 / 2 +
  // 1 = 5 steps.
  const std::size_t tout = (time + 2 * padding - kernel) / stride + 1;
  // The copies cost a few percent of the product.
  const Tensor columns = conv1d_time_major_columns(input, kernel, stride, padding, tout);
  return linear(columns, weight, epilogue);
}

}  // namespace zarvo::ai::tensor
