// The video probe behind "probe_video_metadata": one ffprobe run over the
// format and streams, read into duration, size, codec and audio presence.
#pragma once

#include <string_view>

#include "base/result.h"
#include "media/worker_protocol.h"

namespace zarvo::media_worker::core {

// Reads ffprobe's "-show_format -show_streams" JSON.
Result<media::worker_response::VideoMetadata> video_metadata_from_ffprobe_json(std::string_view text);

// Runs ffprobe on `path` and reads its answer; the error texts are the
// "probe_failed" messages of the protocol.
Result<media::worker_response::VideoMetadata> probe_video_metadata(std::string_view path);

}  // namespace zarvo::media_worker::core
