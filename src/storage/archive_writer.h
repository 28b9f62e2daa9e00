// The zero-copy archive writer: a value is laid out in an aligned buffer whose
// bytes can be read back in place, and saved to a file in one replacement.
//
// Layout rules (all numbers little-endian, offsets in bytes):
// - A list reference (8 bytes) is a signed 32-bit offset from its own first
//   byte to the first element, then the element count (unsigned 32-bit).
// - A text reference (8 bytes) holds a text of at most 7 bytes inline (bytes
//   from 0, byte 7 the length, unused bytes 0); a longer text lies earlier in
//   the buffer and the reference holds its length (u32) and the negative i32
//   offset to it, so byte 7 has its top bit set.
// - Data is written before the records that refer to it; the root reference
//   is the last thing in the buffer. Padding is zero.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/result.h"
#include "storage/aligned_buffer.h"

namespace zarvo::storage {

static_assert(std::endian::native == std::endian::little, "archives are little-endian");

// Where a text went: a short text is carried here (by value) until its
// reference is written, a longer one is already in the buffer.
struct TextSlot {
  std::array<char, 7> inline_bytes{};  // the text when it fits the reference
  size_t position = 0;                 // first byte of an out-of-line text
  uint32_t length = 0;
  bool is_inline = true;
};

// Where a list's contiguous elements start and how many there are.
struct ListSlot {
  size_t position = 0;
  uint32_t count = 0;
};

inline constexpr size_t kReferenceBytes = 8;
inline constexpr size_t kMaxInlineText = 7;

// Builds one archive. Values write their out-of-line data first (texts,
// element arrays), then reserve their own fixed-size records and fill them.
class ArchiveSerializer {
 public:
  size_t position() const { return buffer_.size(); }

  // Zero bytes up to the next multiple of `alignment` (a power of two).
  void pad_to(size_t alignment);
  // Zeroed space for `size` bytes at `alignment`; returns its position.
  size_t reserve(size_t size, size_t alignment);
  // Zeroed space for `count` contiguous records of `record_size` bytes.
  Result<ListSlot> reserve_records(size_t count, size_t record_size, size_t alignment);

  // Texts must be valid UTF-8; longer than 7 bytes they are written now.
  Result<TextSlot> write_text(std::string_view text);

  // Arithmetic elements, contiguous and aligned to their size.
  template <typename T>
    requires std::is_arithmetic_v<T>
  Result<ListSlot> write_scalars(std::span<const T> values) {
    ZARVO_ASSIGN_OR_RETURN(ListSlot slot, reserve_records(values.size(), sizeof(T), alignof(T)));
    if (!values.empty()) std::memcpy(buffer_.data() + slot.position, values.data(), values.size_bytes());
    return slot;
  }

  template <typename T>
    requires std::is_arithmetic_v<T>
  void put(size_t at, T value) {
    std::memcpy(buffer_.data() + at, &value, sizeof(T));
  }
  // Writes an 8-byte reference at `at` (which must lie after the target).
  Status put_text(size_t at, const TextSlot& text);
  Status put_list(size_t at, const ListSlot& list);
  // Appends the root list reference as the last 8 bytes of the archive.
  Status write_root_list(const ListSlot& list);

  // A value shared by several owners is written once: its position by key.
  std::optional<size_t> shared_position(const void* key) const;
  void remember_shared(const void* key, size_t position);

  const AlignedBuffer& buffer() const { return buffer_; }
  AlignedBuffer take_buffer() { return std::move(buffer_); }

 private:
  Result<int32_t> relative_offset(size_t from, size_t to) const;

  AlignedBuffer buffer_;
  std::unordered_map<const void*, size_t> shared_;
};

// Serialises through `serialize` and writes the archive bytes to `path`. The
// file is replaced whole: a temporary sibling is written, synced and renamed,
// so a failed save leaves the previous file intact. Errors are text: the
// serializer's message or the system's ("No such file or directory").
Status write_archive_file(const std::filesystem::path& path,
                          const std::function<Status(ArchiveSerializer&)>& serialize);

// save_to_archive(path, value) for any type with a
//   Status serialize_archive(ArchiveSerializer&, const T&)
// found next to it; the function writes the value with the root last.
template <typename T>
Status save_to_archive(const std::filesystem::path& path, const T& value) {
  return write_archive_file(
      path, [&value](ArchiveSerializer& s) { return serialize_archive(s, value); });
}

}  // namespace zarvo::storage
