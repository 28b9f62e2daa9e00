/*
 * Runs a caller's read callback over JSON text or a value tree and turns a failure into an Error.
 * Text goes straight to a ValueReader, while a tree is first dumped to compact text and then read
 * by the same class in its value mode. The parse functions are text reads whose callback takes any
 * value.
 */
#include "base/json/reader.h"

#include "base/json/dump.h"

namespace zarvo::json {
namespace {

template <typename Json>
Status read_tree_impl(const Json& value, FunctionRef<ReadStatus(ValueReader&)> read) {
  // The tree is written out and read back: one reader serves both sources,
  // and keys are visited in the tree's own order.
  const std::string text = dump(value);
  ValueReader reader(text, ValueReader::Mode::kValue);
  // Keeps the message alone: a line and column would refer to the temporary dump, which the caller
  // never sees.
  if (auto s = read(reader); !s) return std::unexpected(Error(s.error().message, ErrorKind::kParse));
  return {};
}

template <typename Json>
Result<Json> parse_impl(std::string_view text) {
  Json out;
  auto s = read_text(text, [&out](ValueReader& v) { return v.read_any(out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace

Status read_text(std::string_view text, FunctionRef<ReadStatus(ValueReader&)> read) {
  ValueReader reader(text, ValueReader::Mode::kText);
  if (auto s = read(reader); !s) return std::unexpected(s.error().to_error());
  // Runs after the callback has succeeded, so an error inside the value is reported ahead of
  // anything that follows it.
  if (auto s = reader.end(); !s) return std::unexpected(s.error().to_error());
  return {};
}

Status read_tree(const nlohmann::json& value, FunctionRef<ReadStatus(ValueReader&)> read) {
  return read_tree_impl(value, read);
}

Status read_tree(const nlohmann::ordered_json& value, FunctionRef<ReadStatus(ValueReader&)> read) {
  return read_tree_impl(value, read);
}

Result<nlohmann::json> parse(std::string_view text) { return parse_impl<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  return parse_impl<nlohmann::ordered_json>(text);
}

}  // namespace zarvo::json
