// A file's decodable audio track as 16 kHz mono float samples from an ffmpeg
// child: whole at once under a time limit, or streamed in 30-second chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/bounded_channel.h"

namespace zarvo::media {

inline constexpr std::size_t kPcmChunkBytes = 960000;  // 30 s of 16 kHz s16le mono
inline constexpr std::size_t kPcmChannelCapacity = 4;

using PcmChunk = std::vector<float>;
using PcmStream = concurrency::BoundedChannel<PcmChunk>::Receiver;

Result<std::vector<float>> extract_audio_pcm(std::string_view path);

// Starts ffmpeg and returns at once; chunks follow in file order and the
// stream simply ends (no error items). Dropping the stream stops ffmpeg.
Result<PcmStream> extract_audio_pcm_streaming(std::string_view path,
                                              std::optional<double> start_seconds,
                                              std::optional<double> duration_seconds);

// Little-endian signed 16-bit samples scaled by 2^-15; a trailing odd byte
// is ignored.
std::vector<float> pcm_s16le_to_f32_owned(std::string_view bytes);

}  // namespace zarvo::media
