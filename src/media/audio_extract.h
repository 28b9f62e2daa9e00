// A file's decodable audio track as 16 kHz mono float samples from an ffmpeg
// child: whole at once under a time limit, or streamed in 30-second chunks.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "platform/process/child.h"

namespace zarvo::media {

inline constexpr std::size_t kPcmChunkBytes = 960000;  // 30 s of 16 kHz s16le mono
inline constexpr std::size_t kPcmChannelCapacity = 4;

using PcmChunk = std::vector<float>;

// The chunks of one streamed decode, read from the ffmpeg child by two
// threads the stream owns (its samples and its error lines). Dropping the
// stream ends the decode wherever it is: the chunks' reader goes, the child
// is killed and reaped (its pipes then close, which ends both threads'
// reads, even of a child that has stopped writing), and the threads are
// joined, so nothing of a decode outlives its stream.
class PcmStream {
 public:
  PcmStream(PcmStream&&) noexcept = default;
  PcmStream& operator=(PcmStream&&) noexcept = default;
  ~PcmStream() = default;

  // The next chunk, in file order; ChannelError::kClosed once the decode
  // has ended and every chunk was read.
  std::expected<PcmChunk, concurrency::ChannelError> recv() { return decode_->chunks->recv(); }

 private:
  friend Result<PcmStream> extract_audio_pcm_streaming(std::string_view path, std::optional<double> start_seconds,
                                                       std::optional<double> duration_seconds);
  struct Decode {
    std::optional<concurrency::BoundedChannel<PcmChunk>::Receiver> chunks;
    std::optional<platform::process::Child> child;
    std::thread errors;
    std::thread samples;
    ~Decode();
  };
  explicit PcmStream(std::unique_ptr<Decode> decode) : decode_(std::move(decode)) {}

  std::unique_ptr<Decode> decode_;
};

Result<std::vector<float>> extract_audio_pcm(std::string_view path);

// Starts ffmpeg and returns at once; chunks follow in file order and the
// stream simply ends (no error items), also when ffmpeg is ended for
// writing diagnostics past their bound (said in one console line).
// Dropping the stream stops ffmpeg.
Result<PcmStream> extract_audio_pcm_streaming(std::string_view path,
                                              std::optional<double> start_seconds,
                                              std::optional<double> duration_seconds);

// Little-endian signed 16-bit samples scaled by 2^-15; a trailing odd byte
// is ignored.
std::vector<float> pcm_s16le_to_f32_owned(std::string_view bytes);

}  // namespace zarvo::media
