/*
 * Checks how the positions of three stages become one percentage and one message, and how a status
 * update reaches a job's registry entry. The first test needs no shared state; the second inserts
 * a job, emits an update for it and reads the entry back.
 */
#include "ingestion/visual/pipeline_status.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zarvo::ingestion::visual {
namespace {

StageProgress stage(double last, double mark, bool enabled = true, bool finished = false) {
  return StageProgress{last, mark, enabled, finished};
}

TEST(PipelineStatus, CandidateBuildingProgressAndMessage) {
  const StageProgress off = stage(0, 0, false);
  // The first stage is enabled and has moved, so only the unusable duration can explain the
  // missing percentage.
  for (double d : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(compute_candidate_building_progress(stage(5, 5), off, off, d).has_value()) << d;
  }
  // The stage furthest behind sets both number and message: 10 of 100 wins over a stage already at
  // 30 or more.
  EXPECT_EQ(compute_candidate_building_progress(stage(30, 40), stage(10, 0), off, 100), 10);
  EXPECT_EQ(resolve_candidate_building_message(stage(30, 40), stage(10, 0), off), "Detecting faces...");

  // Finished stages yield no percentage, even at 50 of 100, yet a message is still chosen.
  const StageProgress done = stage(50, 50, true, true);
  EXPECT_FALSE(compute_candidate_building_progress(done, done, done, 100).has_value());
  EXPECT_EQ(resolve_candidate_building_message(done, done, done), "Computing visual search embeddings...");
  EXPECT_EQ(resolve_candidate_building_message(done, done, off), "Detecting key moments...");
  EXPECT_EQ(resolve_candidate_building_message(off, off, off), "Building key-moment candidates...");

  // A stage still at zero does not pull the percentage down to 0, though it can still decide the
  // message.
  EXPECT_EQ(compute_candidate_building_progress(stage(0, 0), stage(50, 0), off, 100), 50);
  EXPECT_EQ(resolve_candidate_building_message(stage(50, 0), stage(0, 0), off), "Detecting faces...");
  // An unfinished stage at 100 of 100 is held at 99.
  EXPECT_EQ(compute_candidate_building_progress(stage(100, 100), off, off, 100), 99);
  // A NaN first value is passed over and the second, 20, counts.
  EXPECT_EQ(compute_candidate_building_progress(stage(std::nan(""), 20), off, off, 100), 20);
}

TEST(PipelineStatus, EmitUpdatesTheRegistryEntry) {
  scheduler::JobRegistry registry;
  records::IngestionJobStatus status;
  status.video_id = "v1";
  // Seeded so that the emit without a log line can be seen to keep the earlier text.
  status.log = "old";
  ASSERT_TRUE(registry.insert("v1", status));
  emit_ingestion_status(registry, nullptr, "v1", records::IngestionPhase::kAnalysis, 83,
                        "Scanning video packets...", std::nullopt, std::nullopt);
  auto after = registry.get("v1");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->phase, records::IngestionPhase::kAnalysis);
  EXPECT_EQ(after->progress, 83);
  EXPECT_EQ(after->message, "Scanning video packets...");
  EXPECT_EQ(after->log, "old");
  // An update for an unknown id must not create an entry.
  emit_ingestion_status(registry, nullptr, "other", records::IngestionPhase::kAnalysis, 1, "x", "frame", "line");
  EXPECT_FALSE(registry.contains("other"));
}

}  // namespace
}  // namespace zarvo::ingestion::visual
