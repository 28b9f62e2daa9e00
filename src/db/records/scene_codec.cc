/*
 * Splits tags into key and value and removes repeats while keeping input order. Bad input yields
 * nothing rather than an error, so callers cannot tell malformed JSON from an absent text.
 */
#include "db/records/scene_codec.h"

#include <set>
#include <utility>

#include "base/json/reader.h"
#include "base/unicode.h"

namespace zarvo::db {

std::optional<AttributePair> parse_scene_attribute_token(std::string_view token) {
  std::string_view trimmed = base::trim(token);
  if (trimmed.empty()) return std::nullopt;
  // Only the first colon splits: "Time: 10:30" gives the key "time" and the value "10:30".
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return AttributePair{"tag", std::string(trimmed)};
  std::string key = base::to_lower(base::trim(trimmed.substr(0, colon)));
  std::string value(base::trim(trimmed.substr(colon + 1)));
  if (key.empty() || value.empty()) return std::nullopt;
  return AttributePair{std::move(key), std::move(value)};
}

std::vector<std::string> normalize_tag_list(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  // Holds views into `tags`, not copies, so that list must stay unchanged during the loop.
  std::set<std::string_view> seen;
  for (const auto& tag : tags) {
    std::string_view trimmed = base::trim(tag);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::vector<AttributePair> scene_tags_to_attribute_pairs(const std::vector<std::string>& tags) {
  std::vector<AttributePair> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& tag : tags) {
    auto pair = parse_scene_attribute_token(tag);
    // Compared after parsing, so "Mood: calm" repeats "mood:calm", and "tag:x" repeats a plain
    // "x". The set takes copies, which leaves the pair intact for the move below.
    if (!pair || !seen.emplace(pair->key, pair->value).second) continue;
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::vector<std::string> parse_scene_tags_json(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = json::from_str<std::vector<std::string>>(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace zarvo::db
