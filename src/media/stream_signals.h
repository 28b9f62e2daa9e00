// Facts about the compressed first video stream (packet sizes, key packets,
// picture types, motion-vector side data) that hint at cuts, and a small grid
// of each decoded picture that confirms them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/cut_judge/grid_pass.h"

struct AVFrame;

namespace zarvo::media {

struct CompressedPacketSignal {
  double pts_time = 0.0;
  std::optional<double> dts_time;
  std::optional<double> duration_time;
  std::uint64_t size = 0;
  std::string flags;
  bool is_keyframe = false;
  std::optional<std::int64_t> stream_index;
};

struct CompressedFrameSignal {
  double timestamp = 0.0;
  std::optional<double> pkt_pts_time;
  std::optional<double> pkt_dts_time;
  std::optional<double> pkt_duration_time;
  bool key_frame = false;
  std::optional<std::string> pict_type;
  std::optional<std::int64_t> coded_picture_number;
  std::optional<std::int64_t> display_picture_number;
  std::vector<std::string> side_data_types;
  std::size_t motion_vector_side_data_count = 0;
  // The decoded picture's grid; none from a frame listing, or when the
  // picture's format is not YUV or grey.
  std::optional<PictureGrid> picture_grid;
  // The picture's fine luma grid, made where the step from the picture
  // before or to the next leaves its grid in doubt (fine_grid_wanted).
  std::shared_ptr<const FineLumaGrid> fine_luma;
};

struct CompressedStreamProbe {
  std::string video_path;
  std::vector<CompressedPacketSignal> packets;
  std::vector<CompressedFrameSignal> frames;
  std::optional<std::string> frame_probe_note;
  bool motion_unavailable = true;
};

// Sees the stream read's decoded pictures as they come out of the decoder,
// on the reading thread, so that what else needs them (the sample frames of
// a job) is taken from this decode instead of a second one. A picture is
// valid only during the call; an observer that keeps it takes its own
// reference.
class DecodedPictureObserver {
 public:
  virtual ~DecodedPictureObserver() = default;
  // Once, before the first picture: the stream's time base and the
  // container's start in microseconds. The read always starts at the
  // beginning of the file.
  virtual void begin(int time_base_num, int time_base_den, std::int64_t container_start_us) = 0;
  // Each picture with a presentation time (`pts`, in the stream's time
  // base: what ffmpeg's command line selects and trims by), in output order.
  virtual void picture(const AVFrame& frame, std::int64_t pts) = 0;
  // Once, after the last picture, when begin was called: whether the read
  // reached the end of the file and drained the decoder (a read that
  // stopped on an error did not, and later pictures exist).
  virtual void end(bool reached_end_of_file) = 0;
};

struct StreamReadOptions {
  // Each decoded picture's grid (what the cut judge reads); without them the
  // read lists the same facts, as it costs without the pictures' grids.
  bool grids = true;
  DecodedPictureObserver* observer = nullptr;
};

// The packets and the decoded frames of the first video stream, read in
// process in one pass, with the values ffprobe's packet and frame listings
// (frames with motion vectors exported) would print, and each decoded
// picture's grid. A codec that cannot be decoded leaves the frames empty
// with a note; a read that fails midway keeps what came before it (as
// ffprobe's listings do); a file that cannot be opened, or has no video
// stream, is an error.
Result<CompressedStreamProbe> read_compressed_stream(std::string_view video_path, const StreamReadOptions& options);
// The read with grids and no observer.
Result<CompressedStreamProbe> probe_compressed_stream_signals(std::string_view video_path);
// The same read without the pictures' grids: what the read costs without them.
Result<CompressedStreamProbe> probe_compressed_stream_signals_without_grids(std::string_view video_path);

// The same facts from ffprobe's JSON listings.
Result<std::vector<CompressedFrameSignal>> parse_frame_signals_from_json(std::string_view text);
// Packets of a packet probe's JSON; those without a usable pts_time are left out.
Result<std::vector<CompressedPacketSignal>> parse_packet_signals_from_json(std::string_view text);

}  // namespace zarvo::media
