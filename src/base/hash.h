// SHA-256 and SHA-384 digests as lowercase hexadecimal text, over OpenSSL.
//
// `Hasher` digests data that arrives in pieces; `hash_file_hex` streams a file
// through it in fixed-size chunks so large files are never held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::base {

enum class HashAlgorithm { kSha256, kSha384 };

std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const uint8_t> data);
std::string sha384_hex(std::string_view data);
std::string sha384_hex(std::span<const uint8_t> data);

std::string to_hex(std::span<const uint8_t> bytes);

// Incremental digest. A finished hasher must not be updated again.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::string_view data);
  void update(std::span<const uint8_t> data);

  std::vector<uint8_t> finish_bytes();
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Digest of the file's contents, read in chunks.
Result<std::string> hash_file_hex(const std::filesystem::path& path, HashAlgorithm algorithm);

}  // namespace zarvo::base
