// Built with -mavx512f, AVX2 and FMA; only called on machines that have all
// three. The same loops as the AVX2 build, sixteen values to a vector.
#include "ai/tensor/kernels.h"

#include "ai/tensor/kernels.inc"

namespace zarvo::ai::tensor {

const ElementwiseKernels& avx512_kernels() {
  static const ElementwiseKernels k{gelu,     quick_gelu, exp_shifted, squared_l2, inner_product,
                                        row_max,  scale,      add,         multiply,   layer_norm,
                                    head_dots, head_weighted_add, weighted_rows_add};
  return k;
}

const QuantizedKernels& avx512_quantized_kernels() {
  static const QuantizedKernels k{sq8_squared_l2, sq8_inner_product};
  return k;
}

}  // namespace zarvo::ai::tensor
