// The tag codec: scene tag texts turned into de-duplicated (key, value)
// attribute pairs, "key: value" tags giving named keys and others "tag".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::db {

struct AttributePair {
  std::string key;    // trimmed, lower-cased, never empty
  std::string value;  // trimmed, case kept, never empty
  bool operator==(const AttributePair&) const = default;
};

// One tag: none for a blank tag or one whose key or value is empty.
std::optional<AttributePair> parse_scene_attribute_token(std::string_view token);

// Each tag trimmed, blank ones dropped, exact repeats (after trimming)
// dropped; first occurrences kept in input order.
std::vector<std::string> normalize_tag_list(const std::vector<std::string>& tags);

// Every tag's pair, exact repeats dropped, in input order.
std::vector<AttributePair> scene_tags_to_attribute_pairs(const std::vector<std::string>& tags);

// A JSON array of strings, returned unchanged (blanks and repeats kept);
// anything else, or no text, gives the empty list.
std::vector<std::string> parse_scene_tags_json(const std::optional<std::string>& text);

}  // namespace zarvo::db
