/*
 * Converts scenes and their persons to and from JSON through one field list per record, which the
 * writer and the strict reader both run, so the two directions cannot drift apart. A separate,
 * lenient parser turns a JSON array of strings into a clean list and reports no errors.
 */
#include "storage/scene.h"

#include <unordered_set>

#include "base/json/dump.h"
#include "base/json/object_writer.h"
#include "base/unicode.h"
#include "base/json/reader.h"

namespace zarvo::storage {

nlohmann::ordered_json to_json_value(const SceneCastPerson& person);

namespace {

// One field list per record, for the reader and the writer.
constexpr auto kPersonFields = [](auto& r, auto& p) {
  r.field("id", p.id);
  r.optional("name", p.name);
  r.optional("thumbnailPath", p.thumbnail_path);
  r.field("source", p.source);
  r.optional("confidence", p.confidence);
  r.optional("createdAt", p.created_at);
};

// The order of these calls is part of the format: the array form carries values without keys, so
// moving a line or inserting one in the middle would make stored lists read into the wrong fields.
constexpr auto kSceneFields = [](auto& r, auto& s) {
  r.field("id", s.id);
  r.field("videoId", s.video_id);
  r.field("startTime", s.start_time);
  r.field("endTime", s.end_time);
  r.optional("summary", s.summary);
  r.optional("title", s.title);
  r.optional("visionDescription", s.vision_description);
  r.optional("thumbnailPath", s.thumbnail_path);
  r.optional("thumbnailTimestamp", s.thumbnail_timestamp);
  r.optional("tags", s.tags);
  r.optional("rating", s.rating);
  r.optional("startFrame", s.start_frame);
  r.optional("endFrame", s.end_frame);
  r.optional("createdAt", s.created_at);
  // Older lists end before these two, also in the array form.
  r.field_or("sourceSegmentId", s.source_segment_id, std::nullopt);
  r.field_or("people", s.people, std::vector<SceneCastPerson>{});
};

}  // namespace

nlohmann::ordered_json to_json_value(const SceneCastPerson& person) {
  return json::write_record(person, kPersonFields);
}

std::string scene_cast_person_to_json(const SceneCastPerson& person) {
  return json::dump(to_json_value(person));
}

std::string scene_to_json(const Scene& s) { return json::dump(json::write_record(s, kSceneFields)); }

json::ReadStatus read_json(json::ValueReader& reader, SceneCastPerson& out) {
  return reader.read_record("SceneCastPerson", out, kPersonFields);
}

json::ReadStatus read_json(json::ValueReader& reader, Scene& out) {
  return reader.read_record("Scene", out, kSceneFields);
}

Result<Scene> scene_from_json(std::string_view text) { return json::from_str<Scene>(text); }

std::vector<std::string> parse_string_array_json(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = json::from_str<std::vector<std::string>>(*text);
  // One unreadable element costs the whole list; no partial result is returned.
  if (!parsed) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : *parsed) {
    std::string tag(base::trim(raw));
    // Trimming comes first, so " a" and "a" count as duplicates: [" a", "a", " ", "b"] gives a, b.
    // The set keeps its own copy, which leaves the tag intact for the move below.
    if (tag.empty() || !seen.insert(tag).second) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace zarvo::storage
