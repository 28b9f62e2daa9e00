// Linear layers over a few rows (a decoder's step, one token at a time): the
// product reads every weight once for a handful of multiply-adds each, so it
// is bound by memory, not arithmetic, and is worth splitting over the workers
// by output features long before its arithmetic alone would be.
#pragma once

#include <cstddef>

#include "ai/tensor/ops.h"
#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai::tensor {

// Rows up to which linear_few_rows splits by output features.
inline constexpr std::size_t kFewRows = 4;

// The same values as linear(x, weight, epilogue) of ops.h (each output is
// the same sum in the same order); with more than kFewRows rows it is that
// function. Split over the workers by panels of output features when the
// weights are large enough to repay the hand-off.
Result<Tensor> linear_few_rows(const Tensor& x, const PackedWeight& weight, const LinearEpilogue& epilogue);

}  // namespace zarvo::ai::tensor
