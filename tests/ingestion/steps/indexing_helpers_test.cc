// The indexing step's reporters and its whole-track audio decode.
#include "ingestion/steps/indexing_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "platform/shell/recording_event_sink.h"
#include "steps_media_fixtures.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::Fixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The sink stores the payloads exactly as sent, so the test can compare the raw value in an event
// with the clamped mark the reporter keeps for itself.
TEST(IndexingReporter, TheMarkOnlyRisesForIndexingAndEventsCarryTheRawValue) {
  auto sink = std::make_shared<platform::shell::RecordingEventSink>();
  scheduler::IngestionContext context;
  context.video_id = "v1";
  context.app_handle = platform::shell::AppHandle::for_test({}, sink);
  IndexingReporter reporter(context);
  struct Step {
    const char* phase;
    std::int32_t progress;
    std::int32_t mark;
  } steps[] = {{"indexing", 150, 100}, {"indexing", -5, 100}, {"audio-search", 20, 100}};
  // One reporter runs all three rows, so each row starts from the mark the last one left: 150 is
  // capped at 100, then -5 and 20 leave it there.
  for (const Step& s : steps) {
    reporter.report_indexing_progress(s.phase, "Indexing...", s.progress);
    EXPECT_EQ(reporter.progress_mark(), s.mark) << s.phase << " " << s.progress;
  }
  // A second reporter on the same context starts its own mark, so 40 followed by 30 must stay at
  // 40.
  IndexingReporter fresh(context);
  fresh.report_indexing_progress("indexing", "a", 40);
  fresh.report_indexing_progress("indexing", "b", 30);
  EXPECT_EQ(fresh.progress_mark(), 40);
  auto events = sink->events_named("processing-progress");
  // Both reporters send to one sink, which gives three events from the table plus two from the
  // second reporter. Index 4 is therefore the 30 that did not lower the mark.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].payload, (nlohmann::ordered_json{
                                   {"videoId", "v1"}, {"phase", "indexing"}, {"message", "Indexing..."}, {"progress", 150}}));
  EXPECT_EQ(events[1].payload["progress"], -5);
  EXPECT_EQ(events[4].payload["progress"], 30);
  // A log line uses the same event name, but carries a log key in place of message and progress.
  fresh.report_indexing_log("indexing", "window 3");
  EXPECT_EQ(sink->events_named("processing-progress").back().payload,
            (nlohmann::ordered_json{{"videoId", "v1"}, {"phase", "indexing"}, {"log", "window 3"}}));

  // Without a handle nothing is sent, yet the mark still has to follow the progress, here to 55.
  // The sink is cleared first so that earlier events don't count.
  context.app_handle.reset();
  sink->clear();
  IndexingReporter silent(context);
  silent.report_indexing_progress("indexing", "x", 55);
  silent.report_indexing_log("indexing", "y");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(silent.progress_mark(), 55);
}

TEST(DecodeAudioForSearch, SamplesOrTheTwoErrors) {
  base::ScopedConsoleCapture console;
  testing::SystemTools tools;
  auto decoded = decode_audio_for_search(Fixtures::get().path("silence4.wav").string());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->sample_rate, 16000u);
  // 64000 samples at 16000 per second make 4 seconds of audio.
  EXPECT_EQ(decoded->samples.size(), 64000u);

  // A file that decodes to nothing gets its own text, distinct from a decode failure.
  const std::string none = Fixtures::get().path("no_samples.wav").string();
  EXPECT_EQ(decode_audio_for_search(none).error().message(),
            "Decoded audio '" + none + "' but produced no PCM samples");
  // The path appears twice because the decoder's message, which already names it, is wrapped in
  // another that does too.
  const std::string video = Fixtures::get().path("video_only.mp4").string();
  EXPECT_EQ(decode_audio_for_search(video).error().message(),
            "Failed to decode audio '" + video + "': No decodable audio stream found in " + video);

  base::ScopedLogCapture logs;
  warn_audio_search_decode_failed("v1", audio_decode_error("/a.mp4", "boom"));
  auto records = logs.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].target, "app_lib::ingestion::runtime::steps");
  EXPECT_EQ(records[0].message, "[Indexing] Audio search decode failed for v1: Failed to decode audio '/a.mp4': boom");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
