// Convolutions over time-major activations whose weights are packed once at
// load for the tensor layer's own GEMM kernels (PackedWeight), as linear
// layers are: the audio encoders' convolution stems.
#pragma once

#include <cstddef>

#include "ai/tensor/ops.h"
#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai::tensor {

// conv1d_time_major (ops.h) with `weight` the packed form of
// conv1d_time_major_weight's result ([channels_out, kernel·channels_in]):
// input [time, channels_in], output
// [(time + 2·padding − kernel) / stride + 1, channels_out] with `epilogue`
// applied; the same values as the unpacked form up to rounding.
Result<Tensor> conv1d_time_major(const Tensor& input, const PackedWeight& weight, std::size_t kernel,
                                 std::size_t stride, std::size_t padding, const LinearEpilogue& epilogue);

// Packs a [channels_out, channels_in, kernel] convolution weight for the
// function above.
Result<PackedWeight> pack_conv1d_time_major_weight(const Tensor& weight);

}  // namespace zarvo::ai::tensor
