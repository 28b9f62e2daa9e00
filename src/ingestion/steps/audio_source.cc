/*
 * Gives transcription its PCM chunks from one of two sources behind a single next(): a copy of the
 * job's decoded samples, cut up and sent through a bounded channel by a thread, or a streaming
 * decode of a file. open_transcription_audio_stream picks the source and goes on to file
 * extraction when the buffer is absent or a non-zero start is asked. The destructor depends on
 * order: the receiver must go before the thread is joined.
 */
#include "ingestion/steps/audio_source.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "concurrency/thread.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::steps";

void send_chunks(std::vector<float> samples, concurrency::BoundedChannel<media::PcmChunk>::Sender sender) {
  concurrency::set_current_thread_name("zarvo-transcription-audio");
  // The last chunk is cut short, not padded: 1,000,000 samples give chunks of 480,000, 480,000 and
  // 40,000. An empty buffer never enters the loop, so the sender is simply destroyed on return.
  for (std::size_t at = 0; at < samples.size(); at += kAudioChunkSamples) {
    const std::size_t end = std::min(samples.size(), at + kAudioChunkSamples);
    media::PcmChunk chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                          samples.begin() + static_cast<std::ptrdiff_t>(end));
    if (!sender.send(std::move(chunk))) return;  // the reader is gone
  }
}

}  // namespace

TranscriptionAudioStream TranscriptionAudioStream::from_samples(std::vector<float> samples) {
  auto [sender, receiver] = concurrency::BoundedChannel<media::PcmChunk>::make(kInMemoryAudioChannelCapacity);
  std::thread producer(send_chunks, std::move(samples), std::move(sender));
  return TranscriptionAudioStream(std::move(receiver), std::move(producer));
}

TranscriptionAudioStream::~TranscriptionAudioStream() {
  // The reader goes first, so a producer waiting on a full channel wakes
  // with a failed send and ends.
  in_memory_.reset();
  // A stream built from a file decode has no producer, hence the test. Destroying a thread that is
  // still joinable would terminate the process.
  if (producer_.joinable()) producer_.join();
}

std::optional<media::PcmChunk> TranscriptionAudioStream::next() {
  if (!decoded_ && !in_memory_) return std::nullopt;
  auto chunk = decoded_ ? decoded_->recv() : in_memory_->recv();
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

Result<TranscriptionAudioStream> extract_transcription_audio_with_fallback(
    std::optional<double> start_seconds, std::optional<double> duration_seconds, std::string_view primary_path,
    std::optional<std::string_view> fallback_path) {
  auto primary = media::extract_audio_pcm_streaming(primary_path, start_seconds, duration_seconds);
  if (primary) return TranscriptionAudioStream(std::move(*primary));
  if (!fallback_path) return std::unexpected(primary.error());
  ZARVO_WARN(kLogTarget, "[Transcription] Proxy audio extraction failed for {} ({}). Retrying original audio {}",
             primary_path, primary.error().message(), *fallback_path);
  // The same start and duration are passed again, so the fallback covers the range asked of the
  // primary.
  auto fallback = media::extract_audio_pcm_streaming(*fallback_path, start_seconds, duration_seconds);
  if (!fallback) return std::unexpected(fallback.error());
  return TranscriptionAudioStream(std::move(*fallback));
}

Result<TranscriptionAudioStream> open_transcription_audio_stream(std::optional<double> start_seconds,
                                                                 std::optional<double> duration_seconds,
                                                                 const scheduler::IngestionContext& context,
                                                                 std::string_view primary_path,
                                                                 std::optional<std::string_view> fallback_path) {
  // from_samples begins at the first sample, so a start such as 0.5 has to go through a file
  // decode.
  if (!start_seconds || *start_seconds == 0.0) {
    // The producer thread needs samples of its own, because it runs on after the read guard below
    // is released.
    std::optional<std::vector<float>> copy;
    {
      auto buffer = context.decoded_audio.read();
      if (buffer.value) copy = *buffer.value;
    }
    if (copy) return TranscriptionAudioStream::from_samples(std::move(*copy));
  }
  return extract_transcription_audio_with_fallback(start_seconds, duration_seconds, primary_path, fallback_path);
}

}  // namespace zarvo::ingestion::steps
