// Turns a vision model's "strict JSON" reply into clean scene signals.
// Models wrap the JSON in code fences or prose, mix label case, use camelCase
// keys or other box names; these pure functions absorb all of that and give
// deduplicated labels and objects, or nothing when no signal can be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"

namespace zarvo::ingestion::steps {

// The signals of one reply. A returned value always has at least one
// non-empty list; labels are non-empty, lower case, free of whitespace and
// underscores, and unique within their list.
struct SceneSignalOutput {
  std::vector<std::string> emotions;
  std::vector<std::string> gestures;
  std::vector<std::string> topics;
  std::vector<std::string> visuals;
  std::vector<records::SceneObjectSignal> objects;
  friend bool operator==(const SceneSignalOutput&, const SceneSignalOutput&) = default;
};

// The signals of the first candidate text (see clean_json_candidates) that
// parses as JSON and yields any; nothing when none does. `frame_time`
// (seconds) stands in for object times the reply leaves out.
std::optional<SceneSignalOutput> parse_structured_scene_signal_output(std::string_view reply,
                                                                      double frame_time);

// The texts to try, in order: the reply itself; the reply without code
// fences, trimmed (when non-empty and different); the span from the first
// "{" to the last "}" (when both occur in that order, even if a repeat).
std::vector<std::string> clean_json_candidates(std::string_view reply);

// The normalised, deduplicated strings of the array under `key` of an
// object; empty when there is no such array. Non-strings are skipped.
std::vector<std::string> parse_signal_array(const nlohmann::json& value, std::string_view key);

// "Close Up" -> "close-up", "hand_gesture" -> "hand-gesture"; nothing for
// blank text.
std::optional<std::string> normalize_scene_signal_label(std::string_view text);

// Compact JSON text of an array of exactly four numbers ("[0.0,0.5,1.0,1.0]");
// nothing for any other shape.
std::optional<std::string> parse_object_bbox(const nlohmann::json& value);

}  // namespace zarvo::ingestion::steps
