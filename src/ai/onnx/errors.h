// Conversions from ONNX Runtime failures and shapes to this system's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/result.h"

namespace zarvo::ai::onnx {

// The runtime's own text, nothing added.
Error onnx_error_to_error(const Ort::Exception& error);

// Dimensions to sizes in the same order; the first negative dimension d fails
// with "Invalid tensor dimension: {d}".
Result<std::vector<std::size_t>> tensor_sizes(std::span<const std::int64_t> shape);

}  // namespace zarvo::ai::onnx
