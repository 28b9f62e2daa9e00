/*
 * Fills the packet and frame signals by two routes that end in the same structs. The JSON route
 * walks a probe listing with tolerant field readers, so a bad field becomes empty or zero and only
 * a failed parse of the whole text is an error. The in-process route demuxes the file once, lists
 * the packets, feeds them to the decoder and lists the frames it releases, with times rounded as a
 * listing rounds them. While decoding it holds one earlier gridded picture, because whether that
 * picture needs a fine luma grid is known only when the next one arrives. An observer is begun
 * before the first packet is read and ended after the decoder is drained.
 */
#include "media/stream_signals.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
extern "C" {
#include <libavutil/pixdesc.h>
}

#include "base/ascii.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "media/av_handles.h"
#include "media/av_input.h"
#include "media/cut_judge/redraw.h"
#include "media/tool_runner.h"

namespace zarvo::media {
namespace {

constexpr std::string_view kLogTarget = "zarvo::media::stream_signals";

using nlohmann::json;

// Gives null for a missing key and for a value that is no object, so the readers below take its
// result unchecked. The pointer points into the document and is good only while that lives. A JSON
// null comes back as a value, which the time and size readers then turn down by its type.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> read_time(const json* value) {
  if (value == nullptr) return std::nullopt;
  double out = 0;
  if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    // from_chars accepts a minus sign but no plus, so a leading plus is taken off first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else if (value->is_number()) {
    out = value->get<double>();
  } else {
    return std::nullopt;
  }
  // from_chars also reads "inf" and "nan" without an error; they are stopped here so that later
  // arithmetic on times meets finite values only.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// Zero stands for every size that cannot be used: missing, negative, fractional, too large for 64
// bits or followed by other text. A caller cannot tell these from a packet listed with size 0.
std::uint64_t read_size(const json* value) {
  if (value == nullptr) return 0;
  if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return out;
  }
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and
  // one above the signed 64-bit maximum would not survive the signed read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    return i >= 0 ? static_cast<std::uint64_t>(i) : 0;
  }
  return 0;
}

// Leaves pts_time at 0; parse_packet_signals_from_json sets it, having already dropped the packets
// that have none.
CompressedPacketSignal read_packet(const json& p) {
  CompressedPacketSignal s;
  s.dts_time = read_time(member(p, "dts_time"));
  s.duration_time = read_time(member(p, "duration_time"));
  s.size = read_size(member(p, "size"));
  if (const json* flags = member(p, "flags"); flags && flags->is_string()) {
    s.flags = flags->get<std::string>();
  }
  s.is_keyframe = s.flags.find('K') != std::string::npos;
  s.stream_index = parse_optional_i64(member(p, "stream_index"));
  return s;
}

CompressedFrameSignal read_frame(const json& f) {
  CompressedFrameSignal s;
  // Ffprobe 5 and later print the frame's own "pts_time" instead of
  // "pkt_pts_time"; either one is the presentation time.
  s.pkt_pts_time = read_time(member(f, "pkt_pts_time"));
  if (!s.pkt_pts_time) s.pkt_pts_time = read_time(member(f, "pts_time"));
  s.pkt_dts_time = read_time(member(f, "pkt_dts_time"));
  s.pkt_duration_time = read_time(member(f, "pkt_duration_time"));
  std::optional<double> best = read_time(member(f, "best_effort_timestamp_time"));
  // The first time present wins: best effort, then presentation, then decoding time, then 0. With
  // no best-effort time, a pts_time of "1.5" and a pkt_dts_time of "1.4", the timestamp is 1.5.
  s.timestamp = best ? *best : s.pkt_pts_time ? *s.pkt_pts_time : s.pkt_dts_time.value_or(0.0);
  // Only a number sets the flag; a JSON true or a string leaves it false.
  if (const json* key = member(f, "key_frame"); key && (key->is_number_integer() || key->is_number_unsigned())) {
    s.key_frame = key->get<std::int64_t>() != 0;
  }
  if (const json* pict = member(f, "pict_type"); pict && pict->is_string()) {
    s.pict_type = pict->get<std::string>();
  }
  s.coded_picture_number = parse_optional_i64(member(f, "coded_picture_number"));
  s.display_picture_number = parse_optional_i64(member(f, "display_picture_number"));
  if (const json* list = member(f, "side_data_list"); list && list->is_array()) {
    for (const json& entry : *list) {
      const json* type = member(entry, "side_data_type");
      if (type == nullptr || !type->is_string()) continue;
      // The view points into the document. The name is stored trimmed but in its own case; the
      // lower-case copy serves the comparison alone.
      const std::string_view text = base::trim_ascii(type->get_ref<const std::string&>());
      if (text.empty()) continue;
      const std::string lower = base::to_ascii_lower(text);
      if (lower.find("motion vector") != std::string::npos ||
          lower.find("motion_vectors") != std::string::npos) {
        // Counts side data entries, not the vectors inside them, so a frame with one such entry
        // adds 1 however many blocks moved.
        ++s.motion_vector_side_data_count;
      }
      s.side_data_types.emplace_back(text);
    }
  }
  return s;
}

}  // namespace

