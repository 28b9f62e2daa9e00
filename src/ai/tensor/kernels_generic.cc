#include "ai/tensor/kernels.h"

#include "ai/tensor/kernels.inc"

namespace zarvo::ai::tensor {

const ElementwiseKernels& generic_kernels() {
  static const ElementwiseKernels k{gelu,     quick_gelu, exp_shifted, squared_l2, inner_product,
                                        row_max,  scale,      add,         multiply,   layer_norm,
                                    head_dots, head_weighted_add, weighted_rows_add};
  return k;
}

const ElementwiseKernels& kernels() {
  static const ElementwiseKernels& chosen = [&]() -> const ElementwiseKernels& {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f")) return avx512_kernels();
    if (avx2) return avx2_kernels();
    return generic_kernels();
  }();
  return chosen;
}

const QuantizedKernels& generic_quantized_kernels() {
  static const QuantizedKernels k{sq8_squared_l2, sq8_inner_product};
  return k;
}

const QuantizedKernels& quantized_kernels() {
  static const QuantizedKernels& chosen = [&]() -> const QuantizedKernels& {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f")) return avx512_quantized_kernels();
    if (avx2) return avx2_quantized_kernels();
    return generic_quantized_kernels();
  }();
  return chosen;
}

}  // namespace zarvo::ai::tensor
