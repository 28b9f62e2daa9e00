// The strict JSON reader: typed records from JSON text or from a value tree,
// with one fixed wording ("missing field `x` at line 1 column 12") that
// callers and stored error texts rely on.
//
//   struct Foo { std::string name; uint32_t count = 0; std::optional<double> score; };
//   Result<Foo> read_foo(std::string_view text) {
//     return json::read_record<Foo>(text, "Foo", [](json::ObjectReader& r, Foo& f) {
//       r.field("name", f.name);
//       r.field("count", f.count);
//       r.optional("score", f.score);
//     });
//   }
//
// Nested records, enumerations and vectors of them read through an ADL hook:
//   json::ReadStatus read_json(json::ValueReader& v, Foo& f) {
//     return v.read_record("Foo", f, describe_foo);
//   }
// Text errors end in " at line L column C" where reading stopped; errors from a
// value tree have no position. All errors are of kind ErrorKind::kParse.
#pragma once

#include <concepts>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/function_ref.h"
#include "base/json/read_error.h"
#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::json {

template <typename Json>
concept JsonTree = std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>;

// Text holding exactly one JSON value (white space around it allowed).
Status read_text(std::string_view text, FunctionRef<ReadStatus(ValueReader&)> read);
// A value tree: the same rules, no positions, the tree's own wording for an
// over-long array and for enumerations.
Status read_tree(const nlohmann::json& value, FunctionRef<ReadStatus(ValueReader&)> read);
Status read_tree(const nlohmann::ordered_json& value, FunctionRef<ReadStatus(ValueReader&)> read);

// Any JSON value; a key given twice keeps its last value.
Result<nlohmann::json> parse(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

template <typename T>
Result<T> from_str(std::string_view text) {
  T out{};
  auto s = read_text(text, [&out](ValueReader& v) { return v.read(out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

template <typename T, JsonTree Json>
Result<T> from_value(const Json& value) {
  T out{};
  auto s = read_tree(value, [&out](ValueReader& v) { return v.read(out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// `fields(ObjectReader&, T&)` declares the record's fields (see ObjectReader).
template <typename T, typename Fields>
Result<T> read_record(std::string_view text, std::string_view name, Fields&& fields,
                      const RecordOptions& options = {}) {
  T out{};
  auto s = read_text(text, [&](ValueReader& v) { return v.read_record(name, out, fields, options); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

template <typename T, JsonTree Json, typename Fields>
Result<T> read_record_value(const Json& value, std::string_view name, Fields&& fields,
                            const RecordOptions& options = {}) {
  T out{};
  auto s = read_tree(value, [&](ValueReader& v) { return v.read_record(name, out, fields, options); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace zarvo::json
