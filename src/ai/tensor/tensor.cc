/*
 * Implements a float tensor whose copies share one reference-counted buffer. Owned buffers are
 * marked writable while views are not, and asking for mutable data copies whenever the buffer is a
 * view or has another holder.
 */
#include "ai/tensor/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zarvo::ai::tensor {

// An empty shape counts as 1, and any zero dimension gives 0.
std::size_t element_count(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Tensor::Tensor(Shape shape) : shape_(std::move(shape)) {
  size_ = element_count(shape_);
  adopt(std::vector<float>(size_, 0.0f));
}

Tensor Tensor::uninitialized(Shape shape) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.size_ = element_count(t.shape_);
  std::shared_ptr<float[]> owned = std::make_shared_for_overwrite<float[]>(t.size_);
  // The raw pointer is taken before `owned` is moved from.
  t.data_ = owned.get();
  t.owner_ = std::move(owned);
  t.writable_ = true;
  return t;
}

Result<Tensor> Tensor::from_values(Shape shape, std::vector<float> values) {
  if (values.size() != element_count(shape)) {
    return make_errorf(ErrorKind::kInvalidInput, "tensor of shape {} given {} values",
                       shape_text(shape), values.size());
  }
  Tensor t;
  t.shape_ = std::move(shape);
  t.size_ = values.size();
  t.adopt(std::move(values));
  return t;
}

// writable_ stays false, so the first mutable_data call copies instead of writing to `data`.
Tensor Tensor::view(Shape shape, const float* data, std::shared_ptr<const void> owner) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.size_ = element_count(t.shape_);
  t.data_ = data;
  t.owner_ = std::move(owner);
  return t;
}

void Tensor::adopt(std::vector<float> values) {
  auto owned = std::make_shared<std::vector<float>>(std::move(values));
  data_ = owned->data();
  owner_ = std::move(owned);
  writable_ = true;
}

// Pointers from an earlier data() call may go stale here, since the tensor can switch buffers.
float* Tensor::mutable_data() {
  // Copy on write: a view of a mapped file, or a buffer another tensor also
  // holds, is copied first so the write shows in this tensor only.
  if (!writable_ || owner_.use_count() > 1) adopt(std::vector<float>(data_, data_ + size_));
  return const_cast<float*>(data_);
}

// Multiplies all dimensions but the last: [2, 3, 4] has 6 rows, [5] has 1.
std::size_t Tensor::rows() const {
  if (shape_.empty()) return 0;
  std::size_t rows = 1;
  for (std::size_t i = 0; i + 1 < shape_.size(); ++i) rows *= shape_[i];
  return rows;
}

Result<Tensor> Tensor::reshaped(Shape shape) const {
  if (element_count(shape) != size_) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot reshape {} to {}", shape_text(shape_),
                       shape_text(shape));
  }
  // Shares the buffer, so a later write to either tensor copies first.
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::clone() const {
  Tensor t;
  t.shape_ = shape_;
  t.size_ = size_;
  t.adopt(std::vector<float>(data_, data_ + size_));
  return t;
}

}  // namespace zarvo::ai::tensor
