/*
 * Reads safetensors files through a read-only memory map and writes them through a temporary file.
 * Opening maps the file, decodes the header length and turns the JSON into a table of byte ranges,
 * checked against the data section before a file object is returned. Fetching relies on those
 * checks and indexes the mapping with no bounds test of its own. An aligned F32 tensor comes back
 * as a view sharing ownership of the mapping; F16, BF16 and unaligned F32 are copied out. Writing
 * fixes all offsets first, then streams the data in the same order.
 */
#include "ai/tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/uuid.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"

namespace zarvo::ai::tensor {

// Owns one mmap region through a shared_ptr. The file object and each view handed out by fetch
// hold a reference, so the pages are unmapped only when the last of them goes.
struct SafetensorsFile::Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  ~Mapping() {
    if (address != nullptr) munmap(address, length);
  }
};

namespace {

// Headers of real checkpoints are a few hundred kilobytes; a larger one is a
// damaged or hostile file.
constexpr std::uint64_t kMaxHeaderBytes = 100u * 1024 * 1024;

struct DTypeEntry {
  DType dtype;
  std::string_view name;
  std::size_t size;
};

// Parsing, dtype_name and dtype_size all read this one table. A new enumerator needs a row here
// and a larger array count, or its name is refused in headers and its size reads as 0.
constexpr std::array<DTypeEntry, 15> kDTypes{{
    {DType::kBool, "BOOL", 1},   {DType::kU8, "U8", 1},       {DType::kI8, "I8", 1},
    {DType::kF8E5M2, "F8_E5M2", 1}, {DType::kF8E4M3, "F8_E4M3", 1}, {DType::kI16, "I16", 2},
    {DType::kU16, "U16", 2},     {DType::kF16, "F16", 2},     {DType::kBF16, "BF16", 2},
    {DType::kI32, "I32", 4},     {DType::kU32, "U32", 4},     {DType::kF32, "F32", 4},
    {DType::kF64, "F64", 8},     {DType::kI64, "I64", 8},     {DType::kU64, "U64", 8},
}};

// Widens an IEEE half to a float exactly, by rebuilding the bit pattern: the sign moves from bit
// 15 to 31, the mantissa grows from 10 to 23 bits (shift 13), and the exponent bias goes from 15
// to 127. For example 0x3C00 has exponent 15, which becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    // Infinity and NaN: the float exponent is all ones as well, and a nonzero mantissa is kept so
    // a NaN stays a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      // Zero keeps its sign, so 0x8000 becomes -0.0.
      bits = sign;
    } else {
      // A subnormal half is a normal float: shift the mantissa up.
      int e = -1;
      // Shifts until the implicit leading bit (0x400) is set; the caller branch has ruled out a
      // zero mantissa, which would loop forever. For h = 0x0001 this takes ten shifts, e ends at
      // 9, and the exponent 127 - 15 - 9 = 103 gives 2^-24.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  // memcpy reinterprets the bits without breaking the aliasing rules, as a pointer cast would.
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

Result<std::size_t> checked_offset(const nlohmann::json& value, const std::string& name) {
  // The JSON library marks only non-negative integer literals as unsigned, so -1 and 4.0 are both
  // refused here.
  if (!value.is_number_unsigned()) {
    return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: data offsets must be unsigned integers", name);
  }
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

// Checks all that can be judged from one entry alone. On success begin <= end, and end - begin is
// exactly the element count times the dtype size; the caller still has to compare end with the
// data section.
Result<TensorInfo> parse_entry(const std::string& name, const nlohmann::json& entry) {
  if (!entry.is_object()) {
    return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: entry is not an object", name);
  }
  auto dtype_it = entry.find("dtype");
  auto shape_it = entry.find("shape");
  auto offsets_it = entry.find("data_offsets");
  if (dtype_it == entry.end() || shape_it == entry.end() || offsets_it == entry.end()) {
    return make_errorf(ErrorKind::kParse,
                       "safetensors tensor `{}`: needs dtype, shape and data_offsets", name);
  }
  if (!dtype_it->is_string()) {
    return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: dtype is not a string", name);
  }
  const std::string dtype_text = dtype_it->get<std::string>();
  auto known = std::find_if(kDTypes.begin(), kDTypes.end(),
                            [&](const DTypeEntry& d) { return d.name == dtype_text; });
  if (known == kDTypes.end()) {
    return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: unknown dtype \"{}\"", name,
                       dtype_text);
  }
  TensorInfo info{known->dtype, {}, 0, 0};
  if (!shape_it->is_array()) {
    return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: shape is not an array", name);
  }
  // Starting at 1 makes an empty shape a scalar of one element.
  std::size_t elements = 1;
  for (const auto& d : *shape_it) {
    if (!d.is_number_unsigned()) {
      return make_errorf(ErrorKind::kParse,
                         "safetensors tensor `{}`: shape holds a value that is not a size", name);
    }
    const std::uint64_t dim = d.get<std::uint64_t>();
    // Dividing the limit tests the product before it can wrap. The zero test avoids a division by
    // zero; a zero dimension is valid and makes the tensor empty.
    if (dim != 0 && elements > std::numeric_limits<std::size_t>::max() / dim) {
      return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: shape product overflows", name);
    }
    elements *= dim;
    info.shape.push_back(static_cast<std::size_t>(dim));
  }
  if (!offsets_it->is_array() || offsets_it->size() != 2) {
    return make_errorf(ErrorKind::kParse,
                       "safetensors tensor `{}`: data_offsets must be two offsets", name);
  }
  ZARVO_ASSIGN_OR_RETURN(info.begin, checked_offset((*offsets_it)[0], name));
  ZARVO_ASSIGN_OR_RETURN(info.end, checked_offset((*offsets_it)[1], name));
  // Has to come before the size comparison, whose unsigned end - begin would wrap for a reversed
  // range.
  if (info.end < info.begin) {
    return make_errorf(ErrorKind::kParse, "safetensors tensor `{}`: data offsets [{}, {}] run backwards",
                       name, info.begin, info.end);
  }
  // The left test guards the multiplication on the right from wrapping. An F32 tensor of shape [2,
  // 3] needs 6 * 4 = 24 bytes, so offsets [8, 32] pass and [8, 30] fail.
  if (elements > std::numeric_limits<std::size_t>::max() / known->size ||
      elements * known->size != info.end - info.begin) {
    return make_errorf(ErrorKind::kParse,
                       "safetensors tensor `{}`: shape {} of {} needs {} bytes but data offsets give {}",
                       name, shape_text(info.shape), dtype_text,
                       elements > std::numeric_limits<std::size_t>::max() / known->size
                           ? std::string("too many")
                           : std::to_string(elements * known->size),
                       info.end - info.begin);
  }
  return info;
}

}  // namespace

