/*
 * Supplies the portable kernel tables and decides which of the three builds the process runs. The
 * CPU's best build and the environment variable go through choose_kernel_build() once, inside
 * kernel_build(); kernels() and quantized_kernels() then each keep the table that choice selects.
 * A changed variable therefore has no effect after the first call.
 */
#include "ai/tensor/kernels.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"

#include "ai/tensor/kernels.inc"

namespace zarvo::ai::tensor {

const ElementwiseKernels& generic_kernels() {
  // Filled by position, so the order must match the struct's fields: add and multiply share a
  // signature, and swapping them would still compile.
  static const ElementwiseKernels k{gelu,     quick_gelu, exp_shifted, squared_l2, inner_product,
                                        row_max,  scale,      add,         multiply,   layer_norm,
                                    head_dots, head_weighted_add, weighted_rows_add};
  return k;
}

const ElementwiseKernels& kernels() {
  static const ElementwiseKernels& chosen = table_for_kernel_build(avx512_kernels, avx2_kernels, generic_kernels);
  return chosen;
}

const QuantizedKernels& generic_quantized_kernels() {
  static const QuantizedKernels k{sq8_squared_l2, sq8_inner_product};
  return k;
}

const QuantizedKernels& quantized_kernels() {
  static const QuantizedKernels& chosen =
      table_for_kernel_build(avx512_quantized_kernels, avx2_quantized_kernels, generic_quantized_kernels);
  return chosen;
}

KernelBuild choose_kernel_build(KernelBuild best_supported, std::optional<std::string_view> requested) {
  if (!requested) return best_supported;
  for (const KernelBuild build : {KernelBuild::kGeneric, KernelBuild::kAvx2, KernelBuild::kAvx512}) {
    // The minimum relies on the enum running from worst to best: "avx512" on an AVX2 machine gives
    // kAvx2, while "generic" on an AVX-512 machine stays kGeneric.
    if (*requested == kernel_build_name(build)) return std::min(build, best_supported);
  }
  return best_supported;
}

KernelBuild best_supported_kernel_build() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // AVX-512 alone is not enough, since that build also uses AVX2 and FMA.
  if (avx2 && __builtin_cpu_supports("avx512f")) return KernelBuild::kAvx512;
  if (avx2) return KernelBuild::kAvx2;
  return KernelBuild::kGeneric;
}

KernelBuild kernel_build() {
  static const KernelBuild chosen = [] {
    const KernelBuild best = best_supported_kernel_build();
    std::optional<std::string_view> requested;
    // An empty value counts as unset, so it draws no warning.
    if (const char* value = std::getenv(kKernelBuildVariable); value != nullptr && *value != '\0') {
      requested = value;
    }
    const KernelBuild build = choose_kernel_build(best, requested);
    if (requested && *requested != kernel_build_name(build)) {
      const bool known = *requested == "generic" || *requested == "avx2" || *requested == "avx512";
      ZARVO_WARN("zarvo::ai::tensor", "{}={} {}; running the {} kernels", kKernelBuildVariable, *requested,
                 known ? "cannot run on this CPU" : "is not one of generic, avx2, avx512", kernel_build_name(build));
    }
    return build;
  }();
  return chosen;
}

// These names are also the accepted values of the variable, matched exactly, case included.
std::string_view kernel_build_name(KernelBuild build) {
  switch (build) {
    case KernelBuild::kAvx512:
      return "avx512";
    case KernelBuild::kAvx2:
      return "avx2";
    case KernelBuild::kGeneric:
      break;
  }
  return "generic";
}

}  // namespace zarvo::ai::tensor
