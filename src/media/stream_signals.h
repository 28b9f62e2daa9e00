// Facts about the compressed first video stream (packet sizes, key packets,
// picture types, motion-vector side data) that hint at cuts, and a small grid
// of each decoded picture that confirms them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/picture_change.h"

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
};

struct CompressedStreamProbe {
  std::string video_path;
  std::vector<CompressedPacketSignal> packets;
  std::vector<CompressedFrameSignal> frames;
  std::optional<std::string> frame_probe_note;
  bool motion_unavailable = true;
};

// The packets and the decoded frames of the first video stream, read in
// process in one pass, with the values ffprobe's packet and frame listings
// (frames with motion vectors exported) would print, and each decoded
// picture's grid. A codec that cannot be decoded leaves the frames empty
// with a note; a read that fails midway keeps what came before it (as
// ffprobe's listings do); a file that cannot be opened, or has no video
// stream, is an error.
Result<CompressedStreamProbe> probe_compressed_stream_signals(std::string_view video_path);
// The same read without the pictures' grids: what the read costs without them.
Result<CompressedStreamProbe> probe_compressed_stream_signals_without_grids(std::string_view video_path);

// The same facts from ffprobe's JSON listings.
Result<std::vector<CompressedFrameSignal>> parse_frame_signals_from_json(std::string_view text);
// Packets of a packet probe's JSON; those without a usable pts_time are left out.
Result<std::vector<CompressedPacketSignal>> parse_packet_signals_from_json(std::string_view text);

}  // namespace zarvo::media
