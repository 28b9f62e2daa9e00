// Which audio stream of a file ffmpeg can decode, as a "-map" value: one
// ffprobe run over the stream headers, preferring AAC, never failing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarvo::media {

// "0:{index}?" of the chosen stream; nothing when no stream decodes or the
// probe failed (a warning prefixed with `tag` names the cause).
std::optional<std::string> select_decodable_audio_map(std::string_view path, std::string_view tag);

bool audio_codec_is_decodable_parts(std::optional<std::string_view> codec_name,
                                    std::optional<std::string_view> codec_tag);
bool stream_value_is_decodable_audio(const nlohmann::json& stream);

}  // namespace zarvo::media
