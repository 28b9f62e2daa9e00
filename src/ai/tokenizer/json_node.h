// Typed access to the value tree of a tokenizer file that names the JSON path
// of every value it refuses ("model.vocab.hello: expected an unsigned integer").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zarvo::ai::tokenizer {

// A view of one JSON value plus the path that led to it. It does not own the value, so the parsed
// document must outlive every Node and stay unchanged while they are in use.
class Node {
 public:
  Node(const nlohmann::json& value, std::string path) : value_(&value), path_(std::move(path)) {}

  const nlohmann::json& value() const { return *value_; }
  const std::string& path() const { return path_; }
  bool is_null() const { return value_->is_null(); }
  bool is_object() const { return value_->is_object(); }
  bool is_array() const { return value_->is_array(); }
  bool is_string() const { return value_->is_string(); }

  // The result converts to a failed Result of any type, so callers can return it directly.
  std::unexpected<Error> error(std::string_view what) const {
    return make_errorf(ErrorKind::kParse, "{}: {}", path_.empty() ? "(root)" : path_, what);
  }

  // A member that may be missing or null.
  std::optional<Node> get(std::string_view key) const {
    // A value that is not an object counts as having no members, so this gives no error; require()
    // does.
    if (!value_->is_object()) return std::nullopt;
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return Node(*it, child_path(key));
  }
  Result<Node> require(std::string_view key) const {
    if (!value_->is_object()) return error("expected an object");
    auto it = value_->find(key);
    // Unlike get(), a member that is null is found here, and it is the later typed read that
    // refuses it.
    if (it == value_->end()) return error(fmt::format("missing field `{}`", key));
    return Node(*it, child_path(key));
  }
  // No range or type check: the value must be an array and `index` below size().
  Node at(std::size_t index) const {
    return Node((*value_)[index], fmt::format("{}[{}]", path_, index));
  }
  Node member(const std::string& key, const nlohmann::json& v) const {
    return Node(v, child_path(key));
  }
  // For null this is 0 and for a string or number it is 1, so check is_array() or is_object()
  // before looping up to it.
  std::size_t size() const { return value_->size(); }

  Result<std::string> as_string() const {
    if (!value_->is_string()) return error("expected a string");
    return value_->get_ref<const std::string&>();
  }
  Result<bool> as_bool() const {
    if (!value_->is_boolean()) return error("expected a boolean");
    return value_->get<bool>();
  }
  Result<std::uint64_t> as_uint(std::uint64_t max = UINT32_MAX) const {
    // The type is tested first because get() would convert other numbers. Parsed values such as -1
    // and 1.0 are refused, even though 1.0 is whole.
    if (!value_->is_number_unsigned() || value_->get<std::uint64_t>() > max)
      return error(fmt::format("expected an unsigned integer up to {}", max));
    return value_->get<std::uint64_t>();
  }
  Result<double> as_number() const {
    if (!value_->is_number()) return error("expected a number");
    return value_->get<double>();
  }

  // Optional members with a default when missing or null.
  Result<std::string> string_or(std::string_view key, std::string fallback) const {
    auto n = get(key);
    // The fallback covers only a missing or null member; one of the wrong type is still an error.
    if (!n) return fallback;
    return n->as_string();
  }
  Result<bool> bool_or(std::string_view key, bool fallback) const {
    auto n = get(key);
    if (!n) return fallback;
    return n->as_bool();
  }
  Result<std::uint64_t> uint_or(std::string_view key, std::uint64_t fallback,
                                std::uint64_t max = UINT32_MAX) const {
    auto n = get(key);
    if (!n) return fallback;
    return n->as_uint(max);
  }
  Result<std::string> type_tag() const {
    if (!value_->is_object()) return error("expected an object");
    auto it = value_->find("type");
    if (it == value_->end() || !it->is_string()) return error("missing field `type`");
    return it->get<std::string>();
  }

 private:
  std::string child_path(std::string_view key) const {
    // The root's path is empty, so its members get no leading dot: "model", then "model.vocab".
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  const nlohmann::json* value_;
  std::string path_;
};

// Sequence components may nest; a file that nests them deeper than this is refused.
inline constexpr int kMaxSequenceDepth = 8;

}  // namespace zarvo::ai::tokenizer
