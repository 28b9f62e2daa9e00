// The engine callbacks of the transcription step.
#include "ingestion/steps/transcription_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/recording_event_sink.h"

namespace zarvo::ingestion::steps {
namespace {

using perception::TranscriptionEvent;

// Every test gets a fresh fixture, hence an empty sink and a registry holding just job "v1". The
// job is registered up front because the tests read its record back after the handlers have run.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.video_id = "v1";
    context_.app_handle = platform::shell::AppHandle::for_test({}, sink_);
    records::IngestionJobStatus status;
    status.video_id = "v1";
    context_.job_registry->insert_or_assign("v1", status);
  }
  // Returns the payloads in the order they were sent, so tests can address them by index.
  std::vector<nlohmann::ordered_json> progress_events() {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : sink_->events_named("processing-progress")) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  scheduler::IngestionContext context_;
};

TEST_F(HandlersTest, ProgressOnlyRisesAndPicksTheClosestThumbnail) {
  // Each entry is a path and its time in seconds. With a duration of 120 s, 40 % stands for 48 s,
  // which is nearer to 45 than to 70; 60 % stands for 72 s, nearest to 70.
  context_.outputs->candidate_thumbnails.replace({{"a.jpg", 0}, {"b.jpg", 45}, {"c.jpg", 70}});
  auto handlers = TranscriptionProgressHandlers::create(context_, 120);
  auto observer = handlers->observer();
  // The 35 arrives after the 40. It still sends an event, but the reported progress stays at 40.
  for (std::uint32_t p : {40u, 35u, 60u}) observer(TranscriptionEvent::make_progress(p));
  observer(TranscriptionEvent::make_text("hello"));  // ignored
  auto events = progress_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["progress"], 40);
  EXPECT_EQ(events[1]["progress"], 40);
  EXPECT_EQ(events[2]["progress"], 60);
  EXPECT_EQ(events[0]["message"], "Transcribing speech...");
  EXPECT_EQ(events[0]["processingThumbnail"], "b.jpg");  // 48 s
  EXPECT_EQ(events[1]["processingThumbnail"], "b.jpg");  // 42 s
  EXPECT_EQ(events[2]["processingThumbnail"], "c.jpg");  // 72 s
  auto status = context_.job_registry->get("v1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->progress, 60);
  EXPECT_EQ(status->phase, records::IngestionPhase::kTranscription);
  EXPECT_EQ(sink_->events_named("ingestion-status-update").size(), 2u) << "40 and 60 changed the record; 35 did not";
}

TEST_F(HandlersTest, ABusyThumbnailListIsSkippedNotAwaited) {
  context_.outputs->candidate_thumbnails.replace({{"a.jpg", 0}});
  auto handlers = TranscriptionProgressHandlers::create(context_, 10);
  {
    // The lock is held by the same thread that calls on_event, so a handler that waited for it
    // would never return. The inner block releases it before the checks.
    auto held = context_.outputs->candidate_thumbnails.lock();
    handlers->on_event(TranscriptionEvent::make_progress(10));
  }
  auto events = progress_events();
  ASSERT_EQ(events.size(), 1u);
  // The key is left out entirely, not sent as null.
  EXPECT_FALSE(events[0].contains("processingThumbnail"));
}

TEST_F(HandlersTest, StatusAndLogLinesCarryTheLastProgress) {
  auto handlers = TranscriptionProgressHandlers::create(context_, 10);
  auto observer = handlers->observer();
  observer(TranscriptionEvent::make_progress(25));
  handlers->status_callback()("Transcription complete");
  // The engine's log lines arrive as events on the observer.
  observer(TranscriptionEvent::make_log("[Whisper] Processing chunk 2/3"));
  auto events = progress_events();
  ASSERT_EQ(events.size(), 3u);
  // ordered_json keeps insertion order and compares by it, so the order of the keys is checked
  // along with their values. The 25 comes from the earlier progress event, since a status text
  // brings no number of its own.
  EXPECT_EQ(events[1], (nlohmann::ordered_json{{"videoId", "v1"},
                                                {"phase", "transcription"},
                                                {"message", "Transcription complete"},
                                                {"progress", 25}}));
  // A log line goes out with the standard message again, not with the status text sent just before
  // it.
  EXPECT_EQ(events[2], (nlohmann::ordered_json{{"videoId", "v1"},
                                                {"phase", "transcription"},
                                                {"message", "Transcribing speech..."},
                                                {"progress", 25},
                                                {"log", "[Whisper] Processing chunk 2/3"}}));
  EXPECT_EQ(context_.job_registry->get("v1")->progress, 25) << "a log line changes no status";
}

TEST_F(HandlersTest, WithoutAUserInterfaceNothingIsSent) {
  // The handle is dropped before the handlers are created, so all three entry points run without
  // one.
  context_.app_handle.reset();
  auto handlers = TranscriptionProgressHandlers::create(context_, 10);
  handlers->on_event(TranscriptionEvent::make_progress(70));
  handlers->on_status("Transcribing...");
  handlers->on_log_line("x");
  // The sink outlives the dropped handle, so an event sent by any other road would still show
  // here.
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(handlers->progress(), 70);
  EXPECT_EQ(context_.job_registry->get("v1")->progress, 70) << "the job's status is still kept";
}

}  // namespace
}  // namespace zarvo::ingestion::steps
