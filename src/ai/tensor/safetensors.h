// safetensors files: a little-endian u64 header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the tensor bytes. The reader
// maps the file and checks every range, shape and dtype against it before any
// tensor is handed out; F16 and BF16 tensors are widened to f32 on fetch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai::tensor {

enum class DType : std::uint8_t {
  kBool, kU8, kI8, kF8E5M2, kF8E4M3, kI16, kU16, kF16, kBF16, kI32, kU32, kF32, kF64, kI64, kU64,
};

std::string_view dtype_name(DType dtype);
std::size_t dtype_size(DType dtype);

struct TensorInfo {
  DType dtype;
  Shape shape;
  std::size_t begin = 0;  // byte offsets into the data section
  std::size_t end = 0;
};

class SafetensorsFile {
 public:
  // Maps and checks the whole header; a damaged file is an error naming what
  // is wrong, never a read outside the file.
  static Result<std::shared_ptr<const SafetensorsFile>> open(const std::string& path);

  const std::string& path() const { return path_; }
  bool contains(const std::string& name) const { return tensors_.contains(name); }
  const TensorInfo* info(const std::string& name) const;
  std::vector<std::string> names() const;
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // The named tensor as f32; fails when it is missing, of a dtype that is not
  // a float, or of another shape than `expected`.
  Result<Tensor> fetch(const std::string& name, const Shape& expected) const;
  // The same without a shape check.
  Result<Tensor> fetch(const std::string& name) const;

  struct Mapping;

 private:
  SafetensorsFile() = default;

  std::string path_;
  std::shared_ptr<const Mapping> mapping_;
  const std::uint8_t* data_ = nullptr;  // start of the data section
  std::map<std::string, TensorInfo> tensors_;
  std::map<std::string, std::string> metadata_;
};

// Parses a header (the JSON text) against a data section of `data_size`
// bytes; exposed so the checks can be tested without files.
Result<std::map<std::string, TensorInfo>> parse_safetensors_header(
    std::string_view header, std::size_t data_size, std::map<std::string, std::string>* metadata);

// Writes f32 tensors in the given order through a temporary sibling file that
// is flushed and renamed over `path`.
Status write_safetensors(const std::string& path,
                         const std::vector<std::pair<std::string, Tensor>>& tensors,
                         const std::map<std::string, std::string>& metadata = {});

}  // namespace zarvo::ai::tensor
