// The tensor layer's own GEMM micro-kernels, for the products of a linear
// layer whose weight was rearranged once when the model was loaded
// (PackedWeight): OpenBLAS rearranges both operands on every call, which at
// a small encoder's shapes (a hundred tokens, a few hundred features) costs
// almost as much as the products themselves.
//
// The packed layout is the same for every build: the weight's output
// features in panels of kPackedPanel, each panel holding for every input
// feature the panel's kPackedPanel weights side by side (zeros past the last
// feature). Each output value is one sum over the inputs in order, with the
// same operations whichever kernel tile computes it, so a product does not
// depend on how the caller splits it over threads.
#pragma once

#include <cstddef>

namespace zarvo::ai::tensor {

inline constexpr std::size_t kPackedPanel = 16;

struct PackedGemmKernels {
  // c[r, j] = Σ_i a[r·lda + i] · w(column j, input i) for r < rows and
  // j < cols, over `panels` consecutive panels starting at `packed` (each
  // k·kPackedPanel values); cols ≤ panels·kPackedPanel.
  void (*product)(const float* a, std::size_t lda, std::size_t rows, const float* packed, std::size_t k,
                  std::size_t panels, float* c, std::size_t ldc, std::size_t cols);
  // The rows and panels of one kernel tile: splits of a product that keep
  // to multiples of these waste nothing.
  std::size_t tile_rows;
  std::size_t tile_panels;
};

const PackedGemmKernels& packed_gemm_kernels();

// The three builds (AVX-512, AVX2 with FMA, any x86-64); the first call of
// packed_gemm_kernels() picks the one kernel_build() names.
const PackedGemmKernels& avx512_packed_gemm_kernels();
const PackedGemmKernels& avx2_packed_gemm_kernels();
const PackedGemmKernels& generic_packed_gemm_kernels();

}  // namespace zarvo::ai::tensor
