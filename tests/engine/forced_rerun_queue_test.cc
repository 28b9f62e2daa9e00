// A forced queue job whose video another run holds past the lifecycle's wait
// did not run: the queue worker retries it instead of settling it as done,
// and the retry forces the rerun once the video is free. The real job
// lifecycle behind the engine's runner, a scripted graph node holding the
// first run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ingestion_wiring.h"
#include "ingestion/jobs/jobs_test_support.h"
#include "ingestion/worker/queue_job.h"
#include "queue/ingestion_queue_store.h"
#include "queue/queue_test_support.h"

namespace zarvo::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ForcedRerunQueueTest, AForcedJobThatCouldNotTakeTheVideoOverIsRetriedNotSettled) {
  queue::testing::ScratchDir dir;
  db::DbState db = queue::testing::open_library(dir / "library.db");
  db::DbPool pool = db.read_pool();
  const std::string media = (dir / "v1.mp4").string();
  { std::ofstream(media) << "x"; }
  ASSERT_TRUE(pool.execute("INSERT INTO videos (id, file_path, file_name) VALUES ('v1', ?, 'v1.mp4')",
                           media));

  ingestion::jobs::testing::JobsHarness h;
  h.services.pool = pool;
  h.services.forced_rerun_wait = 100ms;  // the product waits a minute
  // The first run holds the video and ignores its cancellation; later runs
  // pass straight through.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> thumbnail_runs{0};
  h.thumbnail_body = [&](ingestion::scheduler::IngestionContext&) -> Status {
    if (thumbnail_runs++ > 0) return ok();
    entered.set_value();
    released.wait();
    return ok();
  };
  auto runner = std::make_shared<PipelineJobRunner>(h.start());
  auto options = ingestion::jobs::testing::model_free_options();
  options.use_proxy = false;
  auto first = std::async(std::launch::async, [&] {
    return runner->run_local_pipeline_with_bundle_import("v1", media, options, false);
  });
  // Lets the first run go on every way out, before its future is waited for.
  bool released_by_test = false;
  struct ReleaseOnExit {
    std::promise<void>& release;
    bool& done;
    ~ReleaseOnExit() {
      if (!done) release.set_value();
    }
  } release_on_exit{release, released_by_test};
  entered.get_future().wait();

  records::IngestionJobSpec spec;
  spec.file_path = media;
  spec.options_json = records::to_json_text(options);
  spec.reset_policy = records::IngestionResetPolicy::kFresh;
  queue::IngestionQueueStore store(db);
  ASSERT_TRUE(store.enqueue_or_merge("v1", media, spec.serialize(), 100, 5));
  ingestion::worker::QueueJobContext context{
      .services = {h.services.app.value(), db, pool},
      .runner = runner,
      .job_semaphore = std::make_shared<concurrency::FairSemaphore>(1),
      .lease_owner = "worker-1",
      .max_parallel_jobs = 1,
      .timings = {},
      .clock = concurrency::real_clock(),
      .stop = concurrency::CancelToken(),
      .on_step = {},
  };
  context.timings.lease_poll = 5ms;
  auto job_row = [&] {
    return pool
        .fetch_scalar<std::string>(
            "SELECT state || '|' || attempts || '|' || COALESCE(last_error, '-') FROM ingestion_jobs "
            "WHERE video_id = 'v1'")
        .value_or("");
  };

  base::ScopedConsoleCapture console;
  auto turn = ingestion::worker::process_next_queue_job(context);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(*turn, ingestion::worker::QueueTurn::kHandled);
  EXPECT_EQ(job_row(), "queued|1|Ingestion already running for v1");
  EXPECT_THAT(console.out(), Not(HasSubstr("Duplicate run skipped")));
  EXPECT_THAT(console.err(),
              HasSubstr("[QueueWorker] Ingestion failed for v1: Ingestion already running for v1\n"));

  release.set_value();
  released_by_test = true;
  auto first_result = first.get();
  EXPECT_FALSE(first_result);  // cancelled by the forced job's attempt

  // The retry, once due, takes the video over and runs.
  ASSERT_TRUE(pool.execute("UPDATE ingestion_jobs SET run_after_ts = unixepoch()"));
  turn = ingestion::worker::process_next_queue_job(context);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_THAT(job_row(), HasSubstr("succeeded|2|"));
  EXPECT_EQ(thumbnail_runs.load(), 2);
}

}  // namespace
}  // namespace zarvo::engine