Result<std::vector<CompressedPacketSignal>> parse_packet_signals_from_json(std::string_view text) {
  // The full name is needed: plain json here is the nlohmann type from the using-declaration
  // above, whose own parse throws by default instead of returning a Result.
  Result<json> doc = zarvo::json::parse(text);
  if (!doc) {
    return make_errorf(ErrorKind::kParse, "failed to parse packet probe json: {}",
                       doc.error().message());
  }
  std::vector<CompressedPacketSignal> packets;
  const json* list = member(*doc, "packets");
  // Valid JSON without a "packets" array is an empty listing, not an error.
  if (list == nullptr || !list->is_array()) return packets;
  for (const json& p : *list) {
    std::optional<double> pts = read_time(member(p, "pts_time"));
    if (!pts) continue;
    CompressedPacketSignal s = read_packet(p);
    s.pts_time = *pts;
    packets.push_back(std::move(s));
  }
  return packets;
}

Result<std::vector<CompressedFrameSignal>> parse_frame_signals_from_json(std::string_view text) {
  Result<json> doc = zarvo::json::parse(text);
  if (!doc) {
    return make_errorf(ErrorKind::kParse, "failed to parse frame probe json: {}",
                       doc.error().message());
  }
  std::vector<CompressedFrameSignal> frames;
  const json* list = member(*doc, "frames");
  if (list == nullptr || !list->is_array()) return frames;
  // Unlike packets, frames are all kept, even one without any time, whose timestamp is then 0, so
  // the result has one signal for each entry of the array.
  for (const json& f : *list) frames.push_back(read_frame(f));
  return frames;
}

namespace {

// The text ffprobe gives a time ("%f" of ticks times the time base) read
// back, so that the cut analysis sees the very values the packet and frame
// listings print (their rounding decides which frame lies nearest a packet).
std::optional<double> listed_time(std::int64_t ticks, AVRational time_base) {
  // The marker for a missing time is a huge negative number and would otherwise be printed as a
  // time. For a real one, 1001 ticks of 1/30000 s are 0.0333666..., printed as "0.033367" and read
  // back as 0.033367.
  if (ticks == AV_NOPTS_VALUE) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(ticks) * av_q2d(time_base));
  double value = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  // A time base with a zero denominator would print as infinity or not a number, which ends here
  // as no time.
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The read loop calls this only for packets with a presentation time, so the 0.0 fallback matters
// only if that time cannot be read back.
CompressedPacketSignal packet_signal(const AVPacket& packet, AVRational time_base) {
  CompressedPacketSignal s;
  s.pts_time = listed_time(packet.pts, time_base).value_or(0.0);
  s.dts_time = listed_time(packet.dts, time_base);
  s.duration_time = listed_time(packet.duration, time_base);
  s.size = packet.size > 0 ? static_cast<std::uint64_t>(packet.size) : 0;
  s.is_keyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  // Two characters in fixed places: a key packet to be shown gives "K_", a non-key packet to be
  // discarded "_D".
  s.flags = {s.is_keyframe ? 'K' : '_', (packet.flags & AV_PKT_FLAG_DISCARD) != 0 ? 'D' : '_'};
  s.stream_index = packet.stream_index;
  return s;
}

// The grid of a YUV or grey picture (planar or with interleaved colour
// planes), else none.
std::optional<PictureGrid> picture_grid_of(const AVFrame& frame) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (format == nullptr || frame.data[0] == nullptr || format->nb_components == 0) return std::nullopt;
  // The planes are read in place as integer samples, so formats with RGB, palette indexes, packed
  // bits, hardware surfaces, big-endian or floating-point samples get no grid.
  if ((format->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                        AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_FLOAT)) != 0) {
    return std::nullopt;
  }
  const int bytes = format->comp[0].depth > 8 ? 2 : 1;
  // Descriptor steps and offsets are in bytes, while the step passed on is in samples. In NV12
  // both chroma components share a plane with step 2, blue at offset 0 and red at offset 1, so
  // each is read at every second sample; 10-bit planar video has step 2 and 2-byte samples, giving
  // 1. A nonzero shift, as in P010 where the value sits in the high bits, is refused.
  auto plane = [&](int component, int width, int height) -> std::optional<PlaneGrid> {
    const AVComponentDescriptor& c = format->comp[component];
    if (c.shift != 0 || c.step % bytes != 0 || c.offset % bytes != 0 || frame.data[c.plane] == nullptr) {
      return std::nullopt;
    }
    return plane_grid_of(frame.data[c.plane] + c.offset, frame.linesize[c.plane], width, height, c.depth,
                         c.step / bytes);
  };
  PictureGrid grid;
  auto luma = plane(0, frame.width, frame.height);
  if (!luma) return std::nullopt;
  grid.luma = *luma;
  // One or two components mean grey, with or without alpha. Both chroma grids get the same
  // constant, so two grey pictures cannot differ in colour.
  if (format->nb_components < 3) {
    grid.blue.cells.fill(128);
    grid.red.cells.fill(128);
    return grid;
  }
  // Rounded up, because an odd size still has a chroma sample for its last column or row: 1921
  // wide at half resolution gives 961, not 960.
  const int chroma_width = AV_CEIL_RSHIFT(frame.width, format->log2_chroma_w);
  const int chroma_height = AV_CEIL_RSHIFT(frame.height, format->log2_chroma_h);
  auto blue = plane(1, chroma_width, chroma_height);
  auto red = plane(2, chroma_width, chroma_height);
  if (!blue || !red) return std::nullopt;
  grid.blue = *blue;
  grid.red = *red;
  return grid;
}

