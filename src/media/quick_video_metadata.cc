#include "media/quick_video_metadata.h"

#include "base/json/dump.h"

namespace zarvo::media {

void to_json(nlohmann::ordered_json& out, const QuickVideoMetadata& value) {
  out = nlohmann::ordered_json::object();
  out["duration"] = value.duration;  // the writer turns a non-finite value into null
  out["width"] = value.width;
  out["height"] = value.height;
  out["codec"] = value.codec;
  out["hasAudio"] = value.has_audio;
}

std::string quick_video_metadata_to_json(const QuickVideoMetadata& value) {
  nlohmann::ordered_json j;
  to_json(j, value);
  return json::dump(j);
}

json::ReadStatus read_json(json::ValueReader& reader, QuickVideoMetadata& out) {
  return reader.read_record("QuickVideoMetadata", out, [](json::ObjectReader& r, QuickVideoMetadata& x) {
    r.field("duration", x.duration);
    r.field("width", x.width);
    r.field("height", x.height);
    r.field("codec", x.codec);
    r.field("hasAudio", x.has_audio);
  });
}

}  // namespace zarvo::media
