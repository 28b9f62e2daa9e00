/*
 * Turns runtime exceptions and signed shapes into error and size values, keeping no state.
 */
#include "ai/onnx/errors.h"

namespace zarvo::ai::onnx {

Error onnx_error_to_error(const Ort::Exception& error) { return Error(error.what()); }

Result<std::vector<std::size_t>> tensor_sizes(std::span<const std::int64_t> shape) {
  std::vector<std::size_t> sizes;
  sizes.reserve(shape.size());
  for (std::int64_t d : shape) {
    // Checked before the cast, which would turn -1 into the largest size_t; zero passes, so {2, 0}
    // stays {2, 0}.
    if (d < 0) return make_errorf(ErrorKind::kInvalidInput, "Invalid tensor dimension: {}", d);
    sizes.push_back(static_cast<std::size_t>(d));
  }
  return sizes;
}

}  // namespace zarvo::ai::onnx