// The fine luma grid of a picture whose luma plane is planar, else none.
std::shared_ptr<const FineLumaGrid> fine_luma_of(const AVFrame& frame) {
  // The format flags are not tested again, since the read loop asks only for pictures that already
  // have a grid. The layout test is stricter than there: luma interleaved with chroma, as in YUYV
  // with step 2 for 1-byte samples, gets a coarse grid but no fine one.
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (format == nullptr || format->nb_components == 0) return nullptr;
  const AVComponentDescriptor& c = format->comp[0];
  const int bytes = c.depth > 8 ? 2 : 1;
  if (c.shift != 0 || c.step != bytes || c.offset != 0 || frame.data[c.plane] == nullptr) return nullptr;
  return std::make_shared<const FineLumaGrid>(
      fine_luma_grid_of(frame.data[c.plane], frame.linesize[c.plane], frame.width, frame.height, c.depth));
}

// Leaves fine_luma empty, as that depends on the neighbouring picture and is filled in by the read
// loop.
CompressedFrameSignal frame_signal(const AVFrame& frame, AVRational time_base, bool with_grid) {
  CompressedFrameSignal s;
  s.pkt_dts_time = listed_time(frame.pkt_dts, time_base);
  s.pkt_duration_time = listed_time(frame.pkt_duration, time_base);
  s.timestamp = listed_time(frame.best_effort_timestamp, time_base).value_or(s.pkt_dts_time.value_or(0.0));
  s.key_frame = frame.key_frame != 0;
  s.pict_type = std::string(1, av_get_picture_type_char(frame.pict_type));
  s.coded_picture_number = frame.coded_picture_number;
  s.display_picture_number = frame.display_picture_number;
  for (int i = 0; i < frame.nb_side_data; ++i) {
    const AVFrameSideData* data = frame.side_data[i];
    const char* name = av_frame_side_data_name(data->type);
    s.side_data_types.emplace_back(name != nullptr ? name : "unknown");
    if (data->type == AV_FRAME_DATA_MOTION_VECTORS) ++s.motion_vector_side_data_count;
  }
  if (with_grid) s.picture_grid = picture_grid_of(frame);
  return s;
}

}  // namespace