std::string_view dtype_name(DType dtype) {
  for (const auto& d : kDTypes) {
    if (d.dtype == dtype) return d.name;
  }
  return "?";
}

std::size_t dtype_size(DType dtype) {
  for (const auto& d : kDTypes) {
    if (d.dtype == dtype) return d.size;
  }
  return 0;
}

// Entries are handled one by one, then the ranges are compared with each other. `metadata` may be
// null, in which case its entries are still validated but dropped; when a later check fails, the
// pairs stored so far stay in the caller's map.
Result<std::map<std::string, TensorInfo>> parse_safetensors_header(
    std::string_view header, std::size_t data_size, std::map<std::string, std::string>* metadata) {
  auto parsed = json::parse(header);
  if (!parsed) return std::unexpected(parsed.error().with_context("safetensors header"));
  if (!parsed->is_object()) return make_error("safetensors header is not a JSON object", ErrorKind::kParse);
  std::map<std::string, TensorInfo> tensors;
  for (const auto& [name, entry] : parsed->items()) {
    // This key is reserved for string pairs and never becomes a tensor.
    if (name == "__metadata__") {
      if (!entry.is_object()) return make_error("safetensors __metadata__ is not an object", ErrorKind::kParse);
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) {
          return make_errorf(ErrorKind::kParse, "safetensors __metadata__ `{}` is not a string", key);
        }
        if (metadata != nullptr) (*metadata)[key] = value.get<std::string>();
      }
      continue;
    }
    ZARVO_ASSIGN_OR_RETURN(TensorInfo info, parse_entry(name, entry));
    // Testing end is enough, since parse_entry has ensured begin <= end.
    if (info.end > data_size) {
      return make_errorf(ErrorKind::kParse,
                         "safetensors tensor `{}`: data offsets [{}, {}] lie outside the {} data bytes",
                         name, info.begin, info.end, data_size);
    }
    tensors.emplace(name, std::move(info));
  }
  // Two tensors sharing bytes would let a write through one show in the other.
  std::vector<const std::pair<const std::string, TensorInfo>*> by_begin;
  // Pointers to map entries stay valid because nothing is inserted into `tensors` from here on.
  for (const auto& entry : tensors) by_begin.push_back(&entry);
  // Ties on begin are ordered by end so that an empty tensor at [8, 8] sorts before [8, 16]; the
  // other way round, 8 < 16 would report an overlap.
  std::sort(by_begin.begin(), by_begin.end(), [](auto* a, auto* b) {
    return std::pair(a->second.begin, a->second.end) < std::pair(b->second.begin, b->second.end);
  });
  for (std::size_t i = 1; i < by_begin.size(); ++i) {
    const auto& prev = *by_begin[i - 1];
    const auto& cur = *by_begin[i];
    // Checking neighbours suffices: when each begin is at or past the previous end, the ends never
    // decrease along the list. Touching ranges pass, and so do gaps between tensors.
    if (cur.second.begin < prev.second.end) {
      return make_errorf(ErrorKind::kParse, "safetensors tensors `{}` and `{}` overlap", prev.first,
                         cur.first);
    }
  }
  return tensors;
}

