// Resource requests of the graph nodes: the clamp to the machine, the visual
// pipeline's memory rule and the scheduler's budget policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/scheduler/scheduler.h"
#include "ingestion/scheduler/task.h"
#include "scheduler_test_support.h"

namespace zarvo::ingestion::scheduler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how resource requests of graph nodes are formed, limited and admitted. A request lists
// GPU slots, CPU slots and memory in MB, in that order. clamp_requirements fits it to a hardware
// profile, apply_resource_policy lowers it to a scheduler budget and reports each change, and
// BatchAdmission counts a series of requests against one budget. This comparison goes field by
// field and serves the first two; admission is checked by its yes or no answers.
bool same(const TaskRequirements& a, const TaskRequirements& b) {
  return a.gpu_slots == b.gpu_slots && a.cpu_slots == b.cpu_slots && a.vram_mb == b.vram_mb;
}

TEST(ClampRequirements, FollowsTheMachineSize) {
  struct Case {
    std::uint64_t ram_gb;
    TaskRequirements requested;
    TaskRequirements expected;
  };
  // The memory caps match a third of the RAM, rounded down: 4096 / 3 = 1365 and 8192 / 3 = 2730.
  // At 16 GB the third is 5461, so 3800 passes. Requests below the cap are not raised to it.
  const Case cases[] = {
      // Up to 3 GB the memory cap is the 1024 MB floor; one CPU slot up to 8 GB.
      {3, {1, 2, 2048}, {1, 1, 1024}},
      {3, {1, 2, 800}, {1, 1, 800}},
      {4, {1, 2, 2048}, {1, 1, 1365}},
      {4, {1, 2, 2000}, {1, 1, 1365}},
      {4, {1, 2, 800}, {1, 1, 800}},
      {8, {1, 2, 2048}, {1, 1, 2048}},
      {8, {1, 4, 3800}, {1, 1, 2730}},
      {16, {1, 2, 2048}, {1, 2, 2048}},
      {16, {1, 4, 3800}, {1, 2, 3800}},
      // A zero GPU or CPU request counts as one; zero memory stays zero.
      {16, {0, 0, 0}, {1, 1, 0}},
      {16, {3, 1, 10}, {3, 1, 10}},
  };
  for (const Case& c : cases) {
    // The shift by 30 turns gigabytes into bytes. The processor count stays at 8, so the differing
    // CPU limits in the table come from the memory size alone.
    const auto profile = runtime::HardwareProfile::from_totals(c.ram_gb << 30, 8);
    const TaskRequirements got = clamp_requirements(c.requested, profile);
    EXPECT_TRUE(same(got, c.expected))
        << c.ram_gb << " GB, " << format_resource_set(c.requested) << " -> "
        << format_resource_set(got);
  }
}

TEST(ClampRequirements, OnlyTheWrappersThatAskForItAreClamped) {
  // The null first argument is enough because the node is only asked for its request and never
  // executed.
  const StepTask step(nullptr, {"Metadata"}, {0, 0, 0});
  EXPECT_TRUE(same(step.requirements(), {0, 0, 0})) << "a step keeps what it was pushed with";
  const ProxyTask proxy("v");
  // A clamp would raise the zero GPU request to one, so the zero shows that this node's request is
  // passed on as it is.
  EXPECT_TRUE(same(proxy.requirements(), {0, 4, 0}));
  EXPECT_THAT(proxy.dependencies(), ElementsAre("Metadata"));
  EXPECT_TRUE(same(MomentPrescanTask({}, "v", {}).requirements(), {0, 1, 0}));
  EXPECT_TRUE(same(RareEventScanTask({}, "v", {}).requirements(), {0, 2, 0}));

  // The nodes clamp to the host they run on, so the expected values are computed from the same
  // detected profile and hold on any machine.
  const auto machine = runtime::detected_profile();
  EXPECT_TRUE(same(TranscriptionTask(std::nullopt, {}, true, true).requirements(),
                   clamp_requirements({1, 2, 2000}, machine)));
  EXPECT_TRUE(same(DerivedVisualSearchTask({}).requirements(),
                   clamp_requirements({1, 2, 800}, machine)));
  EXPECT_TRUE(same(ObjectEnrichmentTask({}).requirements(),
                   clamp_requirements({1, 2, 2000}, machine)));
  EXPECT_GE(LlmTask(nullptr, {}).requirements().gpu_slots, 1u);
  EXPECT_GE(LlmTask(nullptr, {}).requirements().cpu_slots, 1u);
}

TEST(ClampRequirements, DependencyListsAreFreshCopies) {
  const DerivedVisualSearchTask node({"Proxy"});
  // Changing the returned list must leave the node's own list alone, or one caller could alter the
  // graph for the next.
  auto deps = node.dependencies();
  deps.push_back("Changed");
  EXPECT_THAT(node.dependencies(), ElementsAre("Proxy"));
}