// One read of the file: every packet of the first video stream is listed
// and handed to the decoder, whose frames are listed as they come out (in
// presentation order, as a frame listing prints them).
Result<CompressedStreamProbe> read_compressed_stream(std::string_view video_path, const StreamReadOptions& options) {
  const bool with_grids = options.grids;
  DecodedPictureObserver* observer = options.observer;
  CompressedStreamProbe probe;
  probe.video_path = std::string(video_path);
  ZARVO_ASSIGN_OR_RETURN(InputPtr input, open_local_media(video_path, "compressed stream probe could not read the video"));
  const AVStream* stream = first_video_stream(*input);
  // Asks the demuxer to skip the other streams' packets; the loop below still compares the stream
  // index, so a packet that comes through anyway is ignored.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i] != stream) input->streams[i]->discard = AVDISCARD_ALL;
  }
  if (stream == nullptr) {
    return make_error("compressed stream probe found no video stream", ErrorKind::kInvalidInput);
  }
  const AVRational time_base = stream->time_base;

  // The decoder that lists the frames, set to export motion vectors as side
  // data. None (and the reason) when the stream's codec cannot be decoded
  // here: the packets still say a lot.
  auto decoder = open_picture_decoder(*stream, /*export_motion_vectors=*/true);
  if (!decoder) probe.frame_probe_note = "frame probe unavailable: " + decoder.error().message();
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  // The last picture with a grid, held until the next comes out: where the
  // step between them leaves the grid in doubt, both pictures' fine grids
  // are made then, and most pictures never need theirs.
  FramePtr previous(av_frame_alloc());
  // An index and not a pointer, because push_back may move the frames. When set, that entry has a
  // picture grid and `previous` holds its picture; the comparison below relies on both.
  std::optional<std::size_t> previous_listed;  // its place in probe.frames
  if (!packet || !frame || !previous) return make_error("compressed stream probe: out of memory", ErrorKind::kInternal);

  // The observer sees the pictures only of a decoder that opened.
  if (!decoder) observer = nullptr;
  // No return lies between here and the end call, so an observer that was begun is also told of
  // the end, even after a read error.
  if (observer != nullptr) {
    observer->begin(time_base.num, time_base.den, input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time);
  }
  std::size_t decode_errors = 0;
  auto decode = [&](const AVPacket* source) {
    // A packet the decoder refuses leaves the frames of the others listed.
    if (avcodec_send_packet(decoder->get(), source) < 0) ++decode_errors;
    // One packet may release no frame or several. Taking them all after each send also keeps the
    // decoder from refusing the next packet because its output is full.
    while (avcodec_receive_frame(decoder->get(), frame.get()) >= 0) {
      CompressedFrameSignal listed = frame_signal(*frame, time_base, with_grids);
      if (listed.picture_grid && previous_listed) {
        CompressedFrameSignal& before = probe.frames[*previous_listed];
        if (cut_judge::fine_grid_wanted(*before.picture_grid, *listed.picture_grid)) {
          // If the steps from picture 4 to 5 and from 5 to 6 are both in doubt, picture 5 got its
          // fine grid at the first step and keeps it at the second, where only picture 6 needs
          // one.
          if (!before.fine_luma) before.fine_luma = fine_luma_of(*previous);
          listed.fine_luma = fine_luma_of(*frame);
        }
      }
      const bool gridded = listed.picture_grid.has_value();
      probe.frames.push_back(std::move(listed));
      // ffmpeg's command line takes the best-effort time as the picture's
      // presentation time.
      if (observer != nullptr && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        // Must come before the move below, which empties `frame`.
        observer->picture(*frame, frame->best_effort_timestamp);
      }
      if (gridded) {
        // av_frame_move_ref overwrites its target without releasing it, so the old picture is let
        // go first. A picture without a grid does not come this way and leaves `previous` alone;
        // the next gridded one is then compared across it.
        av_frame_unref(previous.get());
        av_frame_move_ref(previous.get(), frame.get());
        previous_listed = probe.frames.size() - 1;
      } else {
        av_frame_unref(frame.get());
      }
    }
  };
  int rc = 0;
  while ((rc = av_read_frame(input.get(), packet.get())) >= 0) {
    // The packet is reused for every read; the guard drops its data at the end of each turn, also
    // on continue, while the outer pointer keeps the packet itself.
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> unref(packet.get(), av_packet_unref);
    if (packet->stream_index != stream->index) continue;
    // A packet without a presentation time has no place in the listing; the
    // decoder still needs it.
    if (packet->pts != AV_NOPTS_VALUE) probe.packets.push_back(packet_signal(*packet, time_base));
    if (decoder) decode(packet.get());
  }
  // A read that fails before the end keeps what it listed, as ffprobe's
  // listings end there too.
  if (rc != AVERROR_EOF) {
    ZARVO_WARN(kLogTarget, "Compressed stream probe stopped reading {} after {} packets: {}", video_path,
               probe.packets.size(), av_error_text(rc));
  }
  if (decoder) {
    // A null packet makes the decoder give out the pictures it still holds for reordering. Without
    // it the last frames would be missing from the list, the motion scan and the observer's view.
    // It runs after a failed read too.
    decode(nullptr);
    bool has_motion = false;
    for (const auto& f : probe.frames) has_motion = has_motion || f.motion_vector_side_data_count > 0;
    probe.motion_unavailable = !has_motion;
    // This note can stand beside a full frame list, for instance for a codec that codes each
    // picture on its own, so a note alone does not mean that frames are missing.
    if (!has_motion) probe.frame_probe_note = "motion side-data unavailable";
    if (decode_errors > 0) {
      ZARVO_DEBUG(kLogTarget, "Compressed stream probe: {} packets of {} were not decoded", decode_errors,
                  video_path);
    }
  }
  if (observer != nullptr) observer->end(rc == AVERROR_EOF);
  return probe;
}

Result<CompressedStreamProbe> probe_compressed_stream_signals(std::string_view video_path) {
  return read_compressed_stream(video_path, {.grids = true});
}

// No fine luma grids arise here either, as they are made only between gridded pictures; the
// decoding itself still runs in full.
Result<CompressedStreamProbe> probe_compressed_stream_signals_without_grids(std::string_view video_path) {
  return read_compressed_stream(video_path, {.grids = false});
}

}  // namespace zarvo::media
