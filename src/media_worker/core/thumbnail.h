// One JPEG frame cut from a video with ffmpeg: fast input seek, square pixels,
// the requested width, a retry without audio when audio decoding got in the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media_worker/core/output_root.h"

namespace zarvo::media_worker::core {

// The "-ss" value: the offset raised to 0 (0 when not finite), six decimals.
std::string thumbnail_seek_position(double offset_seconds);

// The widths a thumbnail may be asked for: a picture is at most 8192 wide
// here (media::kMaxPicturePixels), and ffmpeg reads 0 as "the source's
// width", which is not what a caller recording the width asked for gets.
inline constexpr std::uint32_t kMaxThumbnailWidth = 8192;

// "thumbnail width {} is outside 1 to 8192" for a width ffmpeg would not
// build as asked (kInvalidInput).
Status check_thumbnail_width(std::uint32_t width);

// ffmpeg's arguments; `without_audio` adds "-an" after the log level, then
// come the decoder's bounds (media::source_decode_arguments with
// `decoder_threads`). Both paths come as tool arguments
// (media::tool_path_argument); the output is one file ("-update 1"), never a
// numbered pattern.
std::vector<std::string> thumbnail_arguments(std::string_view input_argument, std::string_view output_argument,
                                             double offset_seconds, std::uint32_t width,
                                             bool without_audio, int decoder_threads);

// Writes the frame at `offset_seconds` to `output_path`. ffmpeg renders into
// a temporary sibling that replaces `output_path` only once it holds a
// frame, so a failed or empty run leaves an existing file as it was. Only a
// file the worker made is ever replaced (output_root.h); an output that is
// the video itself is refused by name too, and so are a video that is no
// regular file (before ffmpeg would wait on it), pictures past the bound and
// a width outside 1 to 8192. The caller chooses the folder: a
// request's output is confined to the output root before it gets here. The
// error texts are the "thumbnail_failed" messages of the protocol.
Status generate_thumbnail(std::string_view video_path, std::string_view output_path,
                          double offset_seconds, std::uint32_t width);

// The same for the entry `name` of a held folder: the folder stays the one
// that was opened, whatever happens to its path while ffmpeg runs.
Status generate_thumbnail_in(std::string_view video_path, const HeldFolder& folder, std::string_view name,
                             double offset_seconds, std::uint32_t width);

}  // namespace zarvo::media_worker::core
