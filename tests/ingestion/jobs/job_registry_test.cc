/*
 * Checks the life of an ingestion job: registration, progress updates, cancellation, guard cleanup
 * and reruns. Each test sets up a `JobsHarness`, starts its pipeline, and then reads the job
 * registry, the recorded status events or the library. Registry, cancel flags and completion flags
 * are keyed by video id, and the start time tells one run of a video from the next. Some tests
 * insert a job by hand and call single methods; the rerun tests start a whole run on another
 * thread and hold it inside the thumbnail step.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ingestion/jobs/jobs_test_support.h"
#include "support/eventually.h"

namespace zarvo::ingestion::jobs {
namespace {

using records::IngestionPhase;
using testing::JobsHarness;
using testing::ScriptedStep;
using namespace std::chrono_literals;

// Puts an entry in the registry without running anything, so status updates and guards have a job
// to act on. The insert must succeed, which catches a test registering one id twice.
void register_job(IngestionPipeline& pipeline, const std::string& id, std::uint64_t start) {
  records::IngestionJobStatus status;
  status.video_id = id;
  status.start_time = start;
  ASSERT_TRUE(pipeline.jobs()->insert(id, status));
}

// Errors are recognised by their text: letter case does not matter and a prefix is allowed, but
// the spelling with two l's does not count. A step that wants its run to end as canceled has to
// use one of the recognised wordings.
TEST(JobRegistryTest, CancellationErrorsByText) {
  EXPECT_TRUE(is_cancellation_error(Error("Canceled by user")));
  EXPECT_TRUE(is_cancellation_error(Error("import: JOB WAS CANCELED")));
  EXPECT_FALSE(is_cancellation_error(Error("cancelled by user")));
  EXPECT_FALSE(is_cancellation_error(Error("disk full")));
}

TEST(JobRegistryTest, SaveProgressMapsCountsOnto90To94) {
  JobsHarness h;
  auto pipeline = h.start();
  register_job(*pipeline, "v1", 1);
  auto empty = pipeline->make_save_results_progress_cb("v1");
  // With a total of zero there is nothing to divide by, and the callback reports the top of the
  // range, 94, at once.
  empty(0, 0);
  ASSERT_EQ(h.statuses().size(), 1u);
  EXPECT_EQ(h.statuses()[0].progress, 94);
  EXPECT_EQ(h.statuses()[0].message, "Saving results...");
  EXPECT_EQ(h.statuses()[0].phase, "finalizing");
  // Clearing the recorded events leaves only those of the second callback for the list below.
  h.events->clear();
  auto counted = pipeline->make_save_results_progress_cb("v1");
  // With 90 + 4 * done / total, 5 of 10 gives 92 and 10 of 10 gives 94. The call for 1 of 10 would
  // still be 90 in whole numbers and produces no event.
  counted(1, 10);
  counted(5, 10);
  counted(10, 10);
  std::vector<int> progress;
  for (const auto& s : h.statuses()) progress.push_back(s.progress);
  EXPECT_EQ(progress, (std::vector<int>{92, 94}));
  // Neither the timings nor the stored phases move.
  EXPECT_TRUE(pipeline->jobs()->get("v1")->completed_phases.empty());
}

TEST(JobRegistryTest, StatusUpdatesKeepTheHighestProgressAndWriteAtMultiplesOfFive) {
  JobsHarness h;
  h.library.add_video("v1");
  auto pipeline = h.start();
  register_job(*pipeline, "v1", 1);
  std::vector<int> seen;
  // The list covers a repeated value (10, 10), values between multiples of five (3, 7, 12) and a
  // fall back to 0, which must leave the stored 15 alone.
  for (int p : {3, 7, 10, 10, 12, 15, 0}) {
    pipeline->update_job_status("v1", IngestionPhase::kTranscription, static_cast<std::uint8_t>(p), "t");
    seen.push_back(pipeline->jobs()->get("v1")->completed_phases["transcription"]);
  }
  EXPECT_EQ(seen, (std::vector<int>{3, 7, 10, 10, 12, 15, 15}));
  // The generation moved twice, for the first 10 and for 15. The second 10 changes nothing, and
  // the last 0 does not lower the stored value, so neither counts.
  EXPECT_EQ((*pipeline->completed_phase_generations()->get("v1"))->load(), 2u);
  // Zero progress in a phase that has no entry yet must not create one.
  pipeline->update_job_status("v1", IngestionPhase::kProxy, 0, "p");
  EXPECT_FALSE(pipeline->jobs()->get("v1")->completed_phases.contains("proxy"));
  // Phase progress is written by background tasks, so the stored JSON can be relied on only after
  // they have finished.
  pipeline->wait_for_background_tasks();
  auto stored = h.library.pool().fetch_scalar<std::string>(
      "SELECT completed_phases FROM videos WHERE id = 'v1'");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"transcription":15})");

  // Summaries: failed clears, completed keeps; two completions notify once.
  records::IngestionPerformanceSummary summary;
  summary.total_active_ms = 5;
  // The summary arrives with the finalizing update. The completed update that follows passes none
  // and must not erase it.
  pipeline->update_job_status("v1", IngestionPhase::kFinalizing, 96, "x", std::nullopt, std::nullopt, summary);
  pipeline->update_job_status("v1", IngestionPhase::kCompleted, 100, "Done");
  EXPECT_TRUE(pipeline->jobs()->get("v1")->performance_summary);
  pipeline->update_job_status("v1", IngestionPhase::kCompleted, 100, "Done");
  pipeline->update_job_status("v1", IngestionPhase::kFailed, 0, "Error: x");
  EXPECT_FALSE(pipeline->jobs()->get("v1")->performance_summary);
  pipeline->wait_for_background_tasks();
  ASSERT_EQ(h.events->notifications().size(), 1u);
  EXPECT_EQ(h.events->notifications()[0].title, "Ingestion Complete");
  // The notification names the file from the library row, not the video id.
  EXPECT_EQ(h.events->notifications()[0].body, "Finished processing \"v1.mp4\"");

  // A frame becomes a data URL.
  pipeline->update_job_status("v1", IngestionPhase::kVision, 1, "f", std::vector<std::uint8_t>{'a', 'b'});
  // Two bytes encode to three base64 characters and one `=` of padding.
  EXPECT_EQ(pipeline->jobs()->get("v1")->current_frame, "data:image/jpeg;base64,YWI=");
}

TEST(JobRegistryTest, CancelJobRemovesTheEntryAndLaterUpdatesEmitNothing) {
  JobsHarness h;
  auto pipeline = h.start();
  register_job(*pipeline, "v1", 7);
  base::ScopedConsoleCapture console;
  pipeline->cancel_job("v1", true);
  EXPECT_NE(console.out().find("[Ingestion] Ignoring legacy DB status cancellation write for v1"),
            std::string::npos);
  ASSERT_EQ(h.statuses().size(), 1u);
  EXPECT_EQ(h.statuses()[0].phase, "canceled");
  EXPECT_EQ(h.statuses()[0].message, "Canceled by user");
  EXPECT_FALSE(pipeline->jobs()->contains("v1"));
  // The entry is gone, so an update from a step that is still winding down neither emits an event
  // nor brings the canceled job back.
  pipeline->update_job_status("v1", IngestionPhase::kVision, 50, "late");
  EXPECT_EQ(h.statuses().size(), 1u);
  pipeline->cancel_job("v1");  // nothing running: no event
  EXPECT_EQ(h.statuses().size(), 1u);
}

TEST(JobRegistryTest, GuardOfAnEarlierRunLeavesTheLaterRunsEntries) {
  JobsHarness h;
  auto pipeline = h.start();
  register_job(*pipeline, "v1", 200);
  pipeline->cancel_flags()->insert("v1", concurrency::CancelToken());
  pipeline->completion_notified()->insert("v1", false);
  base::ScopedConsoleCapture console;
  { IngestionPipeline::JobGuard guard(pipeline, "v1", 100); }
  // The guard carries start time 100 while the registry holds 200, so its destructor recognises a
  // later run and leaves all three maps alone. Without that comparison, an old run that ends late
  // would remove the state of its successor.
  EXPECT_NE(console.out().find("[JobGuard] Drop: NOT Removing job v1 (mismatch: guard=100, reg=200)"),
            std::string::npos);
  EXPECT_TRUE(pipeline->jobs()->contains("v1"));
  EXPECT_TRUE(pipeline->cancel_flags()->contains("v1"));
  EXPECT_TRUE(pipeline->completion_notified()->contains("v1"));
  { IngestionPipeline::JobGuard guard(pipeline, "v1", 200); }
  // This guard's start time matched, so leaving its scope removed the job and its cancel flag.
  EXPECT_FALSE(pipeline->jobs()->contains("v1"));
  EXPECT_FALSE(pipeline->cancel_flags()->contains("v1"));
  { IngestionPipeline::JobGuard guard(pipeline, "v1", 200); }
  // A third guard finds no entry and only logs that, so a guard may end after someone else has
  // removed the job.
  EXPECT_NE(console.out().find("[JobGuard] Drop: Job v1 already removed"), std::string::npos);
}

// A first run held in its graph until the test lets it go.
struct HeldRun {
  // One-shot signals between the test thread and the step: `entered` says the step is running,
  // `release` lets it finish. Setting either promise twice throws. `released` is initialised from
  // `release`, so it must stay declared after it.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// Runs one video three times: a held first run, a plain duplicate that must be refused, and a
// forced rerun that must cancel the first and complete.
TEST(JobRegistryTest, DuplicateRunFailsAndForcedRerunReplacesTheFirst) {
  JobsHarness h;
  h.library.add_video("v1");
  auto held = std::make_shared<HeldRun>();
  // Atomic because the first run and the rerun execute the step on different threads.
  std::atomic<int> thumbnail_runs{0};
  h.thumbnail_body = [held, &thumbnail_runs](scheduler::IngestionContext& context) -> Status {
    // Only the first run blocks. The rerun passes straight through, since setting `entered` again
    // would throw.
    if (thumbnail_runs++ > 0) return ok();
    held->entered.set_value();
    // Stops on cancellation, as long-running nodes do.
    while (held->released.wait_for(5ms) != std::future_status::ready) {
      if (context.cancel.is_cancelled()) return make_error("Canceled by user");
    }
    return ok();
  };
  auto pipeline = h.start();
  auto options = testing::model_free_options();
  options.use_proxy = false;
  // The explicit async policy gives the first run its own thread. A deferred launch would start
  // only at `first.get()`, and the wait for `entered` below would never end.
  auto first = std::async(std::launch::async, [&] {
    return pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                           std::nullopt, false);
  });
  // Once the step has been entered, the job is surely registered, so the duplicate below cannot
  // win a race against the first run.
  held->entered.get_future().wait();
  const auto registered = pipeline->jobs()->get("v1");
  ASSERT_TRUE(registered);

  auto duplicate = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                                   std::nullopt, false);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "Ingestion already running for v1");
  // The refused call must leave the running job as it was: same start time, cancel flag still
  // present. Cleanup by the duplicate would make the first run impossible to cancel.
  EXPECT_EQ(pipeline->jobs()->get("v1")->start_time, registered->start_time);
  EXPECT_TRUE(pipeline->cancel_flags()->contains("v1"));

  base::ScopedConsoleCapture console;
  std::this_thread::sleep_for(2ms);  // a distinct start time for the rerun
  // This call cancels the first run, waits for it to let go, and then runs the new job to its end
  // before returning. `release` is never set here, so only the cancellation can free the first
  // run.
  auto forced = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                                std::nullopt, true);
  ASSERT_TRUE(forced) << forced.error().message();
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_TRUE(is_cancellation_error(first_result.error()));
  // The first run let go before the rerun registered, so its import never
  // lands after the rerun's.
  EXPECT_EQ(h.imports.load(), 1);
  EXPECT_NE(console.out().find("[Ingestion] Force rerun requested for v1. Aborting existing job if any."),
            std::string::npos);
  EXPECT_NE(console.out().find("[JobGuard] Drop: Job v1 already removed"), std::string::npos);
  // The aborted run ends as canceled and must not show up as a failure.
  EXPECT_FALSE(h.any_phase("failed"));
  EXPECT_EQ(h.statuses().back().message, "Done");
}

TEST(JobRegistryTest, ForcedRerunGivesUpWhenTheOldRunNeverStops) {
  JobsHarness h;
  h.library.add_video("v1");
  // Set before `start()`, which passes the services to the pipeline. The short wait keeps the test
  // quick, because the held step never reacts to cancellation.
  h.services.forced_rerun_wait = 100ms;
  auto held = std::make_shared<HeldRun>();
  // No run counter is needed in this body: the forced rerun is refused before its own thumbnail
  // step could set `entered` again.
  h.thumbnail_body = [held](scheduler::IngestionContext&) -> Status {
    held->entered.set_value();
    held->released.wait();  // ignores cancellation
    return ok();
  };
  auto pipeline = h.start();
  auto options = testing::model_free_options();
  options.use_proxy = false;
  auto first = std::async(std::launch::async, [&] {
    return pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                           std::nullopt, false);
  });
  held->entered.get_future().wait();
  auto forced = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                                std::nullopt, true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), "Ingestion already running for v1");
  // Must come before `first.get()`, which would otherwise wait forever on a step that ignores
  // cancellation.
  held->release.set_value();
  auto first_result = first.get();
  // Cancelled while running: the finalizing check ends it as canceled.
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error().message(), "Canceled by user");
  // The one import belongs to the first run: its step returned ok, so the run went on through the
  // import before it ended as canceled. The refused rerun imported nothing.
  EXPECT_EQ(h.imports.load(), 1);
}

}  // namespace
}  // namespace zarvo::ingestion::jobs
