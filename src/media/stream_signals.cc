#include "media/stream_signals.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json/reader.h"
#include "media/tool_runner.h"

namespace zarvo::media {
namespace {

using nlohmann::json;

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
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else if (value->is_number()) {
    out = value->get<double>();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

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
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    return i >= 0 ? static_cast<std::uint64_t>(i) : 0;
  }
  return 0;
}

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
  s.timestamp = best ? *best : s.pkt_pts_time ? *s.pkt_pts_time : s.pkt_dts_time.value_or(0.0);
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
      const std::string_view text = base::trim_ascii(type->get_ref<const std::string&>());
      if (text.empty()) continue;
      const std::string lower = base::to_ascii_lower(text);
      if (lower.find("motion vector") != std::string::npos ||
          lower.find("motion_vectors") != std::string::npos) {
        ++s.motion_vector_side_data_count;
      }
      s.side_data_types.emplace_back(text);
    }
  }
  return s;
}

std::vector<std::string> frame_probe_args(bool with_motion_vectors) {
  std::vector<std::string> args = {"-v", "error", "-select_streams", "v:0", "-show_frames"};
  if (with_motion_vectors) {
    args.push_back("-export_side_data");
    args.push_back("+mvs");
  }
  for (const char* a :
       {"-show_entries",
        "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time,pkt_duration_time,key_frame,"
        "pict_type,coded_picture_number,display_picture_number,side_data_list",
        "-of", "json"}) {
    args.emplace_back(a);
  }
  return args;
}

}  // namespace

Result<std::vector<CompressedPacketSignal>> parse_packet_signals_from_json(std::string_view text) {
  Result<json> doc = zarvo::json::parse(text);
  if (!doc) {
    return make_errorf(ErrorKind::kParse, "failed to parse packet probe json: {}",
                       doc.error().message());
  }
  std::vector<CompressedPacketSignal> packets;
  const json* list = member(*doc, "packets");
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
  for (const json& f : *list) frames.push_back(read_frame(f));
  return frames;
}

// Each run writes a line for every packet or frame, so it may take minutes
// on a long video: it is stopped only when it stops writing.
Result<CompressedStreamProbe> probe_compressed_stream_signals(std::string_view video_path) {
  CompressedStreamProbe probe;
  probe.video_path = std::string(video_path);
  ZARVO_ASSIGN_OR_RETURN(
      std::string packet_json,
      ffprobe_strict_streamed(video_path,
                              {"-v", "error", "-select_streams", "v:0", "-show_packets", "-show_entries",
                               "packet=pts_time,dts_time,duration_time,size,flags,stream_index", "-of", "json"},
                              "packet probe"));
  ZARVO_ASSIGN_OR_RETURN(probe.packets, parse_packet_signals_from_json(packet_json));

  Result<std::string> with_mvs =
      ffprobe_strict_streamed(video_path, frame_probe_args(true), "frame probe with motion vectors");
  if (with_mvs) {
    ZARVO_ASSIGN_OR_RETURN(probe.frames, parse_frame_signals_from_json(*with_mvs));
    bool has_motion = false;
    for (const auto& f : probe.frames) has_motion = has_motion || f.motion_vector_side_data_count > 0;
    probe.motion_unavailable = !has_motion;
    if (!has_motion) probe.frame_probe_note = "motion side-data unavailable";
    return probe;
  }
  Result<std::string> plain = ffprobe_strict_streamed(video_path, frame_probe_args(false), "frame probe");
  probe.motion_unavailable = true;
  if (plain) {
    ZARVO_ASSIGN_OR_RETURN(probe.frames, parse_frame_signals_from_json(*plain));
    probe.frame_probe_note = "motion side-data unavailable: " + with_mvs.error().message();
  } else {
    probe.frame_probe_note = "frame probe unavailable: " + with_mvs.error().message() + "; " +
                             plain.error().message();
  }
  return probe;
}

}  // namespace zarvo::media
