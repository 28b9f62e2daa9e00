/*
 * Turns a model's reply into labels and objects by trying several cut-outs of the text until one
 * parses as JSON and holds at least one signal. parse_structured_scene_signal_output drives this:
 * clean_json_candidates makes the texts, signals_of reads the five lists of the parsed root, and
 * the first candidate with a non-empty list wins, with no merging across candidates. Labels pass
 * through normalize_scene_signal_label before duplicates are dropped, so spelling variants count
 * as one. Lists and fields of the wrong type read as absent rather than as errors, and no state is
 * kept between calls.
 */
#include "ingestion/steps/vision_reply_parser.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <unordered_set>
#include <utility>

#include "base/json/float_format.h"
#include "base/json/reader.h"
#include "base/unicode.h"

namespace zarvo::ingestion::steps {

namespace {

using Json = nlohmann::json;
using records::SceneObjectSignal;

// Searches the original text and copies what lies between hits, so pieces joined by a removal
// cannot form a new match. The needle must not be empty: it would be found at pos again and again
// without moving on.
void remove_all(std::string& text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    pos = hit + needle.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The member under the first of `keys` that the object has, whatever its
// type: a present key of the wrong type hides the later ones.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

const Json* member(const Json& object, std::string_view key) {
  return first_present(object, {key});
}

// A missing member, a non-string and a blank string all come back as nothing, so callers need no
// checks of their own.
std::optional<std::string> trimmed_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = base::trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Integers and floats both count; a number written as a string, such as "0.9", reads as absent.
std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Times compare by bit pattern so that the seen-sets agree with what a
// reader of the rows would call "the same time".
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Identifies a bare name; time holds the output of bits(), not seconds.
struct StringKey {
  std::string label;
  std::uint64_t time;
  friend bool operator==(const StringKey&, const StringKey&) = default;
};

// Decides which records parse_objects takes for the same object. Confidence, box and attributes
// are left out, so records that differ only there collapse into the first one.
struct ObjectKey {
  std::string label;
  std::uint64_t start;
  std::uint64_t end;
  std::string track;
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

// The seed is shifted before it is combined, so the order of the mixed fields matters and start
// and end are not interchangeable.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct StringKeyHash {
  std::size_t operator()(const StringKey& k) const {
    return mix(std::hash<std::string>{}(k.label), std::hash<std::uint64_t>{}(k.time));
  }
};

struct ObjectKeyHash {
  std::size_t operator()(const ObjectKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.label);
    h = mix(h, std::hash<std::uint64_t>{}(k.start));
    h = mix(h, std::hash<std::uint64_t>{}(k.end));
    return mix(h, std::hash<std::string>{}(k.track));
  }
};

// Attributes are only trimmed and lower-cased, unlike labels: "Dark Red" becomes "dark red" and
// keeps its space. The first appearance sets the order.
std::vector<std::string> parse_attributes(const Json& object) {
  std::vector<std::string> out;
  const Json* list = member(object, "attributes");
  if (list == nullptr || !list->is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    std::string_view text = base::trim(item.get_ref<const std::string&>());
    if (text.empty()) continue;
    std::string lowered = base::to_lower(text);
    // insert copies the string, so it can still be moved into the result.
    if (seen.insert(lowered).second) out.push_back(std::move(lowered));
  }
  return out;
}

std::optional<SceneObjectSignal> parse_object_member(const Json& object, double frame_time) {
  const Json* label_value = first_present(object, {"label", "name", "object"});
  if (label_value == nullptr || !label_value->is_string()) return std::nullopt;
  std::optional<std::string> label =
      normalize_scene_signal_label(label_value->get_ref<const std::string&>());
  if (!label) return std::nullopt;

  SceneObjectSignal signal;
  signal.label = std::move(*label);
  signal.confidence = number(member(object, "confidence"));
  // Missing times fall back in a chain, start to the frame's time and end to start. With
  // frame_time 2 and only a start_time of 4 given, the record runs from 4 to 4.
  const double start =
      number(first_present(object, {"start_time", "startTime"})).value_or(frame_time);
  const double end = number(first_present(object, {"end_time", "endTime"})).value_or(start);
  signal.start_time = start;
  signal.end_time = end;
  signal.track_id = trimmed_text(first_present(object, {"track_id", "trackId"}));

  if (const Json* box = first_present(object, {"normalized_box", "normalizedBox"})) {
    signal.normalized_box_json = parse_object_bbox(*box);
  }
  // The other box names are tried both when the first pair is absent and when its value is not
  // four numbers.
  if (!signal.normalized_box_json) {
    if (const Json* box = first_present(object, {"bbox", "box"})) {
      signal.normalized_box_json = parse_object_bbox(*box);
    }
  }
  signal.attributes = parse_attributes(object);
  signal.mask_artifact_path =
      trimmed_text(first_present(object, {"mask_artifact_path", "maskArtifactPath"}));
  signal.detector = trimmed_text(member(object, "detector"));
  signal.prompt_text = trimmed_text(first_present(object, {"prompt_text", "promptText"}));
  return signal;
}

std::vector<SceneObjectSignal> parse_objects(const Json& root, double frame_time) {
  std::vector<SceneObjectSignal> out;
  if (!root.is_object()) return out;
  const Json* list = member(root, "objects");
  if (list == nullptr || !list->is_array()) return out;

  // Bare names and full records are deduplicated separately: a bare name
  // says less than a record with the same label, so neither replaces the other.
  std::unordered_set<StringKey, StringKeyHash> seen_names;
  std::unordered_set<ObjectKey, ObjectKeyHash> seen_records;
  for (const Json& item : *list) {
    if (item.is_string()) {
      std::optional<std::string> label =
          normalize_scene_signal_label(item.get_ref<const std::string&>());
      if (!label) continue;
      // frame_time is the same for every bare name of this call, so in effect the label alone
      // decides.
      if (!seen_names.insert(StringKey{*label, bits(frame_time)}).second) continue;
      SceneObjectSignal signal;
      signal.label = std::move(*label);
      signal.start_time = frame_time;
      signal.end_time = frame_time;
      out.push_back(std::move(signal));
    } else if (item.is_object()) {
      std::optional<SceneObjectSignal> signal = parse_object_member(item, frame_time);
      if (!signal) continue;
      // Both times can be dereferenced because parse_object_member sets them on each record it
      // returns. A missing track id is keyed as an empty string, which no real id can equal since
      // trimmed_text drops blank ones.
      ObjectKey key{signal->label, bits(*signal->start_time), bits(*signal->end_time),
                    signal->track_id.value_or(std::string())};
      if (!seen_records.insert(std::move(key)).second) continue;
      out.push_back(std::move(*signal));
    }
  }
  return out;
}

std::optional<SceneSignalOutput> signals_of(const Json& root, double frame_time) {
  SceneSignalOutput out;
  out.emotions = parse_signal_array(root, "emotions");
  out.gestures = parse_signal_array(root, "gestures");
  out.topics = parse_signal_array(root, "topics");
  // Presence alone picks the key: a "visuals" that is not an array still hides "visual".
  const bool has_visuals = root.is_object() && root.contains("visuals");
  out.visuals = parse_signal_array(root, has_visuals ? "visuals" : "visual");
  out.objects = parse_objects(root, frame_time);
  // Returning nothing instead of an empty output tells the caller to go on to the next candidate.
  if (out.emotions.empty() && out.gestures.empty() && out.topics.empty() && out.visuals.empty() &&
      out.objects.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<SceneSignalOutput> parse_structured_scene_signal_output(std::string_view reply,
                                                                      double frame_time) {
  for (const std::string& candidate : clean_json_candidates(reply)) {
    std::string_view text = base::trim(candidate);
    if (text.empty()) continue;
    Result<Json> root = zarvo::json::parse(text);
    if (!root) continue;
    if (std::optional<SceneSignalOutput> out = signals_of(*root, frame_time)) return out;
  }
  return std::nullopt;
}

std::vector<std::string> clean_json_candidates(std::string_view reply) {
  std::vector<std::string> out;
  out.emplace_back(reply);

  std::string unfenced(reply);
  // The longer fence has to go first: removing the bare one first would leave the word "json" in
  // front of the object and spoil the parse.
  remove_all(unfenced, "```json");
  remove_all(unfenced, "```");
  std::string_view trimmed = base::trim(unfenced);
  if (!trimmed.empty() && trimmed != reply) out.emplace_back(trimmed);

  // Cuts off prose around an object: from Sure: {"topics":["a"]} done only the braces and what
  // they enclose remain. Going to the last brace keeps nested objects whole.
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    out.emplace_back(reply.substr(open, close - open + 1));
  }
  return out;
}

std::vector<std::string> parse_signal_array(const Json& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  const Json* list = member(value, key);
  if (list == nullptr || !list->is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    std::optional<std::string> label = normalize_scene_signal_label(item.get_ref<const std::string&>());
    if (!label) continue;
    // Duplicates are judged after normalising, so "Close Up" and "close_up" give a single
    // "close-up" at the place of the first.
    if (seen.insert(*label).second) out.push_back(std::move(*label));
  }
  return out;
}

std::optional<std::string> normalize_scene_signal_label(std::string_view text) {
  const std::string lowered = base::to_lower(base::trim(text));
  if (lowered.empty()) return std::nullopt;
  // Underscores become hyphens and every run of white space one hyphen; the
  // text is trimmed, so no run sits at either end.
  std::string out;
  out.reserve(lowered.size());
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    // decode_utf8 moves pos past what it read, which is what ends this loop; begin keeps the start
    // so that the original bytes can be copied.
    const std::size_t begin = pos;
    const std::optional<char32_t> c = base::decode_utf8(lowered, pos);
    if (c && base::is_whitespace(*c)) {
      // The hyphen waits for the next visible character, so a run of any length gives just one.
      in_space = true;
      continue;
    }
    if (in_space) {
      out.push_back('-');
      in_space = false;
    }
    // An underscore is not merged with white space beside it: "a _ b" becomes "a---b".
    if (c && *c == U'_') {
      out.push_back('-');
    } else {
      // Bytes that do not decode also land here and are copied unchanged.
      out.append(lowered, begin, pos - begin);
    }
  }
  return out;
}

std::optional<std::string> parse_object_bbox(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& item = value[i];
    if (!item.is_number()) return std::nullopt;
    if (i > 0) out.push_back(',');
    // Going through double makes 1 and 1.0 print alike.
    out += zarvo::json::format_f64(item.get<double>());
  }
  out.push_back(']');
  return out;
}

}  // namespace zarvo::ingestion::steps
