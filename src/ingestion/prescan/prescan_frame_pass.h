// Prescan frames for many sample points from one ffmpeg decode pass over the
// proxy, instead of one seeking ffmpeg child per point. Each point gets the
// very frame, byte for byte, that the one-point extraction
// (media::extract_frame_bytes) gives for it; points the pass cannot vouch for
// are left to that extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"

namespace zarvo::ingestion::prescan {

// Receives one served point (its time as asked, the JPEG bytes), on the
// thread that runs the pass, in decode order.
using PrescanFrameSink = std::function<void(double seconds, std::string jpeg)>;

// Runs the pass for `points` over `video_path` and hands every point it can
// serve to `sink`. A point is served only when the pass saw the frame the
// one-point extraction would pick; a gap in the frame timing, a stream the
// pass cannot read or an early end leaves points out, and the caller extracts
// those one by one. Errors: the pass could not start or did not end cleanly
// (points served before that stay served); kCancelled once `cancel` fires,
// with the child killed; tool resolution errors unchanged (kUnavailable).
Status run_prescan_frame_pass(std::string_view video_path, const std::vector<double>& points,
                              const PrescanFrameSink& sink, const concurrency::CancelToken& cancel);

// Serves a few `points` of `video_path` from one in-process decode that
// seeks from point to point as the one-point extraction seeks
// (visual::decode_few_frames), with the same bytes, instead of a seeking
// ffmpeg child for each: on the demo's proxy four points cost over a
// second of processor time in children, mostly their start. Points it
// cannot serve are left out for the caller to extract. Errors: the file
// does not open in process; kCancelled once `cancel` fires.
Status decode_few_prescan_frames(std::string_view video_path, const std::vector<double>& points,
                                 const PrescanFrameSink& sink, const concurrency::CancelToken& cancel);

// What the pass needs to know of the video stream: its time base, the
// container's start time, one frame's length in time-base ticks, the
// container's duration when known, and the picture size (which sets the
// decoder's threads).
struct FramePassStream {
  std::int64_t tb_num = 1;
  std::int64_t tb_den = 1;
  std::int64_t start_us = 0;
  std::int64_t frame_ticks = 1;
  std::optional<double> duration;
  int width = 0;
  int height = 0;
};

// The first pts (in the pass's timeline: stream ticks less the container's
// start) that the one-point extraction's two-stage seek to `seconds` keeps:
// its six-decimal seek texts rescaled to the time base as ffmpeg rounds them.
std::int64_t single_point_first_pts(double seconds, const FramePassStream& stream);
// The same for its fallback that decodes from a little earlier when the
// first attempt lands past the last frame.
std::int64_t single_point_backseek_pts(double seconds, const FramePassStream& stream);

// A `select` expression that keeps the frames whose pts lies in any of the
// closed ranges (an absent upper end keeps everything from the lower one),
// written as a balanced sum: a flat sum of many terms exceeds the depth that
// ffmpeg's expression parser allows.
std::string balanced_select_expression(
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>& ranges);

// Cuts a stream of concatenated JPEG images (ffmpeg's image2pipe) into whole
// images as bytes arrive.
class JpegStreamSplitter {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete image, or none until more bytes arrive. Bytes that do
  // not start an image are an error (the stream is not what was asked for).
  Result<std::optional<std::string>> next();
  bool empty() const { return buffer_.empty(); }

 private:
  std::string buffer_;
};

}  // namespace zarvo::ingestion::prescan
