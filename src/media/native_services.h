// The operating system's own shortcuts: a QuickLook thumbnail and Spotlight
// metadata of a file. This host has neither service, so both answer with
// their failure results and callers take their ffmpeg and worker paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "media/quick_video_metadata.h"

namespace zarvo::media {

// JPEG bytes of a thumbnail within 320 by 320, or an error text
// ("Unsupported container for native generation" for mkv and webm files,
// "QLThumbnailImageCreate returned null" when no thumbnail can be made).
Result<std::string> generate_thumbnail_bytes(std::string_view path);

// Spotlight's duration, size, codec and audio presence; nothing when the
// file has no metadata item or no duration.
std::optional<QuickVideoMetadata> get_video_metadata_native(std::string_view path);

}  // namespace zarvo::media
