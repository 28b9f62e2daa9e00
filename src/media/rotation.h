// The display rotation a video's container records for its first video
// stream, as 0, 90, 180 or 270 degrees, probed once per path per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarvo::media {

// Never fails: anything unreadable counts (and is remembered) as 0.
std::int32_t get_video_rotation_degrees(std::string_view path);

// The rotation of the first video stream of an ffprobe stream listing
// (-show_streams, or the tags and side data named with -show_entries); 0
// when it records none.
std::int32_t rotation_of_stream_probe(const nlohmann::json& doc);

// Records for `path` the rotation of a stream listing its caller already
// has, so that get_video_rotation_degrees asks ffprobe nothing more.
void remember_video_rotation(std::string_view path, const nlohmann::json& stream_probe);

// One rotation value of ffprobe's JSON in degrees, not yet normalised.
std::optional<std::int32_t> parse_rotation_value(const nlohmann::json& value);

// 0, 90, 180 or 270 for any angle; other angles give 0.
std::int32_t normalize_rotation(std::int32_t degrees);

}  // namespace zarvo::media
