// Small checked accessors for walking the permission files' JSON trees; each
// failure names where in the file it happened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zarvo::shell::acl::detail {

inline Status expect_kind(const nlohmann::json& value, nlohmann::json::value_t kind,
                          std::string_view what, std::string_view where) {
  if (value.type() == kind) return ok();
  return make_errorf(ErrorKind::kParse, "{}: expected {}, found {}", where, what, value.type_name());
}

// The list of texts under `key` of `object`; absent gives an empty list.
inline Result<std::vector<std::string>> text_list(const nlohmann::json& object, std::string_view key,
                                                  std::string_view where) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  const std::string here = std::string(where) + "." + std::string(key);
  ZARVO_TRY(expect_kind(*it, nlohmann::json::value_t::array, "a list", here));
  for (const auto& item : *it) {
    ZARVO_TRY(expect_kind(item, nlohmann::json::value_t::string, "a text", here));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Fails on any key of `object` outside `known`, so a misspelt key is not
// silently ignored.
inline Status only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> known,
                        std::string_view where) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (std::string_view k : known) found = found || key == k;
    if (!found) return make_errorf(ErrorKind::kParse, "{}: unknown key `{}`", where, key);
  }
  return ok();
}

}  // namespace zarvo::shell::acl::detail