Result<std::shared_ptr<const SafetensorsFile>> SafetensorsFile::open(const std::string& path) {
  // A FIFO in the bundle must not hold the open, nor a device be mapped.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_errorf(ErrorKind::kIo, "Failed to open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return make_errorf(ErrorKind::kIo, "Failed to stat {}: {}", path, std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_errorf(ErrorKind::kInvalidInput, "Failed to open {}: not a regular file", path);
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Also keeps the later file_size - 8 from wrapping below zero.
  if (file_size < 8) {
    ::close(fd);
    return make_errorf(ErrorKind::kParse, "{}: safetensors file of {} bytes has no header length", path,
                       file_size);
  }
  auto mapping = std::make_shared<Mapping>();
  void* address = ::mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Kept for the message, as close may change errno. The mapping itself stays valid once the
  // descriptor is closed.
  const int map_errno = errno;
  ::close(fd);
  if (address == MAP_FAILED) {
    return make_errorf(ErrorKind::kIo, "Failed to map {}: {}", path, std::strerror(map_errno));
  }
  // Set only after the MAP_FAILED test, so the destructor never passes that marker to munmap. From
  // here on every early return releases the region through `mapping`.
  mapping->address = address;
  mapping->length = file_size;
  const auto* bytes = static_cast<const std::uint8_t*>(address);
  std::uint64_t header_size = 0;
  // Goes from the last byte to the first, which decodes little-endian on any host: bytes 10 01
  // followed by six zeros give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | bytes[i];
  // Comparing with file_size - 8 rather than adding 8 to header_size avoids an overflow for huge
  // lengths.
  if (header_size > kMaxHeaderBytes || header_size > file_size - 8) {
    return make_errorf(ErrorKind::kParse,
                       "{}: safetensors header length {} does not fit the {} byte file", path,
                       header_size, file_size);
  }
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  const std::string_view header(reinterpret_cast<const char*>(bytes + 8), header_size);
  // The data section is what remains after the length and the header, and every offset in the
  // table counts from its start.
  auto tensors = parse_safetensors_header(header, file_size - 8 - header_size, &file->metadata_);
  if (!tensors) return std::unexpected(tensors.error().with_context(path));
  file->tensors_ = std::move(*tensors);
  file->data_ = bytes + 8 + header_size;
  file->mapping_ = std::move(mapping);
  return std::shared_ptr<const SafetensorsFile>(std::move(file));
}

// The pointer leads into this object's own table, so it is valid only as long as the file object
// lives. Null means there is no such tensor.
const TensorInfo* SafetensorsFile::info(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// Sorted by name, as the map is, not in file order.
std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  for (const auto& [name, info] : tensors_) out.push_back(name);
  return out;
}

Result<Tensor> SafetensorsFile::fetch(const std::string& name, const Shape& expected) const {
  const TensorInfo* found = info(name);
  if (found == nullptr) {
    return make_errorf(ErrorKind::kNotFound, "tensor `{}` not found in {}", name, path_);
  }
  if (found->shape != expected) {
    return make_errorf(ErrorKind::kInvalidInput, "tensor `{}` has shape {}, expected {}", name,
                       shape_text(found->shape), shape_text(expected));
  }
  return fetch(name);
}

