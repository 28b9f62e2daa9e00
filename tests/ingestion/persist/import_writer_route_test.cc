// The import through the single writer: the transaction is one writer job,
// and the steps after the commit leave the writer free for other writes.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/runtime.h"
#include "db/state.h"
#include "import_test_support.h"
#include "support/files.h"

namespace zarvo::ingestion::persist::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sets a limit of 1 s against a hook that takes 3 s. The import can succeed only if the limit does
// not cover the hook, and the hook's own write can finish only if the writer is no longer busy
// with the import.
TEST(ImportWriterRouteTest, ALongStepAfterTheCommitNeitherTimesOutNorHoldsTheWriter) {
  zarvo::testing::TempDir dir("zarvo-import-writer");
  std::shared_ptr<db::DbState> state = std::make_shared<db::DbState>();
  {
    // The inner scope ends this capture once the database is set up, before the test opens its own
    // capture around the import.
    base::ScopedConsoleCapture quiet;
    auto runtime = db::init_db_runtime_from_path(dir.path() / "zarvo.db");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    state->set_runtime(std::move(*runtime));
  }
  // This row is written through read_pool, not as a writer job, so it is in place before the
  // import is submitted.
  ZARVO_ASSERT_OK(state->read_pool().execute(
      "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/v1.mp4', 'v1.mp4')"));
  platform::shell::AppHandle app;
  // The request below carries an app handle and no pool, so the state has to be registered with
  // the app for the import to find the writer.
  ASSERT_TRUE(app.manage(state));

  auto outputs = records::IngestionOutputs::create();
  outputs->scenes.replace({make_scene(0, 5, "a scene")});
  outputs->transcription.set(records::TranscriptionResult{"", {make_segment(0, 2)}});

  ImportRequest request;
  request.app = app;
  request.video_id = "v1";
  request.video_path = "/v1.mp4";
  request.outputs = outputs;
  request.options = analysis_options();
  request.options.scene_description = true;  // with long-video enrichment on by default
  request.time_limit = std::chrono::seconds(1);

  // Atomic because the writer job sets it while the hook's thread may be reading it.
  std::atomic<bool> other_write_done{false};
  bool done_before_hook_ended = false;
  request.hooks.run_long_video_enrichment = [&](const EnrichmentContext& c) -> Status {
    EXPECT_TRUE(c.db.uses_writer());
    // Submitted but not waited for yet, so the job has the whole sleep in which to run beside the
    // hook.
    auto other = state->writer().submit("test.other_write", std::nullopt, [&](db::DbPool& pool) -> Status {
      ZARVO_TRY(pool.execute("UPDATE videos SET title = 'written meanwhile' WHERE id = 'v1'"));
      other_write_done = true;
      return ok();
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Read before wait(): after the wait the flag would be set in any case and would say nothing
    // about whether the job ran during the sleep.
    done_before_hook_ended = other_write_done.load();
    // Waiting keeps the captured locals alive until the job is over, and passes a failed write on
    // as the hook's own status.
    return other.wait();
  };

  base::ScopedConsoleCapture capture;
  ZARVO_ASSERT_OK(save_result_bundle(request));
  EXPECT_TRUE(done_before_hook_ended);
  auto row = state->read_pool().fetch_one("SELECT status, title FROM videos WHERE id = 'v1'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row->get<std::string>("status"), "imported");
  // The title comes from the hook's job and the status from the import, so neither write undid the
  // other.
  EXPECT_EQ(*row->get<std::string>("title"), "written meanwhile");
  EXPECT_EQ(*state->read_pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM transcriptions"), 1);
}

// The counterpart of the test above: here the slow hook runs inside the transaction, where the
// limit of 300 ms does apply.
TEST(ImportWriterRouteTest, TheTransactionItselfRunsUnderTheLimit) {
  zarvo::testing::TempDir dir("zarvo-import-writer");
  std::shared_ptr<db::DbState> state = std::make_shared<db::DbState>();
  {
    base::ScopedConsoleCapture quiet;
    auto runtime = db::init_db_runtime_from_path(dir.path() / "zarvo.db");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    state->set_runtime(std::move(*runtime));
  }
  ZARVO_ASSERT_OK(state->read_pool().execute(
      "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/v1.mp4', 'v1.mp4')"));
  platform::shell::AppHandle app;
  ASSERT_TRUE(app.manage(state));

  ImportRequest request;
  request.app = app;
  request.video_id = "v1";
  request.outputs = records::IngestionOutputs::create();
  request.options = analysis_options();
  request.time_limit = std::chrono::milliseconds(300);
  // Sleeps for 2 s and then reports success, so the failure expected below can come only from the
  // time limit and not from the hook.
  request.hooks.write_scene_map = [](const ImportTxContext&) -> Status {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return ok();
  };
  base::ScopedConsoleCapture capture;
  Status status = save_result_bundle(request);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "db write timed out label=ingestion.save_result_bundle timeout_ms=300");
  // The insert named no status, so "pending" is the value the row began with: the import that
  // timed out had not marked the video as imported.
  EXPECT_EQ(*state->read_pool().fetch_scalar<std::string>("SELECT status FROM videos"), "pending");
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
