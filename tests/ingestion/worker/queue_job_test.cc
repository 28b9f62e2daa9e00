/*
 * Runs the queue worker's job handling one turn at a time and checks what each outcome leaves
 * behind in the job row, the video's status, the console and the emitted events. A test enqueues a
 * video, scripts its run by video id on the fake runner, then takes a turn, which claims the job,
 * runs the script and settles the row before it returns. Scripts have to be set before the turn,
 * because a video without one simply succeeds. Tests that need a lost lease, a pause or a stop
 * cause it while the script is running. The last test checks the error-text classifiers directly,
 * without a queue.
 */
#include "ingestion/worker/queue_job.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_runner.h"
#include "queue/ingestion_queue_store.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using testing::FakeRunner;
using ::testing::HasSubstr;

// gtest builds a new fixture for each test, so a test may change `context_` (its timings, its stop
// token) without affecting the next one. The semaphore holds a single permit, which lets a test
// see both a turn refused for want of one and a permit given back afterwards.
class QueueJobTest : public testing::WorkerFixture {
 protected:
  // The context is filled by position, so these values must stay in the order of its fields. It
  // shares `runner_` with the fixture, which is why scripts added later are seen by the turns.
  QueueJobTest()
      : runner_(std::make_shared<FakeRunner>()),
        store_(db_),
        context_{services_,
                 runner_,
                 std::make_shared<concurrency::FairSemaphore>(1),
                 "worker-1",
                 1,
                 QueueTimings{},
                 concurrency::real_clock(),
                 concurrency::CancelToken(),
                 {}} {
    context_.timings.lease_poll = std::chrono::milliseconds(5);
  }

  // Creates the file and the video row before enqueuing the job for them. The ASSERT at the end
  // leaves only this helper, so after a failed enqueue the calling test still goes on to its next
  // line.
  void submit(const std::string& video, std::int64_t max_attempts = 5, bool analysis = true) {
    write_file(dir_ / (video + ".mov"));
    add_video(video, dir_ / (video + ".mov"), "", "pending");
    records::IngestionOptions options;
    options.transcription = analysis;
    auto submitted = store_.enqueue_or_merge(
        video, (dir_ / (video + ".mov")).string(),
        queue::testing::spec_json((dir_ / (video + ".mov")).string(), records::to_json_text(options)),
        100, max_attempts);
    ASSERT_TRUE(submitted) << submitted.error().message();
  }
  // A turn that returns an error is recorded as a test failure and reported as kNoFreePermit, so
  // callers that assert kHandled stop there.
  QueueTurn turn() {
    auto result = process_next_queue_job(context_);
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(QueueTurn::kNoFreePermit);
  }
  // The newest job of the video as `state|attempts|last_error|lease_owner`. `queued|1|boom|-` is a
  // job that failed once with "boom" and waits again with no owner. COALESCE is needed because
  // joining a NULL with || would make the whole string NULL in SQLite.
  std::string job_row(const std::string& video) {
    return scalar<std::string>(
        "SELECT state || '|' || attempts || '|' || COALESCE(last_error, '-') || '|' || "
        "COALESCE(lease_owner, '-') FROM ingestion_jobs WHERE video_id = '" +
        video + "' ORDER BY rowid DESC LIMIT 1");
  }
  // Whole seconds by the database's clock. The clock may tick between the settlement and this
  // query, so compare with a tolerance of one second.
  std::int64_t retry_delay(const std::string& video) {
    return scalar<std::int64_t>(
        "SELECT run_after_ts - unixepoch() FROM ingestion_jobs WHERE "
        "video_id = '" +
        video + "'");
  }

  // Must be declared before `context_`: members are initialized in declaration order, and the
  // context copies this pointer.
  std::shared_ptr<FakeRunner> runner_;
  queue::IngestionQueueStore store_;
  QueueJobContext context_;
};

