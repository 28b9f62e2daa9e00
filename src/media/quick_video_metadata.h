// Duration, picture size, codec and audio presence of one video: the record
// the quick lookup answers with and keeps in the workspace cache.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/value_reader.h"

namespace zarvo::media {

struct QuickVideoMetadata {
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string codec;
  bool has_audio = false;

  friend bool operator==(const QuickVideoMetadata&, const QuickVideoMetadata&) = default;
};

// Compact JSON object, keys in declaration order ("hasAudio" for the flag);
// a non-finite duration is written as null.
std::string quick_video_metadata_to_json(const QuickVideoMetadata& value);
void to_json(nlohmann::ordered_json& out, const QuickVideoMetadata& value);
// Strict reading: the object (all five keys) or the array of five values.
json::ReadStatus read_json(json::ValueReader& reader, QuickVideoMetadata& out);

}  // namespace zarvo::media
