// Built with -mavx2 -mfma; only called on machines that have both.
#include "ai/tensor/packed_gemm_kernels.inc"

namespace zarvo::ai::tensor {

const PackedGemmKernels& avx2_packed_gemm_kernels() {
  static const PackedGemmKernels k{product, kRows, kPanels};
  return k;
}

}  // namespace zarvo::ai::tensor