TEST_F(QueueJobTest, EmptyQueueAndNoPermit) {
  EXPECT_EQ(turn(), QueueTurn::kNothingToClaim);
  EXPECT_EQ(context_.job_semaphore->available_permits(), 1u);
  // Takes the only permit, so the turn below ends before it claims anything and the row keeps zero
  // attempts and no owner.
  auto held = context_.job_semaphore->try_acquire(1);
  ASSERT_TRUE(held);
  submit("v1");
  EXPECT_EQ(turn(), QueueTurn::kNoFreePermit);
  EXPECT_EQ(job_row("v1"), "queued|0|-|-");
}

// The cases share one database and run in order. The fake runner never writes a video status, so
// each expected status comes from the turn itself.
TEST_F(QueueJobTest, SettlementTable) {
  struct Case {
    const char* video;
    const char* error;  // null: success
    const char* row;
    const char* video_status;
  };
  const Case cases[] = {
      {"ok", nullptr, "succeeded|1|-|-", "makingsearchable"},
      {"user-abort", "Canceled by user", "canceled|1|-|-", "makingsearchable"},
      // Any cancellation text is a cancellation, not a failure to retry.
      {"graph-cancel", "execute_dag: Job was canceled", "canceled|1|-|-", "makingsearchable"},
      {"skippable", "ffprobe: moov atom not found", "succeeded|1|-|-", "imported"},
      {"duplicate", "Ingestion already running for duplicate", "succeeded|1|-|-",
       "makingsearchable"},
      {"chat", "llama: unknown model architecture 'x'",
       "failed|1|llama: unknown model architecture 'x'|-", "failed"},
      {"siglip", "Searchable ingest Produced No SigLIP Vectors",
       "failed|1|Searchable ingest Produced No SigLIP Vectors|-", "failed"},
      {"retry", "boom", "queued|1|boom|-", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    submit(c.video);
    if (c.error) {
      runner_->script(c.video, [error = std::string(c.error)](const std::string&,
                                                              const concurrency::CancelToken&) {
        return Status(make_error(error));
      });
    }
    ASSERT_EQ(turn(), QueueTurn::kHandled);
    EXPECT_EQ(job_row(c.video), c.row);
    EXPECT_EQ(video_status(c.video), c.video_status);
    // A case that ends queued would become due again, and a later turn could claim it instead of
    // the next case's job. This pushes it far into the future.
    exec("UPDATE ingestion_jobs SET run_after_ts = unixepoch() + 100000 WHERE state = 'queued'");
  }
  EXPECT_THAT(console_.err(), HasSubstr("[QueueWorker] Job retry scheduled for retry "
                                        "(attempts=1/5, disposition=Retrying)\n"));
  EXPECT_THAT(console_.err(), HasSubstr("[QueueWorker] Job user-abort canceled by user and "
                                        "settled as Canceled\n"));
  auto starting = sink_->events_named("processing-progress");
  ASSERT_FALSE(starting.empty());
  EXPECT_EQ(starting[0].payload.dump(), R"({"videoId":"ok","phase":"starting","progress":0.0,)"
                                        R"("message":"Starting background processing..."})");
}

TEST_F(QueueJobTest, AForcedJobThatCannotTakeTheVideoOverIsRetriedAndLeavesItsStatus) {
  write_file(dir_ / "v1.mov");
  add_video("v1", dir_ / "v1.mov", "", "processing");
  records::IngestionJobSpec spec;
  spec.file_path = (dir_ / "v1.mov").string();
  spec.options_json = "{}";
  // The reset policy makes this a forced job. The same kind of error settles the `duplicate` case
  // above as succeeded, but here it must go back to the queue.
  spec.reset_policy = records::IngestionResetPolicy::kFresh;
  spec.requested_at_ms = 1700000000000;
  ASSERT_TRUE(store_.enqueue_or_merge("v1", spec.file_path, spec.serialize(), 100, 5));
  runner_->script("v1", [](const std::string&, const concurrency::CancelToken&) {
    return Status(make_error("Ingestion already running for v1"));
  });
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(job_row("v1"), "queued|1|Ingestion already running for v1|-");
  // The run that holds the video sets its status; the refused job does not
  // mark it failed (the claim's own status write is all it leaves).
  EXPECT_EQ(video_status("v1"), "importing");
}

TEST_F(QueueJobTest, ABodyThatThrowsFailsTheJobInsteadOfHangingTheWatch) {
  submit("v1");
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void, which does not fit the Script type.
  runner_->script("v1", [](const std::string&, const concurrency::CancelToken&) -> Status {
    throw std::runtime_error("boom");
  });
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(job_row("v1"), "queued|1|ingestion job body failed: boom|-");
  EXPECT_EQ(context_.job_semaphore->available_permits(), 1u);
}

// The source's root `gone` is not created here, though the video's own file exists. A missing file
// then counts against the source, which becomes disconnected, and the job keeps its retry, unlike
// the `skippable` case, which settles as succeeded.
TEST_F(QueueJobTest, AMissingFileOnAnUnpluggedSourceIsRetriedNotSkipped) {
  add_source("s1", dir_ / "gone");
  submit("v1");
  exec("UPDATE videos SET source_id = 's1' WHERE id = 'v1'");
  runner_->script("v1", [](const std::string&, const concurrency::CancelToken&) {
    return Status(make_error("ffprobe: No such file or directory"));
  });
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(job_row("v1"), "queued|1|ffprobe: No such file or directory|-");
  EXPECT_EQ(video_status("v1"), "failed");
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "disconnected");
  EXPECT_TRUE(sink_->events_named("user-notice").empty());
}

