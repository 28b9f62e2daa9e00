#include "storage/scene.h"

#include <unordered_set>

#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/unicode.h"
#include "base/json/reader.h"

namespace zarvo::storage {
namespace {

// Appends `"key":value` members in order, with the separating commas.
class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_ += '{'; }
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_quoted(out_, name);
    out_ += ':';
  }
  void text(std::string_view name, const std::string& value) {
    key(name);
    json::append_quoted(out_, value);
  }
  void text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) {
      json::append_quoted(out_, *value);
    } else {
      out_ += "null";
    }
  }
  void number(std::string_view name, double value) {
    key(name);
    out_ += json::format_f64(value);
  }
  void number(std::string_view name, const std::optional<double>& value) {
    key(name);
    out_ += value ? json::format_f64(*value) : "null";
  }
  void integer(std::string_view name, const std::optional<int64_t>& value) {
    key(name);
    out_ += value ? std::to_string(*value) : "null";
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_person(std::string& out, const SceneCastPerson& p) {
  CompactObject o(out);
  o.text("id", p.id);
  o.text("name", p.name);
  o.text("thumbnailPath", p.thumbnail_path);
  o.text("source", p.source);
  o.number("confidence", p.confidence);
  o.text("createdAt", p.created_at);
  o.close();
}

}  // namespace

std::string scene_cast_person_to_json(const SceneCastPerson& person) {
  std::string out;
  append_person(out, person);
  return out;
}

std::string scene_to_json(const Scene& s) {
  std::string out;
  CompactObject o(out);
  o.text("id", s.id);
  o.text("videoId", s.video_id);
  o.number("startTime", s.start_time);
  o.number("endTime", s.end_time);
  o.text("summary", s.summary);
  o.text("title", s.title);
  o.text("visionDescription", s.vision_description);
  o.text("thumbnailPath", s.thumbnail_path);
  o.number("thumbnailTimestamp", s.thumbnail_timestamp);
  o.key("tags");
  if (s.tags) {
    out += '[';
    for (size_t i = 0; i < s.tags->size(); ++i) {
      if (i) out += ',';
      json::append_quoted(out, (*s.tags)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  o.integer("rating", s.rating);
  o.integer("startFrame", s.start_frame);
  o.integer("endFrame", s.end_frame);
  o.text("createdAt", s.created_at);
  o.text("sourceSegmentId", s.source_segment_id);
  o.key("people");
  out += '[';
  for (size_t i = 0; i < s.people.size(); ++i) {
    if (i) out += ',';
    append_person(out, s.people[i]);
  }
  out += ']';
  o.close();
  return out;
}

json::ReadStatus read_json(json::ValueReader& reader, SceneCastPerson& out) {
  return reader.read_record("SceneCastPerson", out,
                            [](json::ObjectReader& r, SceneCastPerson& p) {
                              r.field("id", p.id);
                              r.optional("name", p.name);
                              r.optional("thumbnailPath", p.thumbnail_path);
                              r.field("source", p.source);
                              r.optional("confidence", p.confidence);
                              r.optional("createdAt", p.created_at);
                            });
}

json::ReadStatus read_json(json::ValueReader& reader, Scene& out) {
  return reader.read_record("Scene", out, [](json::ObjectReader& r, Scene& s) {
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
  });
}

Result<Scene> scene_from_json(std::string_view text) { return json::from_str<Scene>(text); }

std::vector<std::string> parse_string_array_json(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = json::from_str<std::vector<std::string>>(*text);
  if (!parsed) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : *parsed) {
    std::string tag(base::trim(raw));
    if (tag.empty() || !seen.insert(tag).second) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace zarvo::storage