TEST(OptimizedPipelineMemory, FollowsTheEnabledModels) {
  struct Case {
    bool scene_description, siglip, scene_detection, face_detection;
    std::uint32_t mb;
  };
  // Each enabled model adds its share: scene description 2000, siglip 800 and the two detectors
  // 500 each, so all four give 3800.
  const Case cases[] = {
      {false, false, false, false, 0},    {true, true, true, true, 3800},
      {true, true, false, false, 2800},   {false, true, false, false, 800},
      {true, false, false, false, 2000},  {false, false, false, true, 500},
      {false, false, true, false, 500},   {false, false, true, true, 1000},
      {true, false, true, false, 2500},
  };
  for (const Case& c : cases) {
    records::IngestionOptions options;
    options.scene_description = c.scene_description;
    options.siglip = c.siglip;
    options.scene_detection = c.scene_detection;
    options.face_detection = c.face_detection;
    EXPECT_EQ(optimized_pipeline_vram_mb(options), c.mb)
        << c.scene_description << c.siglip << c.scene_detection << c.face_detection;
    const auto node = OptimizedPipelineTask(options, "v", {});
    EXPECT_TRUE(same(node.requirements(),
                     clamp_requirements({1, 4, c.mb}, runtime::detected_profile())));
  }
}

TEST(ResourcePolicy, LowersWhatExceedsTheBudgetAndSaysSo) {
  // A budget lists CPU slots first, then GPU slots and memory, while a request starts with the
  // GPU. So {4, 1, 4096} allows four CPU slots and one GPU slot.
  const auto policy = apply_resource_policy({3, 6, 5000}, ResourceBudget{4, 1, 4096});
  EXPECT_TRUE(same(policy.requested, {3, 6, 5000}));
  EXPECT_TRUE(same(policy.effective, {1, 4, 4096}));
  EXPECT_THAT(policy.adjustments,
              ElementsAre("clamped cpu slots 6 -> 4 (profile max_cpu_slots=4)",
                          "clamped gpu slots 3 -> 1 (profile max_gpu_slots=1)",
                          "clamped vram 5000 MB -> 4096 MB (profile max_vram_mb=4096)"));

  const auto within = apply_resource_policy({1, 2, 100}, ResourceBudget{4, 1, 4096});
  EXPECT_THAT(within.adjustments, IsEmpty());
  EXPECT_TRUE(same(within.effective, {1, 2, 100}));
}

TEST(ResourcePolicy, ZeroBudgetsMeanOneSlotAndUnlimitedMemory) {
  // A CPU budget of 0 is applied as one slot, though the text still reports the configured 0. The
  // GPU request of 0 stays 0, where clamp_requirements would raise it to one.
  const auto policy = apply_resource_policy({0, 3, 999999}, ResourceBudget{0, 1, 0});
  EXPECT_TRUE(same(policy.effective, {0, 1, 999999}));
  EXPECT_THAT(policy.adjustments,
              ElementsAre("clamped cpu slots 3 -> 1 (profile max_cpu_slots=0)"));
}

TEST(ResourcePolicy, FormatsCpuFirst) {
  EXPECT_EQ(format_resource_set({1, 2, 3}), "cpu_slots=2, gpu_slots=1, vram_mb=3");
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler

namespace zarvo::ingestion::scheduler {
namespace {

TEST(BatchAdmission, FirstFitAgainstTheBudget) {
  struct Case {
    const char* what;
    ResourceBudget budget;
    std::vector<TaskRequirements> requests;
    std::vector<bool> admitted;
  };
  // A refused request uses nothing up, so a later, smaller one can still fit: with 1000 MB, 600 is
  // admitted, the next 600 refused and 400 admitted, which fills the budget exactly. In the last
  // case the sum, 8000000000, is beyond 32 bits and must not wrap around.
  const Case cases[] = {
      {"one GPU", {8, 1, 4096}, {{1, 1, 100}, {1, 1, 100}, {0, 1, 0}}, {true, false, true}},
      {"memory 0 is unlimited", {4, 1, 0}, {{0, 1, 999999}, {0, 1, 999999}}, {true, true}},
      {"memory limits", {4, 1, 1000}, {{0, 1, 600}, {0, 1, 600}, {0, 1, 400}}, {true, false, true}},
      {"cpu 0 counts as one", {0, 1, 0}, {{0, 1, 0}, {0, 1, 0}, {0, 0, 10}}, {true, false, true}},
      {"sums saturate", {4, 1, 0}, {{0, 0, 4000000000u}, {0, 0, 4000000000u}}, {true, true}},
  };
  for (const Case& c : cases) {
    // Admission accumulates what it grants, so each case starts with a new one.
    BatchAdmission admission(c.budget);
    std::vector<bool> got;
    for (const auto& r : c.requests) got.push_back(admission.try_admit(r));
    EXPECT_EQ(got, c.admitted) << c.what;
  }
  BatchAdmission admission(ResourceBudget{0, 0, 0});
  ASSERT_TRUE(admission.try_admit({1, 1, 5}));
  EXPECT_EQ(admission.usage_text(), "cpu_slots=1, gpu_slots=1, vram_mb=5");
  // The limits are shown as applied: zero slots read as one, while zero memory stays 0 and means
  // unlimited, which is why 5 MB was admitted.
  EXPECT_EQ(admission.limits_text(), "cpu_slots=1, gpu_slots=1, vram_mb=0");
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
