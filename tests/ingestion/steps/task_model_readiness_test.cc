/*
 * Checks that a model readiness failure reaches the caller with its text intact, first through
 * ensure_task_model and then through a whole OptimizedPipelineTask. For the task, the fixture
 * plugs task_model_readiness into the context's seams and swaps the inner pipeline for a counter,
 * which shows whether execution got past the readiness stage. Each test fills the rig's resolver
 * and store first, then picks the needed model kinds through the ingestion options.
 */
#include "ingestion/steps/task_model_readiness.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "ingestion/scheduler/scheduler_test_support.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/object_enrichment_test_support.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::ManagerRig;
using testing::resolution_of;
using zarvo::ai::ModelType;

// Each kind fails in its own way: vision resolves to an id the store does not know, chat resolves
// without an id, and the other two have no entry at all.
TEST(TaskModelReadinessTest, FailureTextsPassUnchanged) {
  ManagerRig rig;
  rig.resolver->answers.emplace(model_store::TaskType::kVision, resolution_of("vision-1"));
  rig.resolver->answers.emplace(model_store::TaskType::kChat, resolution_of(std::nullopt));
  base::ScopedConsoleCapture console;
  struct Case {
    ModelType type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ModelType::kVision, "Failed to ensure Vision model 'vision-1': unknown id"},
      {ModelType::kChat, "Resolved chat model is missing a model_id"},
      {ModelType::kWhisper, "Failed to ensure model available: not configured"},
      {ModelType::kSiglip, "Failed to ensure model available: not configured"},
  };
  for (const Case& c : cases) {
    Status ready = ensure_task_model(*rig.manager, c.type);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message(), c.message);
    // Compares the whole error with the one the manager gives directly, so a wrapper that kept the
    // message but changed another compared part would still fail.
    EXPECT_EQ(ready.error(), rig.manager->ensure_ingestion_model_ready(c.type).error());
  }
  // A store entry by type is enough for this kind; the resolver has no answer for it.
  rig.store->by_type.emplace(ModelType::kFFmpeg, std::filesystem::path("/bin/ffmpeg"));
  EXPECT_TRUE(ensure_task_model(*rig.manager, ModelType::kFFmpeg));
}

class OptimizedPipelineReadinessTest : public ::testing::Test {
 protected:
  // The seams must be in place before run, as the task finds both the readiness check and the
  // inner pipeline through the context. The lambda holds a plain pointer to the fixture, which is
  // fine while the context stays within the test.
  void SetUp() override {
    context_ = scheduler::testing::make_context();
    context_->app_handle = rig_.app;
    auto seams = std::make_shared<scheduler::NodeSeams>();
    seams->ensure_model = task_model_readiness(rig_.manager);
    seams->run_optimized_pipeline_inner = [this](scheduler::IngestionContext&,
                                                 const records::IngestionOptions&) {
      ++inner_runs_;
      return ok();
    };
    context_->seams = seams;
  }

  Status run(records::IngestionOptions options) {
    scheduler::OptimizedPipelineTask task(std::move(options), "video-1", {});
    return task.execute(*context_);
  }

  ManagerRig rig_;
  std::shared_ptr<scheduler::IngestionContext> context_;
  int inner_runs_ = 0;
  base::ScopedConsoleCapture console_;
};

TEST_F(OptimizedPipelineReadinessTest, FailsWithTheFailingKindsText) {
  // Vision cannot be provisioned; the image-text model is fine.
  rig_.resolver->answers.emplace(model_store::TaskType::kVision, resolution_of(std::nullopt));
  rig_.store->by_type.emplace(ModelType::kSiglip, std::filesystem::path("/models/siglip"));
  records::IngestionOptions options;
  options.scene_description = true;
  options.siglip = true;
  // The remaining switches are turned off so that no other model kind can be the source of the
  // error.
  options.face_detection = false;
  options.chapters = false;
  Status done = run(options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Resolved vision model is missing a model_id");
  // A zero count shows that the failure stopped the task before the inner pipeline began.
  EXPECT_EQ(inner_runs_, 0);
}

TEST_F(OptimizedPipelineReadinessTest, NoKindsMeansNoReadinessWork) {
  records::IngestionOptions options;
  options.scene_description = false;
  options.siglip = false;
  options.face_detection = false;
  options.chapters = false;
  ASSERT_TRUE(run(options));
  EXPECT_EQ(inner_runs_, 1);
  EXPECT_EQ(rig_.resolver->calls, 0);
  EXPECT_TRUE(rig_.store->calls.empty());
  // Other progress messages are allowed here, and so is having none; just the model preparation
  // message must be absent.
  for (const auto& event : rig_.events->events_named("ingestion-progress")) {
    EXPECT_NE(event.payload["message"], "Preparing AI models...");
  }
}

TEST_F(OptimizedPipelineReadinessTest, AllKindsReadyRunsThePipeline) {
  rig_.store->by_type.emplace(ModelType::kSiglip, std::filesystem::path("/models/siglip"));
  records::IngestionOptions options;
  options.scene_description = false;
  options.siglip = true;
  options.face_detection = false;
  options.chapters = false;
  ASSERT_TRUE(run(options));
  EXPECT_EQ(inner_runs_, 1);
  auto progress = rig_.events->events_named("ingestion-progress");
  // The stubbed inner pipeline sends no events, so the single progress event comes from the task
  // itself.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["message"], "Preparing AI models...");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
