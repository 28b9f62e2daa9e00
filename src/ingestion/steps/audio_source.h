// Where the transcription step's audio comes from: the whole-track buffer the
// job already holds (streamed from memory), or a streaming ffmpeg decode of a
// primary file with one fallback file when the primary cannot be decoded.
// Either way the step reads 30-second chunks of 16 kHz mono samples in order.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "media/audio_extract.h"

namespace zarvo::ingestion::steps {

inline constexpr std::size_t kAudioChunkSamples = 480000;  // 30 s at 16 kHz
inline constexpr std::size_t kInMemoryAudioChannelCapacity = 10;

// A stream of audio chunks. Dropping it stops its producer: the in-memory
// sender it owns is joined, an ffmpeg decode is ended and its threads
// joined (media::PcmStream).
class TranscriptionAudioStream {
 public:
  explicit TranscriptionAudioStream(media::PcmStream decoded) : decoded_(std::move(decoded)) {}
  // Sends `samples` in consecutive chunks from a thread this stream owns; an
  // empty buffer gives a stream that ends at once.
  static TranscriptionAudioStream from_samples(std::vector<float> samples);

  TranscriptionAudioStream(TranscriptionAudioStream&&) noexcept = default;
  TranscriptionAudioStream& operator=(TranscriptionAudioStream&&) = delete;
  ~TranscriptionAudioStream();

  // The next chunk, or none at the end of the stream.
  std::optional<media::PcmChunk> next();

 private:
  using Chunks = concurrency::BoundedChannel<media::PcmChunk>::Receiver;
  TranscriptionAudioStream(Chunks chunks, std::thread producer)
      : in_memory_(std::move(chunks)), producer_(std::move(producer)) {}

  // An ffmpeg decode's chunks (the stream owns its threads and child), or
  // the in-memory chunks `producer_` sends.
  std::optional<media::PcmStream> decoded_;
  std::optional<Chunks> in_memory_;
  std::thread producer_;
};

// Streams the context's decoded audio when it holds some and no start other
// than 0.0 is asked (the duration is then not applied); otherwise decodes
// `primary`, or `fallback` when the primary cannot start.
Result<TranscriptionAudioStream> open_transcription_audio_stream(std::optional<double> start_seconds,
                                                                 std::optional<double> duration_seconds,
                                                                 const scheduler::IngestionContext& context,
                                                                 std::string_view primary_path,
                                                                 std::optional<std::string_view> fallback_path);

// Only failures to start are covered; the error is the last decode's text.
Result<TranscriptionAudioStream> extract_transcription_audio_with_fallback(
    std::optional<double> start_seconds, std::optional<double> duration_seconds, std::string_view primary_path,
    std::optional<std::string_view> fallback_path);

}  // namespace zarvo::ingestion::steps
