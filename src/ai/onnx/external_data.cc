#include "ai/onnx/external_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/relative_path.h"

namespace zarvo::ai::onnx {
namespace {

// Message types of onnx.proto that can hold a TensorProto, and the field
// numbers that lead to one.
enum class Message {
  kModel,          // graph 7, training_info 20, functions 25
  kTrainingInfo,   // initialization 1, algorithm 2
  kFunction,       // node 7
  kGraph,          // node 1, initializer 5, sparse_initializer 15
  kNode,           // attribute 5
  kAttribute,      // t 5, g 6, tensors 10, graphs 11, sparse_tensor 22, sparse_tensors 23
  kSparseTensor,   // values 1, indices 2
  kTensor,         // name 8, external_data 13
  kStringEntry,    // key 1, value 2
};

std::optional<Message> child_of(Message parent, std::uint64_t field) {
  switch (parent) {
    case Message::kModel:
      if (field == 7) return Message::kGraph;
      if (field == 20) return Message::kTrainingInfo;
      if (field == 25) return Message::kFunction;
      break;
    case Message::kTrainingInfo:
      if (field == 1 || field == 2) return Message::kGraph;
      break;
    case Message::kFunction:
      if (field == 7) return Message::kNode;
      break;
    case Message::kGraph:
      if (field == 1) return Message::kNode;
      if (field == 5) return Message::kTensor;
      if (field == 15) return Message::kSparseTensor;
      break;
    case Message::kNode:
      if (field == 5) return Message::kAttribute;
      break;
    case Message::kAttribute:
      if (field == 5 || field == 10) return Message::kTensor;
      if (field == 6 || field == 11) return Message::kGraph;
      if (field == 22 || field == 23) return Message::kSparseTensor;
      break;
    case Message::kSparseTensor:
      if (field == 1 || field == 2) return Message::kTensor;
      break;
    case Message::kTensor:
      if (field == 13) return Message::kStringEntry;
      break;
    case Message::kStringEntry:
      break;
  }
  return std::nullopt;
}

// Deeper than the protobuf library's own default limit: such a file does not
// load anyway, and the walk must not exhaust the stack on it.
constexpr int kMaxDepth = 100;

// What a walk found: nothing, a malformed encoding (left for the runtime to
// refuse with its own message), or a refusal.
struct Outcome {
  bool malformed = false;
  std::optional<Error> refusal;
};

class Walker {
 public:
  // One message's bytes. `tensor_name` receives field 8 of a tensor, and
  // `location` the value of a "location" entry.
  bool walk(std::string_view bytes, Message type, int depth, Outcome& out) {
    if (depth > kMaxDepth) {
      out.refusal = Error(fmt::format("Malformed ONNX model: messages nested deeper than {}", kMaxDepth),
                          ErrorKind::kInvalidInput);
      return false;
    }
    std::string tensor_name;
    std::string key;
    std::string value;
    std::vector<std::string> locations;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::uint64_t tag = 0;
      if (!varint(bytes, at, tag)) return malformed(out);
      const std::uint64_t field = tag >> 3;
      const auto wire = static_cast<int>(tag & 7);
      if (field == 0) return malformed(out);
      switch (wire) {
        case 0: {
          std::uint64_t ignored = 0;
          if (!varint(bytes, at, ignored)) return malformed(out);
          break;
        }
        case 1:
          if (bytes.size() - at < 8) return malformed(out);
          at += 8;
          break;
        case 5:
          if (bytes.size() - at < 4) return malformed(out);
          at += 4;
          break;
        case 2: {
          std::uint64_t length = 0;
          if (!varint(bytes, at, length) || length > bytes.size() - at) return malformed(out);
          const std::string_view body = bytes.substr(at, static_cast<std::size_t>(length));
          at += static_cast<std::size_t>(length);
          if (type == Message::kTensor && field == 8) tensor_name = std::string(body);
          if (type == Message::kStringEntry && field == 1) key = std::string(body);
          if (type == Message::kStringEntry && field == 2) value = std::string(body);
          if (std::optional<Message> child = child_of(type, field)) {
            if (*child == Message::kStringEntry) {
              entry_location_.reset();
              if (!walk(body, *child, depth + 1, out)) return false;
              if (entry_location_) locations.push_back(std::move(*entry_location_));
            } else if (!walk(body, *child, depth + 1, out)) {
              return false;
            }
          }
          break;
        }
        case 3:
          if (!skip_group(bytes, at, field, depth)) return malformed(out);
          break;
        default:
          return malformed(out);
      }
    }
    if (type == Message::kStringEntry && key == "location") entry_location_ = value;
    for (const std::string& location : locations) {
      if (!base::is_safe_relative_path(location)) {
        out.refusal = Error(fmt::format("External data location '{}' of tensor '{}' leaves the model folder",
                                        location, tensor_name),
                            ErrorKind::kInvalidInput);
        return false;
      }
    }
    return true;
  }

 private:
  static bool malformed(Outcome& out) {
    out.malformed = true;
    return false;
  }

  static bool varint(std::string_view bytes, std::size_t& at, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) return false;
      const auto byte = static_cast<std::uint8_t>(bytes[at++]);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // Skips a deprecated group up to its matching end tag.
  static bool skip_group(std::string_view bytes, std::size_t& at, std::uint64_t field, int depth) {
    if (depth > kMaxDepth) return false;
    while (at < bytes.size()) {
      std::uint64_t tag = 0;
      if (!varint(bytes, at, tag)) return false;
      const auto wire = static_cast<int>(tag & 7);
      std::uint64_t length = 0;
      switch (wire) {
        case 0:
          if (!varint(bytes, at, length)) return false;
          break;
        case 1:
          if (bytes.size() - at < 8) return false;
          at += 8;
          break;
        case 5:
          if (bytes.size() - at < 4) return false;
          at += 4;
          break;
        case 2:
          if (!varint(bytes, at, length) || length > bytes.size() - at) return false;
          at += static_cast<std::size_t>(length);
          break;
        case 3:
          if (!skip_group(bytes, at, tag >> 3, depth + 1)) return false;
          break;
        case 4:
          return (tag >> 3) == field;
        default:
          return false;
      }
    }
    return false;
  }

  std::optional<std::string> entry_location_;
};

// A read-only mapping of a whole file, released with the object.
class Mapping {
 public:
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  static Result<Mapping> open(const std::filesystem::path& path) {
    Mapping m;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return make_error(std::strerror(errno), ErrorKind::kIo);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        m.data_ = data;
        m.size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
    return m;
  }
  Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping& operator=(Mapping&&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), data_ == nullptr ? 0 : size_}; }

 private:
  Mapping() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

Status check_external_data_locations_in(std::string_view model_bytes) {
  Outcome outcome;
  Walker walker;
  (void)walker.walk(model_bytes, Message::kModel, 0, outcome);
  if (outcome.refusal) return std::unexpected(std::move(*outcome.refusal));
  // A malformed file is the runtime's to refuse, with its own message.
  return ok();
}

Status check_external_data_locations(const std::filesystem::path& model_path) {
  // What cannot be opened or mapped here (missing, a folder, a device) is
  // left for the runtime to refuse with its own message.
  auto mapping = Mapping::open(model_path);
  if (!mapping) return ok();
  return check_external_data_locations_in(mapping->bytes());
}

}  // namespace zarvo::ai::onnx
