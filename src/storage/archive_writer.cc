/*
 * Lays out an archive in one growing buffer and saves it to a file. Callers pass around positions,
 * not pointers, because growth can move the storage: they write texts and elements first, reserve
 * the records, fill in the references and append the root last.
 */
#include "storage/archive_writer.h"

#include <limits>

#include "base/unicode.h"
#include "storage/atomic_file.h"

namespace zarvo::storage {

void ArchiveSerializer::pad_to(size_t alignment) {
  // With 13 bytes and alignment 8 the remainder is 5, so 3 zero bytes bring the size to 16.
  size_t rem = buffer_.size() % alignment;
  if (rem != 0) buffer_.resize(buffer_.size() + alignment - rem, std::byte{0});
}

size_t ArchiveSerializer::reserve(size_t size, size_t alignment) {
  pad_to(alignment);
  size_t at = buffer_.size();
  buffer_.resize(at + size, std::byte{0});
  return at;
}

Result<ListSlot> ArchiveSerializer::reserve_records(size_t count, size_t record_size,
                                                    size_t alignment) {
  // The reference stores the count in 32 bits, so a larger one would be cut short by the cast
  // below.
  if (count > std::numeric_limits<uint32_t>::max()) {
    return make_errorf(ErrorKind::kInvalidInput, "archive list of {} elements exceeds the u32 count",
                       count);
  }
  return ListSlot{reserve(count * record_size, alignment), static_cast<uint32_t>(count)};
}

Result<TextSlot> ArchiveSerializer::write_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) {
    return make_error("archive text is not valid UTF-8", ErrorKind::kInvalidInput);
  }
  if (text.size() > std::numeric_limits<int32_t>::max()) {
    return make_error("archive text exceeds 2 GiB", ErrorKind::kInvalidInput);
  }
  TextSlot slot;
  slot.length = static_cast<uint32_t>(text.size());
  if (text.size() <= kMaxInlineText) {
    std::memcpy(slot.inline_bytes.data(), text.data(), text.size());
    return slot;
  }
  slot.is_inline = false;
  // Text is plain bytes and needs no padding.
  slot.position = reserve(text.size(), 1);
  std::memcpy(buffer_.data() + slot.position, text.data(), text.size());
  return slot;
}

Result<int32_t> ArchiveSerializer::relative_offset(size_t from, size_t to) const {
  // Widened to signed 64 bits so a target before the reference gives a negative result: from 100
  // to 20 is -80.
  int64_t delta = static_cast<int64_t>(to) - static_cast<int64_t>(from);
  if (delta < std::numeric_limits<int32_t>::min() || delta > std::numeric_limits<int32_t>::max()) {
    return make_error("archive offset exceeds the 2 GiB range", ErrorKind::kInvalidInput);
  }
  return static_cast<int32_t>(delta);
}

Status ArchiveSerializer::put_text(size_t at, const TextSlot& text) {
  if (text.is_inline) {
    // The bytes between the text and byte 7 are not written here; they are zero because reserve
    // cleared them. A text of 3 bytes fills 0 to 2, and byte 7 holds 3.
    std::memcpy(buffer_.data() + at, text.inline_bytes.data(), text.length);
    put<uint8_t>(at + 7, static_cast<uint8_t>(text.length));
    return ok();
  }
  ZARVO_ASSIGN_OR_RETURN(int32_t offset, relative_offset(at, text.position));
  // The sign of the offset is what marks the long form. A non-negative one would leave the top bit
  // of byte 7 clear, and a reader would not see an out-of-line text.
  if (offset >= 0) return make_error("archive text must precede its reference", ErrorKind::kInternal);
  put<uint32_t>(at, text.length);
  put<int32_t>(at + 4, offset);
  return ok();
}

Status ArchiveSerializer::put_list(size_t at, const ListSlot& list) {
  ZARVO_ASSIGN_OR_RETURN(int32_t offset, relative_offset(at, list.position));
  put<int32_t>(at, offset);
  put<uint32_t>(at + 4, list.count);
  return ok();
}

Status ArchiveSerializer::write_root_list(const ListSlot& list) {
  // Nothing may be added after this, since a reader looks for the root in the last 8 bytes.
  return put_list(reserve(kReferenceBytes, kReferenceBytes), list);
}

std::optional<size_t> ArchiveSerializer::shared_position(const void* key) const {
  auto it = shared_.find(key);
  if (it == shared_.end()) return std::nullopt;
  return it->second;
}

void ArchiveSerializer::remember_shared(const void* key, size_t position) {
  // A key that is already known keeps its first position. Keys are addresses, so the shared
  // objects have to stay alive while the archive is built.
  shared_.emplace(key, position);
}

Status write_archive_file(const std::filesystem::path& path,
                          const std::function<Status(ArchiveSerializer&)>& serialize) {
  ArchiveSerializer serializer;
  // A serializer error returns here, before the file is touched.
  ZARVO_TRY(serialize(serializer));
  const AlignedBuffer& bytes = serializer.buffer();
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zarvo::storage
