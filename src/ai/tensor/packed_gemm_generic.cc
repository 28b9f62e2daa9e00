// Built for any x86-64; also picks the build kernel_build() names.
#include "ai/tensor/kernels.h"
#include "ai/tensor/packed_gemm_kernels.inc"

namespace zarvo::ai::tensor {

const PackedGemmKernels& generic_packed_gemm_kernels() {
  static const PackedGemmKernels k{product, kRows, kPanels};
  return k;
}

const PackedGemmKernels& packed_gemm_kernels() {
  static const PackedGemmKernels& chosen =
      table_for_kernel_build(avx512_packed_gemm_kernels, avx2_packed_gemm_kernels, generic_packed_gemm_kernels);
  return chosen;
}

}  // namespace zarvo::ai::tensor
