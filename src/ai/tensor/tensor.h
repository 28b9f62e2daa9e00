// Tensor: a row-major block of 32-bit floats with a shape. Weights loaded from
// a mapped file point into the mapping (which the tensor keeps alive) and are
// only read; every other tensor owns its buffer. Copies share the buffer
// until one of them is written.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zarvo::ai::tensor {

using Shape = std::vector<std::size_t>;

std::size_t element_count(const Shape& shape);
// "[2, 3]", for messages.
std::string shape_text(const Shape& shape);

class Tensor {
 public:
  Tensor() = default;
  // A zero-filled tensor of its own.
  explicit Tensor(Shape shape);
  // A tensor of its own whose values are left unset, for outputs that are
  // written in full before they are read.
  static Tensor uninitialized(Shape shape);
  // Fails when the value count does not match the shape.
  static Result<Tensor> from_values(Shape shape, std::vector<float> values);
  // A view of `count` floats at `data`, kept valid by `owner`.
  static Tensor view(Shape shape, const float* data, std::shared_ptr<const void> owner);

  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t dim(std::size_t i) const { return shape_[i]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const float* data() const { return data_; }
  // A view, or a buffer shared with a copy, is first copied into a buffer of
  // this tensor's own, so the mapped file and other copies never change.
  float* mutable_data();
  std::span<const float> values() const { return {data_, size_}; }
  float operator[](std::size_t i) const { return data_[i]; }

  // Rows of a rank-2 view: dim(0) rows of dim(1) values.
  // (Counted from the shape, so a tensor with no columns still has rows.)
  std::size_t rows() const;
  std::size_t cols() const { return shape_.empty() ? 0 : shape_.back(); }

  // The same values under another shape with the same element count.
  Result<Tensor> reshaped(Shape shape) const;
  // A deep copy that owns its buffer.
  Tensor clone() const;

 private:
  void adopt(std::vector<float> values);

  Shape shape_;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
  const float* data_ = nullptr;
  bool writable_ = false;
};

}  // namespace zarvo::ai::tensor
