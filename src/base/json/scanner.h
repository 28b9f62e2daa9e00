// Byte cursor over JSON text: white space, literals, strings, numbers and
// skipped values, with the syntax errors and the line/column positions of the
// system's reader wording (line and column of the last byte consumed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/read_error.h"

namespace zarvo::json {

enum class Syntax {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

std::string_view syntax_message(Syntax code);

// A JSON number as read: non-negative integers that fit 64 bits, negative
// integers that fit, and everything else (fractions, exponents, -0, larger
// integers) as a double.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const;
  double as_double() const;
};

template <typename T>
using ScanResult = std::expected<T, ReadError>;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte without consuming it, or -1.
  int parse_whitespace();
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  int peek_or_null() const { return index_ < text_.size() ? peek() : 0; }
  void eat() { ++index_; }
  int next_char() { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1; }

  std::size_t index() const { return index_; }
  void set_index(std::size_t index) { index_ = index; }
  std::string_view text() const { return text_; }

  // Errors placed at the last consumed byte, or at the next byte.
  ReadError error(Syntax code) const { return at(code, index_); }
  ReadError peek_error(Syntax code) const {
    return at(code, index_ + 1 < text_.size() ? index_ + 1 : text_.size());
  }
  // Gives a positionless error the current position.
  ReadError fix_position(ReadError e) const;

  // The rest of a literal after its first byte ("ull" of null).
  ScanResult<void> parse_ident(std::string_view rest);
  // The rest of a string after its opening quote, unescaped into `out`.
  ScanResult<void> parse_str(std::string& out);
  // A number whose sign, if any, is consumed.
  ScanResult<Number> parse_number(bool positive);
  ScanResult<void> parse_object_colon();
  // Skips one well-formed value without building it. Arrays and objects may
  // nest at most `max_depth` levels inside it (the reader passes what is left
  // of its own limit); the next level fails "recursion limit exceeded" at its
  // opening bracket.
  ScanResult<void> ignore_value(std::size_t max_depth = static_cast<std::size_t>(-1));

 private:
  ReadError at(Syntax code, std::size_t index) const;
  ReadError positioned(std::string message, std::size_t index) const;
  ScanResult<void> parse_escape(std::string& out);
  ScanResult<void> parse_unicode_escape(std::string& out);
  ScanResult<std::uint16_t> decode_hex_escape();
  ScanResult<void> ignore_str();
  ScanResult<void> ignore_escape();
  ScanResult<void> ignore_integer();
  ScanResult<void> ignore_decimal();
  ScanResult<void> ignore_exponent();
  void skip_to_escape();

  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace zarvo::json
