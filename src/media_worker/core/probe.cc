/*
 * Admits a source, has ffprobe describe it as JSON and turns that text into the video's metadata.
 * Running and reading are separate, so the reader works on a text alone, without a process. The
 * first video stream gives size, codec and the preferred duration, while the whole stream list
 * decides about audio. A stream list, a video stream, width and height must be there or the answer
 * is an error; an absent codec or duration gets a default instead.
 */
#include "media_worker/core/probe.h"

#include <algorithm>
#include <cmath>

#include "base/json/reader.h"
#include "media/audio_stream_selection.h"
#include "media/source_bounds.h"
#include "media_worker/core/float_text.h"
#include "media_worker/ffmpeg_tools.h"

namespace zarvo::media_worker::core {
namespace {

using media::worker_response::VideoMetadata;

// A JSON integer without fraction or exponent that is not negative.
std::optional<std::uint32_t> dimension(const nlohmann::json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  // A value such as -1, 1920.0 or the text "1920" counts as absent, which the caller reports as a
  // missing width or height.
  return std::nullopt;
}

std::optional<double> duration_text(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("duration");
  // ffprobe writes durations as text, so a JSON number here is treated like a missing one.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return parse_float_text(it->get_ref<const std::string&>());
}

}  // namespace

Result<VideoMetadata> video_metadata_from_ffprobe_json(std::string_view text) {
  Result<nlohmann::json> parsed = json::parse(text);
  if (!parsed) {
    return make_errorf(ErrorKind::kParse, "invalid ffprobe json output: {}", parsed.error().message());
  }
  const nlohmann::json& root = *parsed;
  auto streams = root.is_object() ? root.find("streams") : root.end();
  if (!root.is_object() || streams == root.end() || !streams->is_array()) {
    return make_error("missing streams in ffprobe output");
  }
  const nlohmann::json* video = nullptr;
  for (const nlohmann::json& stream : *streams) {
    auto type = stream.is_object() ? stream.find("codec_type") : stream.end();
    if (stream.is_object() && type != stream.end() && *type == "video") {
      // Points into the parsed document, which must outlive its use; the first video stream in
      // list order wins.
      video = &stream;
      break;
    }
  }
  if (video == nullptr) return make_error("no video stream found");

  VideoMetadata meta;
  meta.has_audio = std::any_of(streams->begin(), streams->end(), [](const nlohmann::json& s) {
    return media::stream_value_is_decodable_audio(s);
  });
  std::optional<std::uint32_t> width = dimension(*video, "width");
  if (!width) return make_error("missing width");
  std::optional<std::uint32_t> height = dimension(*video, "height");
  if (!height) return make_error("missing height");
  meta.width = *width;
  meta.height = *height;
  auto codec = video->find("codec_name");
  meta.codec = codec != video->end() && codec->is_string() ? codec->get<std::string>() : "unknown";

  auto format = root.find("format");
  std::optional<double> duration = duration_text(*video);
  // The container's duration is asked only when the stream has none that can be read: a stream
  // duration of "-1" is kept here and becomes 0 below.
  if (!duration && format != root.end()) duration = duration_text(*format);
  const double seconds = duration.value_or(0.0);
  // NaN has to be caught first, since std::max(NaN, 0.0) gives NaN back.
  meta.duration_seconds = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  return meta;
}

Result<VideoMetadata> probe_video_metadata(std::string_view path) {
  // A FIFO would keep ffprobe waiting for its whole time limit; a header
  // past the picture bound is refused before a child decodes a picture.
  ZARVO_TRY(media::admit_source(path, "probe source refused"));
  ZARVO_ASSIGN_OR_RETURN(std::string text,
                         ffprobe_strict(path, {"-v", "error", "-print_format", "json", "-show_format",
                                               "-show_streams"}));
  return video_metadata_from_ffprobe_json(text);
}

}  // namespace zarvo::media_worker::core
