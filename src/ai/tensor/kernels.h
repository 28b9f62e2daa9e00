// The element-wise loops of the ops (activations, softmax, layer norm, bias
// and residual adds), which dominate a small encoder after the GEMMs, and the vector
// distances of the vector store's exact scans. They are built
// three times, for AVX-512 (with AVX2 and FMA), for AVX2+FMA and for any
// x86-64, and the first call picks the one kernel_build() names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::ai::tensor {

// The builds of the tensor layer's own kernels (these loops and the packed
// GEMM's tiles), best last.
enum class KernelBuild { kGeneric, kAvx2, kAvx512 };

// The variable that picks a lower build than the best the CPU runs, so that
// the AVX2 and generic builds can be run (and tested) on an AVX-512 machine:
// "generic", "avx2" or "avx512".
inline constexpr const char* kKernelBuildVariable = "ZARVO_TENSOR_KERNELS";

// The build to run given the best one the CPU runs and the variable's value
// (nullopt when unset): the one asked for, or the best when nothing or an
// unknown name is asked for, and never one the CPU cannot run.
KernelBuild choose_kernel_build(KernelBuild best_supported, std::optional<std::string_view> requested);

// The best build this CPU runs.
KernelBuild best_supported_kernel_build();

// The build every dispatcher of the tensor layer uses, chosen once per
// process from the CPU and the variable; a request that cannot be honoured
// is logged.
KernelBuild kernel_build();

std::string_view kernel_build_name(KernelBuild build);

// The table of the build kernel_build() names, from the three builds' own.
template <class Table>
const Table& table_for_kernel_build(const Table& (*avx512)(), const Table& (*avx2)(), const Table& (*generic)()) {
  switch (kernel_build()) {
    case KernelBuild::kAvx512:
      return avx512();
    case KernelBuild::kAvx2:
      return avx2();
    case KernelBuild::kGeneric:
      break;
  }
  return generic();
}

struct ElementwiseKernels {
  void (*gelu)(float* data, std::size_t n);
  void (*quick_gelu)(float* data, std::size_t n);
  // row[c] = exp(row[c] − max); returns the sum of the new values.
  float (*exp_shifted)(float* row, std::size_t n, float max);
  // Σ (a[i] − b[i])² and Σ a[i]·b[i] over n values.
  float (*squared_l2)(const float* a, const float* b, std::size_t n);
  float (*inner_product)(const float* a, const float* b, std::size_t n);
  // The row loops of softmax, bias, residual and layer scale.
  float (*row_max)(const float* row, std::size_t n);  // n ≥ 1
  void (*scale)(float* data, std::size_t n, float factor);
  void (*add)(float* dst, const float* src, std::size_t n);       // dst += src
  void (*multiply)(float* dst, const float* src, std::size_t n);  // dst *= src
  // out = (in − mean(in)) / sqrt(var(in) + eps) · gamma + beta over one row
  // of n ≥ 1 values; in and out may be the same row.
  void (*layer_norm)(const float* in, float* out, std::size_t n, const float* gamma, const float* beta,
                     float eps);
  // The loops of attention for one query over count consecutive rows of
  // heads·dh values (keys or values, every head of each): the scores
  // out[h·count + j] = factor · Σ_i q[h·dh + i] · rows[j·heads·dh + h·dh + i],
  // and the weighted sums dst[h·dh + i] += Σ_j weights[h·count + j] ·
  // rows[j·heads·dh + h·dh + i]. The rows are read once, in order.
  void (*head_dots)(const float* q, const float* rows, std::size_t count, std::size_t heads, std::size_t dh,
                    float factor, float* out);
  void (*head_weighted_add)(float* dst, const float* rows, std::size_t count, std::size_t heads, std::size_t dh,
                            const float* weights);
  // dst[i] += Σ_j weights[j] · rows[j·stride + i] for i < n, j < count.
  void (*weighted_rows_add)(float* dst, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                            const float* weights);
};

const ElementwiseKernels& kernels();

// The three builds (kernels_avx512.cc, kernels_avx2.cc, kernels_generic.cc).
const ElementwiseKernels& avx512_kernels();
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
const QuantizedKernels& avx512_quantized_kernels();
const QuantizedKernels& avx2_quantized_kernels();
const QuantizedKernels& generic_quantized_kernels();

}  // namespace zarvo::ai::tensor
