// What each node body does, with faked readiness and faked later steps.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/recording_event_sink.h"
#include "scheduler_test_support.h"

namespace zarvo::ingestion::scheduler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The fixture replaces the model loader and the later steps with fakes that note their calls.
// Running a node body then shows which models it asked for, which messages it sent and which step
// it reached, without any real model or video.
class NodeBodiesTest : public ::testing::Test {
 protected:
  NodeBodiesTest() {
    context_ = testing::make_context();
    context_->app_handle = platform::shell::AppHandle::for_test({}, sink_);
    seams_ = std::make_shared<NodeSeams>();
    // The model is noted before the failure is decided, so a refused model also appears in
    // models_. The lock is there because a node may ask for several models at the same time.
    seams_->ensure_model = [this](IngestionContext&, ai::ModelType type) -> Status {
      std::lock_guard lock(mu_);
      models_.emplace_back(ai::debug_name(type));
      if (failing_model_ && *failing_model_ == type) return make_error("model unavailable");
      return ok();
    };
    seams_->run_optimized_pipeline_inner = [this](IngestionContext&,
                                                  const records::IngestionOptions&) -> Status {
      called("pipeline");
      return ok();
    };
    seams_->transcription_step = [this](IngestionContext&, const std::optional<records::TimeRange>&,
                                        bool enabled, bool from_proxy) -> Status {
      // The arguments go into the text of the call, so one comparison checks both the order of
      // calls and the values passed.
      called(fmt::format("transcription enabled={} proxy={}", enabled, from_proxy));
      return ok();
    };
    seams_->derived_visual_search_step = [this](IngestionContext&) -> Status {
      called("visual-search");
      return ok();
    };
    seams_->run_static_rare_event_pipeline =
        [this](IngestionContext&, const records::IngestionOptions&, const std::string& video_id,
               const std::string& path, double duration,
               const records::SceneMapRouteDiagnostics& route) -> Status {
      called(fmt::format("rare {} {} {} {} {}", video_id, path, duration, route.verifier_state,
                         route.camera_stability));
      // These route fields are checked here because they are the same for every rare-event scan
      // and are not part of the recorded text.
      EXPECT_EQ(route.route_kind, records::SceneMapRouteKind::kRareEventFinder);
      EXPECT_EQ(route.video_mode, records::VideoMode::kStaticLongTake);
      return ok();
    };
    context_->seams = seams_;
  }