TEST_F(QueueJobTest, LocalDiskJobRecordsNoNasSample) {
  // Switched on so that the zero count below cannot be explained by the feature being off.
  exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('nas_autotune_enabled', 'true')");
  write_file(dir_ / "lib" / "x");
  add_source("local", dir_ / "lib");
  submit("v1");
  exec("UPDATE videos SET source_id = 'local' WHERE id = 'v1'");
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM nas_autotune_source_state"), 0);
}

TEST_F(QueueJobTest, RetryableFailuresBackOffFiveTenTwenty) {
  submit("v1");
  runner_->script("v1", [](const std::string&, const concurrency::CancelToken&) {
    return Status(make_error("transient"));
  });
  for (std::int64_t expected : {5, 10, 20}) {
    // Makes the job due now without sleeping. The attempt count is left alone, so the delay still
    // doubles: 5 s after the first failure, 10 after the second, 20 after the third, all within
    // the five attempts allowed.
    exec("UPDATE ingestion_jobs SET run_after_ts = unixepoch()");
    ASSERT_EQ(turn(), QueueTurn::kHandled);
    EXPECT_NEAR(static_cast<double>(retry_delay("v1")), static_cast<double>(expected), 1.0);
  }
}

TEST_F(QueueJobTest, PauseRequestedDuringTheRunSettlesPaused) {
  submit("v1");
  // The flag is set from inside the run, after the claim. The error text is the one that settles
  // `user-abort` as canceled, so the flag alone turns the result into paused.
  runner_->script("v1", [this](const std::string&, const concurrency::CancelToken&) {
    auto paused = services_.pool.execute("UPDATE ingestion_jobs SET pause_requested = 1");
    EXPECT_TRUE(paused);
    return Status(make_error("Canceled by user"));
  });
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(job_row("v1"), "paused|1|-|-");
  EXPECT_THAT(console_.err(),
              HasSubstr("[QueueWorker] Job v1 paused by user; deferred work remains blocked\n"));
}

