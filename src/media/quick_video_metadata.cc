#include "media/quick_video_metadata.h"

#include "base/json/dump.h"
#include "base/json/object_writer.h"

namespace zarvo::media {
namespace {

// The one field list, for the reader and the writer; the writer's dump turns
// a non-finite duration into null.
constexpr auto kDeclare = [](auto& f, auto& x) {
  f.field("duration", x.duration);
  f.field("width", x.width);
  f.field("height", x.height);
  f.field("codec", x.codec);
  f.field("hasAudio", x.has_audio);
};

}  // namespace

void to_json(nlohmann::ordered_json& out, const QuickVideoMetadata& value) {
  out = json::write_record(value, kDeclare);
}

std::string quick_video_metadata_to_json(const QuickVideoMetadata& value) {
  nlohmann::ordered_json j;
  to_json(j, value);
  return json::dump(j);
}

json::ReadStatus read_json(json::ValueReader& reader, QuickVideoMetadata& out) {
  return reader.read_record("QuickVideoMetadata", out, kDeclare);
}

}  // namespace zarvo::media