  void called(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  // Gives the messages of all progress events since the test began. The sink is not emptied
  // between runs, so a later check has to list the earlier messages too.
  std::vector<std::string> progress_messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events_named("ingestion-progress")) {
      out.push_back(e.payload["message"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<platform::shell::RecordingEventSink> sink_ =
      std::make_shared<platform::shell::RecordingEventSink>();
  std::shared_ptr<IngestionContext> context_;
  std::shared_ptr<NodeSeams> seams_;
  std::mutex mu_;
  std::vector<std::string> models_;
  std::vector<std::string> calls_;
  std::optional<ai::ModelType> failing_model_;
};

class FakeStep final : public IngestionStep {
 public:
  explicit FakeStep(std::string name) : name_(std::move(name)) {}
  std::string node_name() const override { return name_; }
  Status process(IngestionContext&) const override {
    ++runs;
    return ok();
  }
  // process is const, so the count has to be mutable.
  mutable int runs = 0;

 private:
  std::string name_;
};

TEST_F(NodeBodiesTest, OptimizedPipelineMakesItsModelsReadyTogether) {
  records::IngestionOptions none;
  // With no option set, no model is needed: nothing is announced or loaded, and the pipeline still
  // runs.
  ASSERT_TRUE(OptimizedPipelineTask(none, "video-1", {}).execute(*context_));
  EXPECT_THAT(progress_messages(), IsEmpty());
  EXPECT_THAT(models_, IsEmpty());
  EXPECT_THAT(calls_, ElementsAre("pipeline"));

  records::IngestionOptions vision;
  vision.scene_description = true;
  ASSERT_TRUE(OptimizedPipelineTask(vision, "video-1", {}).execute(*context_));
  EXPECT_THAT(progress_messages(), ElementsAre("Loading vision model...", "Preparing AI models..."));

  models_.clear();
  // The two successful runs above have left their "pipeline" entries here. Without clearing them,
  // the check that the pipeline did not run could not hold.
  calls_.clear();
  records::IngestionOptions all = vision;
  all.siglip = all.face_detection = all.chapters = true;
  // One of several models fails. The node must return that model's own message and stop before the
  // pipeline, even if the other models became ready.
  failing_model_ = ai::ModelType::kFaceDetection;
  Status failed = OptimizedPipelineTask(all, "video-1", {}).execute(*context_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "model unavailable");
  EXPECT_THAT(calls_, IsEmpty()) << "the pipeline does not run";
}

TEST_F(NodeBodiesTest, TranscriptionLoadsItsModelOnlyWhenEnabled) {
  // The last two arguments are enabled and from_proxy. A disabled node loads no model but still
  // calls its step, which is told that it is disabled.
  ASSERT_TRUE(TranscriptionTask(std::nullopt, {}, false, true).execute(*context_));
  EXPECT_THAT(progress_messages(), IsEmpty());
  EXPECT_THAT(models_, IsEmpty());
  ASSERT_TRUE(TranscriptionTask(std::nullopt, {}, true, false).execute(*context_));
  EXPECT_THAT(progress_messages(), ElementsAre("Loading transcription model..."));
  EXPECT_THAT(models_, ElementsAre("Whisper"));
  EXPECT_THAT(calls_, ElementsAre("transcription enabled=false proxy=true",
                                  "transcription enabled=true proxy=false"));
}

TEST_F(NodeBodiesTest, ChatNodesStopWhenTheChatModelFails) {
  failing_model_ = ai::ModelType::kChat;
  for (const char* name : {"Smart Chapters", "Titles", "Summary"}) {
    auto step = std::make_shared<FakeStep>(name);
    // The node takes its name from the step it wraps. The model check comes before the step, so a
    // failed chat model leaves the step at zero runs.
    LlmTask node(step, {});
    EXPECT_EQ(node.name(), name);
    Status result = node.execute(*context_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "model unavailable");
    EXPECT_EQ(step->runs, 0);
  }
  failing_model_.reset();
  auto step = std::make_shared<FakeStep>("Titles");
  ASSERT_TRUE(LlmTask(step, {}).execute(*context_));
  EXPECT_EQ(step->runs, 1);
}

TEST_F(NodeBodiesTest, DerivedVisualSearchAlwaysAnnouncesItself) {
  ASSERT_TRUE(DerivedVisualSearchTask({}).execute(*context_));
  // The second run repeats both the message and the model request: the node keeps no memory of an
  // earlier success.
  ASSERT_TRUE(DerivedVisualSearchTask({}).execute(*context_));
  EXPECT_THAT(progress_messages(), ElementsAre("Loading staged visual search model...",
                                               "Loading staged visual search model..."));
  EXPECT_THAT(models_, ElementsAre("Siglip", "Siglip"));
}

TEST_F(NodeBodiesTest, RareEventsNeedMetadata) {
  // Naming Metadata as a dependency affects scheduling only. Here the body is called directly and
  // has to check for itself that the metadata output is there.
  RareEventScanTask node({}, "video-1", {"Metadata"});
  Status missing = node.execute(*context_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Metadata is required before rare-event scan");
  records::VideoMetadata metadata;
  metadata.duration = 42.5;
  // The same node object now succeeds, so the earlier failure left no state behind. The 42.5 set
  // here comes back as the duration in the recorded call.
  context_->outputs->metadata.set(metadata);
  ASSERT_TRUE(node.execute(*context_));
  EXPECT_THAT(calls_, ElementsAre("rare video-1 /library/video-1.mp4 42.5 static-scan-only 1"));
}

TEST_F(NodeBodiesTest, MissingSeamsFailTheNodeClearly) {
  // Replaces the fakes with a set in which nothing has been filled in. The node has to answer with
  // an error that names the task instead of calling a function that is not there.
  context_->seams = std::make_shared<NodeSeams>();
  Status result = ProxyTask("video-1").execute(*context_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the proxy task is not available in this program");
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
