// Local media files opened in process with FFmpeg's demuxers, as ffprobe
// opens them, for the readers that need only what the container and its
// packets say.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "media/av_handles.h"

namespace zarvo::media {

using InputPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// The largest picture decoded here: 8192 x 8192, past every camera's 8K
// (7680 x 4320, 8192 x 4320) and the 360-degree rigs' square frames. One such
// picture is 96 MiB in 8-bit 4:2:0; a file whose parameter sets claim more
// (16000 x 16000 is 366 MiB a picture, gigabytes with the reference frames
// and frame threads) is damaged or hostile.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{8192} * 8192;

// How long opening a file and finding its streams' parameters may take
// before the open gives up: what the ffprobe child it stands in for was
// given.
inline constexpr std::chrono::milliseconds kOpenLimit{30000};

// `path` opened as a file (never a protocol, a pattern or an option, and a
// container cannot make the demuxer follow references to other protocols)
// with its streams' parameters found, as ffprobe needs before it lists
// anything. Only a regular file is opened (a FIFO or a device would block or
// never end); the open and the search for parameters end at `limit`; a
// first video stream whose header says pictures larger than
// kMaxPicturePixels is refused, also when the size is known only from the
// container (a decoder that refused the pictures leaves the stream's size
// unknown: a Motion JPEG file says its size in every picture). Errors read "<lead>: <FFmpeg's text>"
// (kNotFound for a missing file, else kIo), "<lead>: not a regular file",
// "<lead>: gave up after {} s opening the file", "<lead>: pictures of WxH
// ..." (check_picture_size) or "<lead>: <the path error of
// tool_path_argument>".
Result<InputPtr> open_local_media(std::string_view path, std::string_view lead,
                                  std::chrono::milliseconds limit = kOpenLimit);

// "<lead>: pictures of {w}x{h} are larger than the 8192x8192 a video may
// have here (damaged or hostile parameter sets)" when width x height passes
// kMaxPicturePixels (kInvalidInput).
Status check_picture_size(int width, int height, std::string_view lead);

// "pictures of {w}x{h} are larger than the 8192x8192 a video may have here
// (damaged or hostile parameter sets)".
std::string picture_bound_text(std::int64_t width, std::int64_t height);

// Bounds what `decoder` may allocate, before it is opened: FFmpeg then
// refuses pictures past kMaxPicturePixels at every parameter-set change and
// every buffer, so a stream that grows its pictures mid-way loses those
// frames instead of taking the machine's memory.
void bound_decoder_memory(AVCodecContext& decoder);

// The first video stream (the one "-select_streams v:0" picks), or null.
AVStream* first_video_stream(const AVFormatContext& input);

using DecoderPtr = std::unique_ptr<AVCodecContext, CodecFreer>;

// The in-process readers' decoder for `stream`'s pictures: the stream's
// parameters and time base, decoder_threads_for its size (threads change
// when a picture comes out, never which pictures nor what they hold), its
// memory bounded (bound_decoder_memory), and motion vectors exported as side
// data when asked. Errors: kUnavailable "no decoder for the video codec" or
// FFmpeg's text; kInternal "out of memory".
Result<DecoderPtr> open_picture_decoder(const AVStream& stream, bool export_motion_vectors);

// The length in seconds that the header of the file at `path` states for
// its first video stream: the stream's own duration (an MP4 track's), else
// the "DURATION" tag Matroska writers give each track. None when the header
// states neither (a stream recorder's Matroska, a transport stream), when
// the file holds no video or does not open. The container's duration is
// the longest stream's, so a sound track running past the pictures (a
// narration over a finished screen recording) is not the pictures' length.
std::optional<double> stated_video_stream_seconds(std::string_view path);

// The length over which frames of `proxy` are sampled: `stated` (the
// video's length, its longest stream's), cut to where the proxy's pictures
// end when they end sooner (a sound track running on past them), for no
// frame exists there. A `stated` length of 0 (unknown) stays 0.
double picture_sampling_seconds(std::string_view proxy, double stated);

// The decoder threads for pictures of `width` x `height`: one up to 960 x 540,
// else a thread per core, but never more than the pictures in flight of the
// largest allowed picture (kMaxPicturePixels) fit in 1 GiB: a stream can
// grow its pictures at any parameter set, after the threads were chosen
// from its header, so they are bounded for the largest picture it may reach
// (10 at 8192 x 8192). An unknown size (0) gets that bound too. Small
// pictures decode too fast for frame threads to pay for their handoffs. Measured on x264 proxies
// (veryfast, fastdecode, 24 fps, 60 s), one thread against FFmpeg's choice
// on 16 cores: 360 lines 0.47-0.68 s against 0.64-0.67 s, 540 lines
// 0.98-1.05 s against 0.85-1.07 s, 720 lines 1.53-1.56 s against
// 1.05-1.33 s, 1080 lines 3.2-3.3 s against 1.6 s.
int decoder_threads_for(int width, int height);

}  // namespace zarvo::media
