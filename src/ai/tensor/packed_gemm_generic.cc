// Built for any x86-64; also picks the build kernel_build() names.
#include "ai/tensor/kernels.h"
#include "ai/tensor/packed_gemm_kernels.inc"

namespace zarvo::ai::tensor {

const PackedGemmKernels& generic_packed_gemm_kernels() {
  static const PackedGemmKernels k{product, kRows, kPanels};
  return k;
}

const PackedGemmKernels& packed_gemm_kernels() {
  static const PackedGemmKernels& chosen = [&]() -> const PackedGemmKernels& {
    switch (kernel_build()) {
      case KernelBuild::kAvx512:
        return avx512_packed_gemm_kernels();
      case KernelBuild::kAvx2:
        return avx2_packed_gemm_kernels();
      case KernelBuild::kGeneric:
        break;
    }
    return generic_packed_gemm_kernels();
  }();
  return chosen;
}

}  // namespace zarvo::ai::tensor
