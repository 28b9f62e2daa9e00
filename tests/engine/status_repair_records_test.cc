// The queue worker's status repair reads the records finalizing leaves: the
// search-vector record written by the indexing integration and the step row
// written by the visual-search refinement. Written here by those very
// functions, so the repair cannot drift from what the lifecycle records.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/visual_search_refinement.h"
#include "ingestion/ai/indexing_integration.h"
#include "ingestion/worker/queue_worker.h"
#include "platform/shell/recording_event_sink.h"
#include "queue/queue_test_support.h"
#include "records/ingestion_options.h"

namespace zarvo::engine {
namespace {

using ingestion::ai::ArtifactLifecycleState;

// Three videos start out identical, at 'imported' with the siglip option on and two scenes, so
// only the records made by mark and the step row can explain their different outcomes. The repair
// has to promote one of them, and the requeue has to pick up the other two.
TEST(StatusRepairRecordsTest, PromotesWhatFinalizingRecordedAndRequeuesWhatItCutShort) {
  queue::testing::ScratchDir dir;
  db::DbState db = queue::testing::open_library(dir / "library.db");
  db::DbPool pool = db.read_pool();
  auto app = platform::shell::AppHandle::for_test(
      {.app_data = dir / "data"}, std::make_shared<platform::shell::RecordingEventSink>());
  app.manage(std::make_shared<db::DbState>(db));
  ingestion::ai::IndexingIntegration indexing(app, pool);

  records::IngestionOptions options;
  options.siglip = true;
  for (const char* id : {"finalized", "vectors-only", "cut-short"}) {
    ASSERT_TRUE(pool.execute(
        "INSERT INTO videos (id, file_path, file_name, status, ingestion_options) VALUES "
        "(?, ?, 'f.mp4', 'imported', ?)",
        std::string(id), "/videos/" + std::string(id) + ".mp4",
        records::to_json_text(options)));
    ASSERT_TRUE(pool.execute("INSERT INTO video_scene_data (video_id, scene_count) VALUES (?, 2)",
                             std::string(id)));
  }
  // The ASSERT returns from this lambda alone: a record that fails to write is reported, but the
  // test body goes on to the next call.
  auto mark = [&](const std::string& id, ArtifactLifecycleState state) {
    ASSERT_TRUE(indexing.record_search_vector_artifact_state(
        id, state, "fingerprint", nlohmann::ordered_json::object(), std::nullopt, std::nullopt,
        std::string("full")));
  };
  // Goes through both states in turn and then gets its step row, as a run that finished would; the
  // other two videos each stop partway along this sequence.
  mark("finalized", ArtifactLifecycleState::kRefining);
  mark("finalized", ArtifactLifecycleState::kCanonicalReady);
  record_visual_search_refinement_step(pool, "finalized", "Completed");
  mark("vectors-only", ArtifactLifecycleState::kCanonicalReady);  // killed in refinement
  mark("cut-short", ArtifactLifecycleState::kRefining);          // killed storing vectors

  // Promotion takes both records. "vectors-only" reached the canonical state but has no step row,
  // and "cut-short" did not get past refining, so the count is 1 of 3.
  auto repaired = ingestion::worker::auto_repair_inconsistent_searchability_status(db);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, 1u);
  auto status = [&](const char* id) {
    return pool.fetch_scalar<std::string>("SELECT status FROM videos WHERE id = ?", std::string(id))
        .value_or("");
  };
  EXPECT_EQ(status("finalized"), "ready");
  EXPECT_EQ(status("vectors-only"), "imported");
  EXPECT_EQ(status("cut-short"), "imported");

  // Runs after the repair, when "finalized" is already 'ready'; the 2 are the videos still at
  // 'imported'.
  auto requeued = ingestion::worker::requeue_unfinished_imports({app, db, pool}, nullptr);
  ASSERT_TRUE(requeued) << requeued.error().message();
  EXPECT_EQ(*requeued, 2u);
}

}  // namespace
}  // namespace zarvo::engine
