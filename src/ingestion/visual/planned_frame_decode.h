// One decode of a video in process that serves the planned times of an
// ExtractionFrameTap, for a reader that has no running decode to take its
// frames from: instead of a one-frame ffmpeg child per time (each one
// starting a binary, probing the file and converting every picture it
// decodes after its seek), the file is opened once and read forward in time
// order, and the tap keeps and encodes only the pictures the times select.
// Where no planned time lies for longer than the decode from the next
// keyframe would take, the read seeks forward as the one-frame extraction
// seeks for the next time, so a few times spread over a long video cost a
// few keyframe intervals of decoding, not the whole file.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingestion/visual/extraction_frame_tap.h"
#include "media/av_input.h"

namespace zarvo::ingestion::visual {

class PlannedFrameDecode {
 public:
  // `video_path` opened in process with its first video stream's decoder.
  // Errors name the file: "Could not read <path>: <cause>" (the open's
  // causes: missing, not a regular file, not a video FFmpeg can read,
  // oversized pictures) and "Could not read <path>: no video stream" or
  // ": <why no decoder>".
  [[nodiscard]] static Result<PlannedFrameDecode> open(std::string_view video_path);

  PlannedFrameDecode(PlannedFrameDecode&&) noexcept = default;
  PlannedFrameDecode& operator=(PlannedFrameDecode&&) noexcept = default;

  // The producer of `tap`, on the calling thread: begins its stream, offers
  // it every picture in decode output order and finishes it, once every
  // planned time was offered for, at the end of the file (drained), when a
  // read or a seek fails (logged; the times left are the reader's to
  // extract), or when `stop` says so (checked at every packet). A picture
  // after a seek is one the one-frame extraction would also have decoded: the
  // read seeks to the same point it seeks to, and only forward; on a stream
  // whose keyframes begin closed groups (as every proxy's do) the pictures
  // are the same whichever keyframe the decode began at.
  void run(ExtractionFrameTap& tap, const std::function<bool()>& stop);

 private:
  PlannedFrameDecode(std::string path, media::InputPtr input, media::DecoderPtr decoder, int stream_index)
      : path_(std::move(path)), input_(std::move(input)), decoder_(std::move(decoder)), stream_index_(stream_index) {}

  std::string path_;
  media::InputPtr input_;
  media::DecoderPtr decoder_;
  int stream_index_ = 0;
};

// Serves a few `times` of `video_path` from one PlannedFrameDecode on the
// calling thread, in place of a one-frame ffmpeg child each: `on_frame` gets
// every time the decode serves (as distinct_sample_times orders them) with
// the JPEG the extraction would give, and the call returns the times it did
// not serve, for the caller to extract. Every picture a time selects is
// held until the decode ends, so this is for a few times, not a grid. Fails
// only when the file does not open (PlannedFrameDecode::open's errors);
// `stop` ends the decode early, leaving the rest unserved.
[[nodiscard]] Result<std::vector<double>> decode_few_frames(
    std::string_view video_path, std::span<const double> times,
    const std::function<void(double seconds, const SharedJpeg& jpeg)>& on_frame, const std::function<bool()>& stop);

}  // namespace zarvo::ingestion::visual
