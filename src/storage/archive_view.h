// Checked, in-place access to the references of an archive written by
// ArchiveSerializer: every reference must point inside the bytes, be aligned
// and (for texts) hold valid UTF-8.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/result.h"

namespace zarvo::storage {

// The elements a list reference points at.
struct ListView {
  size_t position = 0;
  uint32_t count = 0;
};

class ArchiveView {
 public:
  // `bytes` must start on a 16-byte boundary (copy them into an
  // AlignedBuffer when they come from elsewhere).
  static Result<ArchiveView> open(std::span<const std::byte> bytes);

  // The list the last 8 bytes refer to, with elements of the given size.
  Result<ListView> root_list(size_t element_size, size_t alignment) const;
  Result<ListView> list_at(size_t at, size_t element_size, size_t alignment) const;
  Result<std::string_view> text_at(size_t at) const;
  // A presence tag byte: 0 or 1.
  Result<bool> tag_at(size_t at) const;

  template <typename T>
  Result<T> get(size_t at) const {
    if (at > bytes_.size() || bytes_.size() - at < sizeof(T)) {
      return make_error("archive value out of bounds", ErrorKind::kParse);
    }
    T value;
    std::memcpy(&value, bytes_.data() + at, sizeof(T));
    return value;
  }

  size_t size() const { return bytes_.size(); }

 private:
  explicit ArchiveView(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::span<const std::byte> bytes_;
};

}  // namespace zarvo::storage
