// The thumbnail step: a thumbnail already set is kept, otherwise a frame is
// taken (this host has no file preview) and stored once.
#include "ingestion/steps/thumbnail_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "support/tool_time_limits.h"
#include "platform/shell/recording_event_sink.h"
#include "steps_media_fixtures.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;
using testing::Fixtures;
using ::testing::HasSubstr;

// Gives each test a context with its own scratch app data folder and a recording event sink.
// Members are destroyed in reverse order, so context_ goes before the folder and the tool settings
// it works with.
class ThumbnailStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.video_id = "v1";
    platform::shell::FixedAppPaths::Dirs dirs;
    dirs.app_data = data_.path();
    context_.app_handle = platform::shell::AppHandle::for_test(dirs, sink_);
  }
  // Replaces the whole metadata record. A test that skips this call runs the step with no known
  // duration.
  void set_duration(double duration) {
    records::VideoMetadata m;
    m.duration = duration;
    context_.outputs->metadata.set(m);
  }

  base::ScopedConsoleCapture console_;
  testing::SystemTools tools_;
  zarvo::testing::TempDir data_{"zarvo-steps-thumbs"};
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  scheduler::IngestionContext context_;
};

TEST_F(ThumbnailStepTest, ASetThumbnailIsKept) {
  context_.video_path = Fixtures::get().path("clip.webm").string();
  context_.outputs->thumbnail_path.set("data:image/jpeg;base64,AAAA");
  ASSERT_TRUE(ThumbnailStep().process(context_));
  EXPECT_EQ(context_.outputs->thumbnail_path.get(), "data:image/jpeg;base64,AAAA");
  EXPECT_TRUE(sink_->events().empty());
  // The length is that of the whole data URL: 23 characters up to and including the comma, plus
  // the 4 of "AAAA".
  EXPECT_THAT(console_.out(), HasSubstr("Thumbnail already exists (len=27), skipping generation"));
}

TEST_F(ThumbnailStepTest, FramesAtTheMiddleOrTheStartAreStoredOnce) {
  // A known 4.0 s gives the middle, 2.0. A duration of 1.5 s is too short for that and gives 0.0,
  // as does an unknown one.
  struct Case {
    const char* fixture;
    std::optional<double> duration;
    double timestamp;
  } cases[] = {{"clip.webm", 4.0, 2.0}, {"short.mp4", 1.5, 0.0}, {"short.mp4", std::nullopt, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Fresh outputs for each case: a thumbnail left from the previous pass would make the step
    // skip, and old candidates would break the exact list comparison.
    context_.outputs = records::IngestionOutputs::create();
    if (c.duration) set_duration(*c.duration);
    context_.video_path = Fixtures::get().path(c.fixture).string();
    ASSERT_TRUE(ThumbnailStep().process(context_));
    auto stored = context_.outputs->thumbnail_path.get();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(fs::exists(*stored));
    EXPECT_EQ(context_.outputs->candidate_thumbnails.snapshot(),
              (std::vector<records::CandidateThumbnail>{{*stored, c.timestamp}}));
  }
  // A rerun of the same picture sets the thumbnail again but adds no candidate.
  context_.outputs->thumbnail_path.set(std::nullopt);
  // The outputs are still those of the last case, so its candidate is in the list already. A count
  // of 1 afterwards shows that the same picture was recognised and not added twice.
  ASSERT_TRUE(ThumbnailStep().process(context_));
  EXPECT_EQ(context_.outputs->candidate_thumbnails.snapshot().size(), 1u);
  EXPECT_TRUE(context_.outputs->thumbnail_path.get().has_value());
}

TEST_F(ThumbnailStepTest, NothingToShowStillSucceeds) {
  context_.video_path = Fixtures::get().path("garbage.mp4").string();
  ASSERT_TRUE(ThumbnailStep().process(context_));
  EXPECT_EQ(context_.outputs->thumbnail_path.get(), std::nullopt);
  ASSERT_TRUE(ThumbnailStep(false).process(context_));
  EXPECT_THAT(console_.out(), HasSubstr("Skipping Thumbnail (flag disabled)"));
  // Pins the boundary: exactly 2.0 s still takes the first frame, while 2.5 s takes the middle,
  // 2.5 / 2 = 1.25.
  EXPECT_EQ(fallback_thumbnail_time(2.0), 0.0);
  EXPECT_EQ(fallback_thumbnail_time(2.5), 1.25);
}

// A frame extraction that stalls leaves the video without a thumbnail and
// says so, with the stalled tool, in one line.
TEST_F(ThumbnailStepTest, AStalledFrameExtractionSaysWhyThereIsNoThumbnail) {
  zarvo::testing::TempDir tools{"zarvo-steps-stalling-tools"};
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    zarvo::testing::write_file(tools.path() / name, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(tools.path() / name, fs::perms::owner_all);
  }
  // Overrides the path chosen by tools_, whose destructor resets the tool settings when the
  // fixture goes away.
  media::set_ffmpeg_path((tools.path() / "ffmpeg").string());
  // Starts from the generous limits already in force and shortens just the frame attempt, which is
  // where the "2s" in the expected message comes from.
  media::ToolTimeLimits limits = media::tool_time_limits();
  limits.frame_attempt = std::chrono::seconds(2);
  const zarvo::testing::ScopedToolTimeLimits scoped(limits);
  context_.video_path = Fixtures::get().path("short.mp4").string();
  ASSERT_TRUE(ThumbnailStep().process(context_));
  EXPECT_EQ(context_.outputs->thumbnail_path.get(), std::nullopt);
  // The newline closing the expected text makes sure the message ends there, with nothing more on
  // its line.
  EXPECT_THAT(console_.err(), HasSubstr("[Thumbnail] No thumbnail for this video: ffmpeg frame extraction stalled: "
                                        "no output and no processor time for 2s\n"));
}

}  // namespace
}  // namespace zarvo::ingestion::steps
