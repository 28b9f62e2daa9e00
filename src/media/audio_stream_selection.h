// Which audio stream of a file ffmpeg can decode, as a "-map" value: one
// ffprobe run over the stream headers, preferring AAC, never failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarvo::media {

// The audio stream chosen for decoding and what its header says of it.
struct DecodableAudioStream {
  std::string map;                        // "0:{index}?", a "-map" value
  std::optional<std::string> codec_name;  // as ffprobe names it ("aac", "opus", ...)
  std::optional<std::uint32_t> channels;
};

// The first decodable audio stream, or the first AAC one when there is one;
// nothing when no stream decodes or the probe failed (a warning prefixed with
// `tag` names the cause).
std::optional<DecodableAudioStream> select_decodable_audio_stream(std::string_view path,
                                                                  std::string_view tag);
// The "-map" value of select_decodable_audio_stream.
std::optional<std::string> select_decodable_audio_map(std::string_view path, std::string_view tag);

bool audio_codec_is_decodable_parts(std::optional<std::string_view> codec_name,
                                    std::optional<std::string_view> codec_tag);
bool stream_value_is_decodable_audio(const nlohmann::json& stream);

}  // namespace zarvo::media
