// Errors of the strict JSON reader: the description of the first problem met
// and, when reading text, the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::json {

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (reading from a value tree)
  std::size_t column = 0;

  // "message at line L column C", or the bare message without a position.
  std::string text() const;
  // The text as an Error of kind kParse.
  Error to_error() const;
};

using ReadStatus = std::expected<void, ReadError>;

// What a reader met where it expected something else; words its own text the
// way the messages below need it ("integer `5`", "string \"x\"", "null").
struct Unexpected {
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kSeq, kMap };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string_value;

  std::string describe() const;
};

// Message texts. The "expected" arguments are the target's own words:
// "u32", "a string", "struct Scene", "variant identifier", ...
namespace messages {
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant,
                            std::span<const std::string_view> expected);
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
}  // namespace messages

}  // namespace zarvo::json
