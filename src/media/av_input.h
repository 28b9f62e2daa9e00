// Local media files opened in process with FFmpeg's demuxers, as ffprobe
// opens them, for the readers that need only what the container and its
// packets say.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "media/av_handles.h"

namespace zarvo::media {

using InputPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// `path` opened as a file (never a protocol, a pattern or an option, and a
// container cannot make the demuxer follow references to other protocols)
// with its streams' parameters found, as ffprobe needs before it lists
// anything. Errors read "<lead>: <FFmpeg's text>" (kNotFound for a missing
// file, else kIo) or "<lead>: <the path error of tool_path_argument>".
Result<InputPtr> open_local_media(std::string_view path, std::string_view lead);

// The first video stream (the one "-select_streams v:0" picks), or null.
AVStream* first_video_stream(const AVFormatContext& input);

// The decoder threads for pictures of `width` x `height`: one up to 960 x 540,
// else 0 (FFmpeg's choice, a thread per core). Small pictures decode too
// fast for frame threads to pay for their handoffs. Measured on x264 proxies
// (veryfast, fastdecode, 24 fps, 60 s), one thread against FFmpeg's choice
// on 16 cores: 360 lines 0.47-0.68 s against 0.64-0.67 s, 540 lines
// 0.98-1.05 s against 0.85-1.07 s, 720 lines 1.53-1.56 s against
// 1.05-1.33 s, 1080 lines 3.2-3.3 s against 1.6 s.
int decoder_threads_for(int width, int height);

}  // namespace zarvo::media
