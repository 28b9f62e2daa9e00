/*
 * Resolves references inside an archive's bytes without copying the data they point at. Positions
 * are offsets into the span given at opening, which has to outlive the view and the texts taken
 * from it.
 */
#include "storage/archive_view.h"

#include "base/unicode.h"
#include "storage/aligned_buffer.h"

namespace zarvo::storage {

Result<ArchiveView> ArchiveView::open(std::span<const std::byte> bytes) {
  // A null, empty span passes this test and is turned away by the size test below.
  if (reinterpret_cast<uintptr_t>(bytes.data()) % kArchiveAlignment != 0) {
    return make_error("archive bytes are not 16-byte aligned", ErrorKind::kInvalidInput);
  }
  if (bytes.size() < 8) return make_error("archive too short for its root", ErrorKind::kParse);
  return ArchiveView(bytes);
}

Result<ListView> ArchiveView::root_list(size_t element_size, size_t alignment) const {
  // Opening demanded at least 8 bytes, so the subtraction cannot wrap.
  return list_at(bytes_.size() - 8, element_size, alignment);
}

Result<ListView> ArchiveView::list_at(size_t at, size_t element_size, size_t alignment) const {
  ZARVO_ASSIGN_OR_RETURN(int32_t offset, get<int32_t>(at));
  ZARVO_ASSIGN_OR_RETURN(uint32_t count, get<uint32_t>(at + 4));
  int64_t start = static_cast<int64_t>(at) + offset;
  uint64_t length = uint64_t{count} * element_size;
  // The start is checked first, so the subtraction cannot wrap. With 40 bytes, a reference at 32
  // with offset -32 and four 8-byte elements gives start 0 and length 32, which fits.
  if (start < 0 || static_cast<uint64_t>(start) > bytes_.size() ||
      bytes_.size() - static_cast<uint64_t>(start) < length) {
    return make_error("archive list out of bounds", ErrorKind::kParse);
  }
  // An aligned position means an aligned address only because the bytes start on a 16-byte
  // boundary.
  if (static_cast<uint64_t>(start) % alignment != 0) {
    return make_error("archive list misaligned", ErrorKind::kParse);
  }
  return ListView{static_cast<size_t>(start), count};
}

Result<std::string_view> ArchiveView::text_at(size_t at) const {
  ZARVO_ASSIGN_OR_RETURN(uint8_t marker, get<uint8_t>(at + 7));
  const char* base = reinterpret_cast<const char*>(bytes_.data());
  std::string_view text;
  // Byte 7 tells the forms apart: 0 to 7 is an inline length, 128 and up is the high byte of a
  // negative offset, and 8 to 127 is invalid.
  if (marker < 8) {
    text = std::string_view(base + at, marker);
  } else if (marker & 0x80) {
    ZARVO_ASSIGN_OR_RETURN(uint32_t length, get<uint32_t>(at));
    ZARVO_ASSIGN_OR_RETURN(int32_t offset, get<int32_t>(at + 4));
    int64_t start = static_cast<int64_t>(at) + offset;
    if (start < 0 || static_cast<uint64_t>(start) + length > bytes_.size()) {
      return make_error("archive text out of bounds", ErrorKind::kParse);
    }
    text = std::string_view(base + start, length);
  } else {
    return make_error("archive text reference invalid", ErrorKind::kParse);
  }
  if (!base::is_valid_utf8(text)) return make_error("archive text not UTF-8", ErrorKind::kParse);
  return text;
}

Result<bool> ArchiveView::tag_at(size_t at) const {
  ZARVO_ASSIGN_OR_RETURN(uint8_t tag, get<uint8_t>(at));
  if (tag > 1) return make_error("archive presence tag invalid", ErrorKind::kParse);
  return tag == 1;
}

}  // namespace zarvo::storage