// The script gives the lease to another owner and blocks. The next heartbeat fails to refresh it,
// the runner's cancel_job cancels the token, and the script returns. The row must stay running
// under the new owner, since settling it would overwrite a job this worker no longer holds.
TEST_F(QueueJobTest, LostLeaseCancelsTheBodyAndLeavesTheRowAlone) {
  context_.timings.heartbeat_period = std::chrono::milliseconds(20);
  submit("v1");
  runner_->script("v1", [this](const std::string&, const concurrency::CancelToken& cancel) {
    auto stolen = services_.pool.execute("UPDATE ingestion_jobs SET lease_owner = 'thief'");
    EXPECT_TRUE(stolen);
    return FakeRunner::block_until_cancelled(cancel);
  });
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(job_row("v1"), "running|1|-|thief");
  EXPECT_EQ(runner_->cancels(), std::vector<std::string>{"v1"});
  EXPECT_THAT(console_.err(), HasSubstr("[QueueWorker] Heartbeat lease was not refreshed for "));
  EXPECT_THAT(console_.err(), HasSubstr("[QueueWorker] Job v1 stopped after losing queue lease; "
                                        "leaving row for current owner\n"));
}

TEST_F(QueueJobTest, OrderlyStopHandsTheJobBackUncounted) {
  submit("v1");
  std::atomic<bool> started{false};
  runner_->script("v1", [&started](const std::string&, const concurrency::CancelToken& cancel) {
    started = true;
    return FakeRunner::block_until_cancelled(cancel);
  });
  // Waits for the body to start, so that the stop meets a job already claimed and running.
  std::thread stopper([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    context_.stop.cancel();
  });
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  stopper.join();
  EXPECT_EQ(job_row("v1"), "queued|0|-|-");
  // The row now reads just as it did before the claim, with the attempt taken back. This call is
  // what shows that a running body was stopped.
  EXPECT_EQ(runner_->cancels(), std::vector<std::string>{"v1"});
}

TEST_F(QueueJobTest, UnreadableSpecAndOptionsFailTerminally) {
  add_video("bad-spec", dir_ / "a.mov");
  // Inserted directly to get a payload that is valid JSON but an array, not a spec. The second job
  // below has a readable spec whose options text is broken. Both fail on attempt 1 of 5, before
  // the runner is called.
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, "
      "max_attempts, run_after_ts, created_at, updated_at) VALUES ('j1', 'bad-spec', '/a', "
      "'[1]', 'queued', 0, 5, 0, 0, 0)");
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_THAT(job_row("bad-spec"), HasSubstr("failed|1|Invalid ingestion spec payload: "));

  add_video("bad-options", dir_ / "b.mov");
  auto submitted = store_.enqueue_or_merge("bad-options", "/b",
                                           queue::testing::spec_json("/b", "{oops"), 100, 5);
  ASSERT_TRUE(submitted);
  ASSERT_EQ(turn(), QueueTurn::kHandled);
  EXPECT_EQ(job_row("bad-options"), "failed|1|Invalid ingestion options payload|-");
  EXPECT_EQ(video_status("bad-options"), "failed");
  EXPECT_TRUE(runner_->runs().empty());
}

TEST(QueueJobTexts, DispositionTable) {
  using records::QueueFailureDisposition;
  EXPECT_EQ(classify_queue_failure_disposition("Invalid ingestion options payload: x"),
            QueueFailureDisposition::kTerminal);
  // Matching ignores case.
  EXPECT_EQ(classify_queue_failure_disposition("RESOLVED CHAT MODEL IS MISSING"),
            QueueFailureDisposition::kTerminal);
  EXPECT_EQ(classify_queue_failure_disposition("searchable ingest produced no text vectors"),
            QueueFailureDisposition::kTerminal);
  // The opening words shared with the terminal text above are not enough to make a failure
  // terminal.
  EXPECT_EQ(classify_queue_failure_disposition("searchable ingest failed"),
            QueueFailureDisposition::kRetryable);
  EXPECT_EQ(classify_queue_failure_disposition("request timed out"),
            QueueFailureDisposition::kRetryable);
  EXPECT_TRUE(is_already_running_error("Ingestion already running for v1"));
  // The text must begin with the phrase; finding it further in does not count.
  EXPECT_FALSE(is_already_running_error("x Ingestion already running for v1"));
}

}  // namespace
}  // namespace zarvo::ingestion::worker
