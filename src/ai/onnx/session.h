// OnnxSession: what engines need of a loaded ONNX graph (names and shapes of
// its inputs and outputs, and typed runs). An interface so engine tests can
// script a session instead of loading a model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zarvo::ai::onnx {

enum class ElementType : std::uint8_t { kFloat, kFloat16, kInt64, kInt32, kBool, kOther };

// A declared input or output; symbolic dimensions read -1.
struct TensorInfo {
  std::string name;
  ElementType element_type = ElementType::kFloat;
  std::vector<std::int64_t> shape;
  friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
};

// One named input; the data is borrowed for the length of the run.
struct InputTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  // bool is one byte on every supported target, as the runtime's own bool.
  std::variant<std::span<const float>, std::span<const std::int64_t>, std::span<const bool>> data;

  static InputTensor floats(std::string name, std::vector<std::int64_t> shape,
                            std::span<const float> data) {
    return {std::move(name), std::move(shape), data};
  }
  static InputTensor int64s(std::string name, std::vector<std::int64_t> shape,
                            std::span<const std::int64_t> data) {
    return {std::move(name), std::move(shape), data};
  }
  static InputTensor booleans(std::string name, std::vector<std::int64_t> shape,
                              std::span<const bool> data) {
    return {std::move(name), std::move(shape), data};
  }
};

struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;  // row-major
  friend bool operator==(const FloatTensor&, const FloatTensor&) = default;
};

class OnnxSession {
 public:
  virtual ~OnnxSession() = default;

  virtual const std::vector<TensorInfo>& inputs() const = 0;
  virtual const std::vector<TensorInfo>& outputs() const = 0;

  // Runs the graph and returns the outputs named in `output_names`, in that
  // order; float16 outputs come back widened to f32, other non-float outputs
  // are an error. Errors carry the runtime's text. Safe to call from several
  // threads.
  virtual Result<std::vector<FloatTensor>> run(std::span<const InputTensor> inputs,
                                               std::span<const std::string> output_names) const = 0;
};

}  // namespace zarvo::ai::onnx
