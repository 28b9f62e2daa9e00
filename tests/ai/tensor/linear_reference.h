// Double-precision references for the linear layers: random inputs, the
// activations, and the epilogue cases both the BLAS and the packed paths are
// checked against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include "ai/tensor/ops.h"

namespace zarvo::ai::tensor::testing {

inline Tensor random_tensor(Shape shape, unsigned seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, spread);
  std::vector<float> values(element_count(shape));
  for (float& v : values) v = dist(rng);
  return Tensor::from_values(std::move(shape), std::move(values)).value();
}

inline double activate(double v, std::optional<Activation> a) {
  if (!a) return v;
  switch (*a) {
    case Activation::kGelu:
      return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    case Activation::kQuickGelu:
      return v / (1.0 + std::exp(-1.702 * v));
    case Activation::kRelu:
      return std::max(v, 0.0);
  }
  return v;
}

// x · wᵀ in doubles, row-major [rows, out].
inline std::vector<double> reference_product(const Tensor& x, const Tensor& w) {
  const std::size_t rows = x.dim(0), in = w.dim(1), out = w.dim(0);
  std::vector<double> y(rows * out, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double v = 0;
      for (std::size_t i = 0; i < in; ++i) v += static_cast<double>(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = v;
    }
  }
  return y;
}

// How far a float sum of n products may be from the exact sum, whatever
// order it is summed in and however its terms are grouped (blocked, split
// over threads, with or without fused multiply-adds): γ_n · Σ|a_i·b_i|, with
// γ_n = n·u / (1 − n·u) and u = 2⁻²⁴ the unit round-off. OpenBLAS promises
// no order, and its kernels and thread counts each pick their own, so this
// is what two of its results can be compared by. The double-precision
// reference's own error (the same bound with u = 2⁻⁵³) is added.
inline double sum_error_bound(std::size_t n, double abs_sum) {
  const double nu = static_cast<double>(n) * 0x1p-24;
  return (nu / (1.0 - nu) + 2.0 * static_cast<double>(n) * 0x1p-53) * abs_sum;
}

// x · wᵀ in doubles and the bound on a float result's error per value.
struct ReferenceProduct {
  std::vector<double> values, bounds;
};

inline ReferenceProduct reference_product_with_bounds(const float* x, const float* w, std::size_t rows,
                                                      std::size_t out, std::size_t in) {
  ReferenceProduct p{std::vector<double>(rows * out), std::vector<double>(rows * out)};
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double v = 0, magnitude = 0;
      for (std::size_t i = 0; i < in; ++i) {
        const double term = static_cast<double>(x[r * in + i]) * w[o * in + i];
        v += term;
        magnitude += std::fabs(term);
      }
      p.values[r * out + o] = v;
      p.bounds[r * out + o] = sum_error_bound(in, magnitude);
    }
  }
  return p;
}

// Which parts of the epilogue a case applies, in the order the layer applies
// them: bias, activation, scale, residual.
struct EpilogueCase {
  const char* name;
  bool bias, scale, residual;
  std::optional<Activation> activation;
};

inline constexpr EpilogueCase kEpilogueCases[] = {
    {"plain", false, false, false, std::nullopt},
    {"bias gelu", true, false, false, Activation::kGelu},
    {"bias quick_gelu scale residual", true, true, true, Activation::kQuickGelu},
    {"relu residual", false, false, true, Activation::kRelu},
};

// The operands of one epilogue check: bias, scale and residual drawn for a
// [rows, out] output.
struct EpilogueOperands {
  Tensor bias, scale, residual;

  EpilogueOperands(std::size_t rows, std::size_t out)
      : bias(random_tensor({out}, 3)), scale(random_tensor({out}, 4)), residual(random_tensor({rows, out}, 5)) {}

  LinearEpilogue for_case(const EpilogueCase& c) const {
    LinearEpilogue e;
    e.bias = c.bias ? &bias : nullptr;
    e.scale = c.scale ? &scale : nullptr;
    e.residual = c.residual ? &residual : nullptr;
    e.activation = c.activation;
    return e;
  }

  // The case applied to a product from reference_product.
  std::vector<double> expected(const EpilogueCase& c, std::vector<double> product) const {
    const std::size_t out = bias.size();
    for (std::size_t i = 0; i < product.size(); ++i) {
      const std::size_t o = i % out;
      double& v = product[i];
      if (c.bias) v += bias[o];
      v = activate(v, c.activation);
      if (c.scale) v *= scale[o];
      if (c.residual) v += residual[i];
    }
    return product;
  }
};

}  // namespace zarvo::ai::tensor::testing
