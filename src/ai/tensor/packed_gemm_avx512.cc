// Built with -mavx512f and FMA; only called on machines that have AVX-512F.
#include "ai/tensor/packed_gemm_kernels.inc"

namespace zarvo::ai::tensor {

const PackedGemmKernels& avx512_packed_gemm_kernels() {
  static const PackedGemmKernels k{product, kRows, kPanels};
  return k;
}

}  // namespace zarvo::ai::tensor
