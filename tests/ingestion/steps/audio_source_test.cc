// Opening the transcription audio: the job's decoded buffer, or a streaming
// decode of the primary file with one fallback.
#include "ingestion/steps/audio_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "steps_media_fixtures.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::Fixtures;
using testing::SystemTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Opens transcription audio from a decoded buffer or from a media file and checks the chunks, the
// log and the errors that result. This helper drains a stream with next() until it yields nothing,
// so a stream can be measured only once. The buffer tests compare exact chunk sizes, the decoding
// test allows a small tolerance, and the fallback tests compare whole messages.
std::vector<std::size_t> chunk_sizes(TranscriptionAudioStream& stream) {
  std::vector<std::size_t> sizes;
  while (auto chunk = stream.next()) sizes.push_back(chunk->size());
  return sizes;
}

TEST(OpenTranscriptionAudioStream, TheDecodedBufferIsStreamedWholeFromTheStart) {
  base::ScopedConsoleCapture console;
  SystemTools tools;
  scheduler::IngestionContext context;
  // One million samples split into two full chunks of 480000 and a rest of 40000.
  context.decoded_audio.set(std::vector<float>(1000000, 0.25f));
  const std::string file = Fixtures::get().path("tone65.wav").string();
  // No start and a start of 0.0 both select the buffer. The second round also shows that streaming
  // does not use the buffer up.
  for (std::optional<double> start : {std::optional<double>(), std::optional<double>(0.0)}) {
    // The duration is not applied to the buffer.
    auto stream = open_transcription_audio_stream(start, 3.0, context, file, std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_THAT(chunk_sizes(*stream), ElementsAre(480000, 480000, 40000));
  }
  // Another start decodes the file instead: 65 s from 12.5 s.
  auto decoded = open_transcription_audio_stream(12.5, std::nullopt, context, file, std::nullopt);
  ASSERT_TRUE(decoded.has_value());
  auto sizes = chunk_sizes(*decoded);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 480000u);
  // At 16000 samples per second, 52.5 s are 840000 samples; less the first chunk, 360000 remain.
  // The tolerance of 1600 is a tenth of a second.
  EXPECT_NEAR(static_cast<double>(sizes[1]), 360000.0, 1600.0) << "52.5 s from the seek, give or take a frame";

  context.decoded_audio.set(std::vector<float>{});
  // A buffer that is set but empty still wins over the file: the stream opens and ends at once.
  auto empty = open_transcription_audio_stream(std::nullopt, std::nullopt, context, file, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(chunk_sizes(*empty).empty());
}

TEST(OpenTranscriptionAudioStream, DroppingAFullBufferStreamStopsItsSender) {
  scheduler::IngestionContext context;
  context.decoded_audio.set(std::vector<float>(480000 * 20, 0.0f));  // more than the channel holds
  auto stream = open_transcription_audio_stream(std::nullopt, std::nullopt, context, "/nowhere", std::nullopt);
  ASSERT_TRUE(stream.has_value());
  // One chunk of twenty is read and the rest abandoned, so the sender still has data to deliver
  // when the stream is destroyed.
  EXPECT_TRUE(stream->next().has_value());
  // Leaving the scope joins the sender, which must see the reader go.
}

TEST(ExtractTranscriptionAudioWithFallback, PrimaryThenFallback) {
  base::ScopedConsoleCapture console;
  base::ScopedLogCapture logs;
  SystemTools tools;
  const std::string video_only = Fixtures::get().path("video_only.mp4").string();
  const std::string audio = Fixtures::get().path("audio_only.m4a").string();
  auto recovered = extract_transcription_audio_with_fallback(std::nullopt, std::nullopt, video_only, audio);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_EQ(chunk_sizes(*recovered).size(), 1u);
  // The recovery leaves exactly one log entry, which carries the error of the first file because
  // the caller no longer sees it.
  EXPECT_EQ(logs.sink().messages_for("app_lib::ingestion::runtime::steps"),
            std::vector<std::string>{"[Transcription] Proxy audio extraction failed for " + video_only +
                                     " (No decodable audio stream found in " + video_only +
                                     "). Retrying original audio " + audio});

  // Without a second file the error of the first is returned directly.
  auto alone = extract_transcription_audio_with_fallback(std::nullopt, std::nullopt, video_only, std::nullopt);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), "No decodable audio stream found in " + video_only);
  const std::string garbage = Fixtures::get().path("garbage.mp4").string();
  auto both = extract_transcription_audio_with_fallback(std::nullopt, std::nullopt, video_only, garbage);
  ASSERT_FALSE(both.has_value());
  // When both files fail, the error names the fallback and not the primary.
  EXPECT_EQ(both.error().message(), "No decodable audio stream found in " + garbage);
}

}  // namespace
}  // namespace zarvo::ingestion::steps
