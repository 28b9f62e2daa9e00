// 128-bit UUIDs: random version-4 generation, the two text forms we write
// (hyphenated and 32-digit "simple", both lowercase), and parsing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::base {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 (RFC 4122 variant) UUID.
  static Uuid new_v4();

  // Accepts the hyphenated form, the 32-digit simple form, either wrapped in
  // braces or after "urn:uuid:", with digits of either case.
  static Result<Uuid> parse(std::string_view text);

  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  std::string hyphenated() const;
  // "67e5504410b1426f9247bb680e5fe0c8"
  std::string simple() const;

  int version() const { return bytes_[6] >> 4; }
  // True for the RFC 4122 variant (top bits 10 in byte 8).
  bool is_rfc4122_variant() const { return (bytes_[8] & 0xC0) == 0x80; }
  bool is_nil() const { return bytes_ == Bytes{}; }
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Fresh random UUIDs in the two text forms.
std::string uuid_v4();
std::string uuid_v4_simple();

bool is_valid_uuid(std::string_view text);

}  // namespace zarvo::base
