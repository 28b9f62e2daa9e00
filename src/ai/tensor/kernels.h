// The element-wise loops of the ops (the activations and the exponentials of
// softmax), which dominate a small encoder after the GEMMs, and the vector
// distances of the vector store's exact scans. They are built
// twice, for AVX2+FMA and for any x86-64, and the first call picks the one
// the machine runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvo::ai::tensor {

struct ElementwiseKernels {
  void (*gelu)(float* data, std::size_t n);
  void (*quick_gelu)(float* data, std::size_t n);
  // row[c] = exp(row[c] − max); returns the sum of the new values.
  float (*exp_shifted)(float* row, std::size_t n, float max);
  // Σ (a[i] − b[i])² and Σ a[i]·b[i] over n values.
  float (*squared_l2)(const float* a, const float* b, std::size_t n);
  float (*inner_product)(const float* a, const float* b, std::size_t n);
};

const ElementwiseKernels& kernels();

// The two builds (kernels_avx2.cc, kernels_generic.cc).
const ElementwiseKernels& avx2_kernels();
const ElementwiseKernels& generic_kernels();

// Distances to vectors of one byte code per value, for the vector store's
// scalar-quantised index scans; picked as kernels() is.
struct QuantizedKernels {
  // Σ (a[i] − scale[i]·codes[i])² and Σ w[i]·codes[i] over n codes.
  float (*sq8_squared_l2)(const float* a, const float* scale, const std::uint8_t* codes, std::size_t n);
  float (*sq8_inner_product)(const float* w, const std::uint8_t* codes, std::size_t n);
};

const QuantizedKernels& quantized_kernels();
const QuantizedKernels& avx2_quantized_kernels();
const QuantizedKernels& generic_quantized_kernels();

}  // namespace zarvo::ai::tensor
