// Built for any x86-64; also picks the build the machine runs.
#include "ai/tensor/packed_gemm_kernels.inc"

namespace zarvo::ai::tensor {

const PackedGemmKernels& generic_packed_gemm_kernels() {
  static const PackedGemmKernels k{product, kRows, kPanels};
  return k;
}

const PackedGemmKernels& packed_gemm_kernels() {
  static const PackedGemmKernels& chosen = [&]() -> const PackedGemmKernels& {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return avx512_packed_gemm_kernels();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_packed_gemm_kernels();
    return generic_packed_gemm_kernels();
  }();
  return chosen;
}

}  // namespace zarvo::ai::tensor
