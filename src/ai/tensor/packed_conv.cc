#include "ai/tensor/packed_conv.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ai/tensor/parallel.h"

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
  if (kernel == 0 || stride == 0 || weight.in_features() != kernel * cin || time + 2 * padding < kernel) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "conv1d of {} with packed weight [{}, {}], kernel {}, stride {}, padding {}",
                       shape_text(input.shape()), weight.out_features(), weight.in_features(), kernel, stride,
                       padding);
  }
  const std::size_t tout = (time + 2 * padding - kernel) / stride + 1;
  const std::size_t width = kernel * cin;
  // With the weight in (tap, channel) order, output step o reads the
  // kernel·cin consecutive input values from row o·stride − padding on, so
  // each row of the column matrix is one copy, zero-padded at the ends. The
  // copies cost a few percent of the product.
  Tensor columns = Tensor::uninitialized({tout, width});
  float* col = columns.mutable_data();
  const float* src = input.data();
  constexpr std::size_t kMinValues = 16384;
  parallel_rows(tout, std::max<std::size_t>(1, kMinValues / width), [&](std::size_t begin, std::size_t end) {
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
  return linear(columns, weight, epilogue);
}

}  // namespace zarvo::ai::tensor