// Values come back as f32. The result does not depend on this object staying alive: it either owns
// its buffer or shares the mapping.
Result<Tensor> SafetensorsFile::fetch(const std::string& name) const {
  const TensorInfo* found = info(name);
  if (found == nullptr) {
    return make_errorf(ErrorKind::kNotFound, "tensor `{}` not found in {}", name, path_);
  }
  const std::uint8_t* src = data_ + found->begin;
  const std::size_t count = element_count(found->shape);
  switch (found->dtype) {
    case DType::kF32: {
      // The mapping starts on a page boundary, so alignment depends on the header length and the
      // offset. With a 101-byte header the data starts at byte 109, and a tensor at offset 0 must
      // be copied.
      if (reinterpret_cast<std::uintptr_t>(src) % alignof(float) == 0) {
        return Tensor::view(found->shape, reinterpret_cast<const float*>(src), mapping_);
      }
      Tensor out(found->shape);
      std::memcpy(out.mutable_data(), src, count * sizeof(float));
      return out;
    }
    case DType::kF16:
    case DType::kBF16: {
      Tensor out(found->shape);
      float* dst = out.mutable_data();
      const bool half = found->dtype == DType::kF16;
      for (std::size_t i = 0; i < count; ++i) {
        // Joining two bytes needs no alignment of src and fixes the byte order as little-endian.
        const std::uint16_t v = static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
        if (half) {
          dst[i] = half_to_float(v);
        } else {
          // BF16 is the upper half of an f32, so 0x3F80 becomes 0x3F800000, which is 1.0.
          const std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
          std::memcpy(&dst[i], &bits, sizeof(float));
        }
      }
      return out;
    }
    default:
      return make_errorf(ErrorKind::kInvalidInput, "tensor `{}` has dtype {}, not a float type", name,
                         dtype_name(found->dtype));
  }
}

// Names must be unique and differ from the metadata key. Both are checked before any file is
// created.
Status write_safetensors(const std::string& path,
                         const std::vector<std::pair<std::string, Tensor>>& tensors,
                         const std::map<std::string, std::string>& metadata) {
  // The ordered JSON type keeps insertion order, so the header lists tensors as they are laid out.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::size_t offset = 0;
  for (const auto& [name, t] : tensors) {
    if (name == "__metadata__" || header.contains(name)) {
      return make_errorf(ErrorKind::kInvalidInput, "cannot write tensor name `{}` twice or as metadata", name);
    }
    const std::size_t bytes = t.size() * sizeof(float);
    // Ranges are packed without gaps: a first tensor of shape [2, 3] gets [0, 24], and a following
    // one of shape [4] gets [24, 40].
    header[name] = {{"dtype", "F32"}, {"shape", t.shape()}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  // The padding added next is trailing JSON whitespace and counts in the stored length. A text of
  // 61 bytes gets 3 spaces; one of 64 gets none.
  std::string header_text = header.dump();
  // Padding keeps the data section 8-byte aligned, so readers can map the
  // tensors in place.
  header_text.append((8 - header_text.size() % 8) % 8, ' ');

  const std::filesystem::path target(path);
  // A bare file name has no parent path, so the current folder is used.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // Sharing the target's folder keeps the rename within one directory, and the random part keeps
  // concurrent writers off each other's temporary file.
  const std::filesystem::path temp =
      folder / fmt::format(".{}.{}.tmp", target.filename().string(), base::Uuid::new_v4().simple());
  auto replaced = storage::replace_file_atomically(target, temp, [&](int fd) -> Status {
    std::array<std::uint8_t, 8> length{};
    // Least significant byte first, the reverse of the loop in open.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(header_text.size() >> (8 * i));
    ZARVO_TRY(storage::write_all(fd, std::string_view(reinterpret_cast<const char*>(length.data()), length.size())));
    ZARVO_TRY(storage::write_all(fd, header_text));
    // Must follow the same order as the offset loop above, or the header would point at other
    // tensors' bytes.
    for (const auto& [name, t] : tensors) {
      ZARVO_TRY(storage::write_all(
          fd, std::string_view(reinterpret_cast<const char*>(t.data()), t.size() * sizeof(float))));
    }
    return ok();
  });
  if (replaced) return ok();
  const std::string cause = replaced.error().error.message();
  // The failed step picks the path worth naming; a failed folder sync leaves the switch for the
  // message that names the folder.
  switch (replaced.error().step) {
    case storage::AtomicWriteStep::kCreateTemp:
      return make_errorf(ErrorKind::kIo, "Failed to create {}: {}", temp.string(), cause);
    case storage::AtomicWriteStep::kWrite:
      return make_errorf(ErrorKind::kIo, "Failed to write {}: {}", temp.string(), cause);
    case storage::AtomicWriteStep::kSync:
      return make_errorf(ErrorKind::kIo, "Failed to flush {}: {}", temp.string(), cause);
    case storage::AtomicWriteStep::kRename:
      return make_errorf(ErrorKind::kIo, "Failed to rename {} to {}: {}", temp.string(), path, cause);
    case storage::AtomicWriteStep::kSyncFolder:
      break;
  }
  return make_errorf(ErrorKind::kIo, "fsync {}: {}", folder.string(), cause);
}

}  // namespace zarvo::ai::tensor
