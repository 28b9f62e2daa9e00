/*
 * Words the errors of the JSON reader. The `messages` functions fill fixed sentence patterns,
 * taking the text for an offending value from `Unexpected::describe` and the list of allowed names
 * from `one_of`. A ReadError then appends its line and column, if it has them, when it is turned
 * into an Error.
 */
#include "base/json/read_error.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json/float_format.h"

namespace zarvo::json {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // An empty list would end up here as a bare "one of ", so both callers deal with that case
  // before calling.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string ReadError::text() const {
  // Lines are counted from 1, which leaves 0 free to mean "no position"; column 0 is a real value
  // and can't serve as the mark.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error ReadError::to_error() const { return Error(text(), ErrorKind::kParse); }

std::string Unexpected::describe() const {
  // `kind` decides which one value field is read; the others are ignored and may keep their
  // defaults.
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::kUnsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::kSigned: return fmt::format("integer `{}`", signed_value);
    // format_f64 keeps ".0" on integral values, so 5.0 reads as floating point `5.0` and can't be
    // mistaken for integer `5`.
    case Kind::kFloat: return fmt::format("floating point `{}`", format_f64(float_value));
    case Kind::kString: return "string " + base::debug_quote(string_value);
    case Kind::kSeq: return "sequence";
    case Kind::kMap: return "map";
  }
  return "value";
}

namespace messages {

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant(std::string_view variant,
                            std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

// An unsigned 5 where "a string" was expected gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace messages
}  // namespace zarvo::json
