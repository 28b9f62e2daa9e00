// One JPEG frame cut from a video with ffmpeg: fast input seek, square pixels,
// the requested width, a retry without audio when audio decoding got in the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::media_worker::core {

// The "-ss" value: the offset raised to 0 (0 when not finite), six decimals.
std::string thumbnail_seek_position(double offset_seconds);

// ffmpeg's arguments; `without_audio` adds "-an" after the log level.
std::vector<std::string> thumbnail_arguments(std::string_view video_path, std::string_view output_path,
                                             double offset_seconds, std::uint32_t width,
                                             bool without_audio);

// Writes the frame at `offset_seconds` to `output_path` (overwritten). The
// error texts are the "thumbnail_failed" messages of the protocol.
Status generate_thumbnail(std::string_view video_path, std::string_view output_path,
                          double offset_seconds, std::uint32_t width);

}  // namespace zarvo::media_worker::core
