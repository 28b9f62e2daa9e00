/*
 * Runs ffprobe once on a file, parses the JSON stream list and turns one audio stream into a
 * "-map" value. The probe text goes through read_stream_list into plain records, which the
 * selection loop filters with audio_codec_is_decodable_parts. stream_value_is_decodable_audio puts
 * a stream already held as JSON through the same codec test. A failed probe, unreadable JSON and a
 * file with no usable stream all come back as nullopt, and only the first two are logged.
 */
#include "media/audio_stream_selection.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "media/tool_runner.h"

namespace zarvo::media {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::audio_stream_selection";

// Members are optional so that one sparse stream does not fail the whole list. A stream without a
// type, index or codec name is skipped later, while a missing tag or channel count is accepted.
struct FfprobeStream {
  std::optional<std::uint32_t> index;
  std::optional<std::string> codec_type;
  std::optional<std::string> codec_name;
  std::optional<std::string> codec_tag_string;
  std::optional<std::uint32_t> channels;
};

struct FfprobeStreamList {
  std::vector<FfprobeStream> streams;
};

json::ReadStatus read_json(json::ValueReader& v, FfprobeStream& s) {
  return v.read_record("FfprobeStream", s, [](json::ObjectReader& r, FfprobeStream& x) {
    r.optional("index", x.index);
    r.optional("codec_type", x.codec_type);
    r.optional("codec_name", x.codec_name);
    r.optional("codec_tag_string", x.codec_tag_string);
    r.optional("channels", x.channels);
  });
}

Result<FfprobeStreamList> read_stream_list(std::string_view text) {
  return json::read_record<FfprobeStreamList>(
      text, "FfprobeStreamList", [](json::ObjectReader& r, FfprobeStreamList& x) {
        // A probe without "streams" reads as an empty list, so it ends as "no audio stream" and
        // not as a parse failure.
        r.field_or("streams", x.streams, std::vector<FfprobeStream>{});
      });
}

}  // namespace

bool audio_codec_is_decodable_parts(std::optional<std::string_view> codec_name,
                                    std::optional<std::string_view> codec_tag) {
  if (!codec_name || codec_name->empty()) return false;
  if (base::eq_ignore_ascii_case(*codec_name, "none") ||
      base::eq_ignore_ascii_case(*codec_name, "unknown")) {
    return false;
  }
  // The tag can only rule a stream out: a missing tag passes, but this one rejects the stream
  // whatever its codec name says.
  if (codec_tag && base::eq_ignore_ascii_case(*codec_tag, "apac")) return false;
  return true;
}

bool stream_value_is_decodable_audio(const nlohmann::json& stream) {
  if (!stream.is_object()) return false;
  // The views point into strings owned by `stream`, so nothing is copied. A member of another JSON
  // type counts as missing.
  auto text_member = [&stream](const char* key) -> std::optional<std::string_view> {
    auto it = stream.find(key);
    if (it == stream.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  if (text_member("codec_type") != std::optional<std::string_view>("audio")) return false;
  return audio_codec_is_decodable_parts(text_member("codec_name"), text_member("codec_tag_string"));
}

std::optional<DecodableAudioStream> select_decodable_audio_stream(std::string_view path,
                                                                  std::string_view tag) {
  // The channel count tells the proxy whether the stream can be copied as it is.
  Result<std::string> probe =
      ffprobe_strict(path, {"-v", "warning", "-print_format", "json", "-show_entries",
                            "stream=index,codec_type,codec_name,codec_tag_string,channels"});
  if (!probe) {
    ZARVO_WARN(kLogTarget, "[{}] Audio stream probe failed for {}: {}. Audio will be omitted.", tag,
               path, probe.error().message());
    return std::nullopt;
  }
  Result<FfprobeStreamList> list = read_stream_list(*probe);
  if (!list) {
    ZARVO_WARN(kLogTarget,
               "[{}] Failed to parse audio stream probe for {}: {}. Audio will be omitted.", tag,
               path, list.error().message());
    return std::nullopt;
  }
  // Points into list->streams, which must stay unchanged until the result has copied the fields.
  const FfprobeStream* chosen = nullptr;
  for (const FfprobeStream& s : list->streams) {
    // An empty optional never equals "audio", so untyped streams drop out here. Requiring the
    // index makes the dereference in the returned map valid.
    if (s.codec_type != std::optional<std::string>("audio") || !s.index) continue;
    if (!audio_codec_is_decodable_parts(s.codec_name, s.codec_tag_string)) continue;
    // The first decodable stream is held as a fallback while the search for AAC goes on. With opus
    // at index 1 and aac at index 2, opus is held first, then aac replaces it and ends the loop,
    // giving "0:2?".
    if (chosen == nullptr) chosen = &s;
    if (s.codec_name && base::eq_ignore_ascii_case(*s.codec_name, "aac")) {
      chosen = &s;
      break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // The index counts all streams of the file, not just audio ones, as ffmpeg's "0:N" expects. The
  // trailing "?" lets ffmpeg carry on if the stream is absent.
  return DecodableAudioStream{"0:" + std::to_string(*chosen->index) + "?", chosen->codec_name,
                              chosen->channels};
}

std::optional<std::string> select_decodable_audio_map(std::string_view path, std::string_view tag) {
  std::optional<DecodableAudioStream> stream = select_decodable_audio_stream(path, tag);
  if (!stream) return std::nullopt;
  return std::move(stream->map);
}

}  // namespace zarvo::media
