// The queue store against a real library database: submission merging,
// claim order, back-off, lease ownership, recovery, abort, stats, events.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "queue/ingestion_queue_store.h"
#include "queue/queue_events.h"
#include "queue/queue_row.h"
#include "queue_test_support.h"

namespace zarvo::queue {
namespace {

using ::testing::HasSubstr;
using testing::open_library;
using testing::ScratchDir;
using testing::spec_json;

class QueueStoreTest : public ::testing::Test {
 protected:
  // The pool is taken from db_, so db_ must be declared before it. Tests use this pool for their
  // own SQL, writes included, while store_ works on the same database.
  QueueStoreTest()
      : db_(open_library(dir_ / "library.db")), read_pool_(db_.read_pool()), store_(db_) {}

  db::DbPool& pool() { return read_pool_; }

  // A failed ASSERT leaves this helper but not the calling test, which is marked as failed and
  // carries on.
  void exec(const std::string& sql) {
    auto done = pool().execute(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  template <typename T>
  T scalar(const std::string& sql) {
    auto value = pool().fetch_scalar<T>(sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().message();
    return value.value_or(T{});
  }
  std::vector<records::QueueJob> rows_of(const std::string& video_id) {
    // Ordering by rowid gives insertion order, so when a successor is promoted, [0] is the
    // finished job and [1] the new one. Tests that index [0] depend on a row having been
    // submitted.
    auto rows = pool().fetch_all(std::string("SELECT ") + std::string(kQueueJobColumns) +
                                     " FROM ingestion_jobs WHERE video_id = ? ORDER BY rowid",
                                 video_id);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<records::QueueJob> jobs;
    for (const auto& row : rows.value_or(std::vector<db::sqlite::Row>{})) {
      auto job = read_queue_job(row);
      EXPECT_TRUE(job) << job.error().message();
      if (job) jobs.push_back(*job);
    }
    return jobs;
  }
  // On an error this returns kAlreadyActive, which no test here expects, and the failure has been
  // recorded by then.
  records::QueueSubmitOutcome submit(const std::string& video, const std::string& path,
                            std::int64_t priority = 100,
                            std::optional<std::int64_t> max_attempts = std::nullopt) {
    auto outcome = store_.enqueue_or_merge(video, path, spec_json(path), priority, max_attempts);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome.value_or(records::QueueSubmitOutcome::kAlreadyActive);
  }
  // An empty result means that nothing could be claimed. A store error gives the same result but
  // also fails the test, so the two cannot be mixed up. The store's claim itself raises attempts.
  std::optional<records::QueueJob> claim(const std::string& owner, std::int64_t lease = 120) {
    auto claimed = store_.claim_next_job(owner, lease);
    EXPECT_TRUE(claimed) << claimed.error().message();
    if (!claimed || !*claimed) return std::nullopt;
    return (*claimed)->job;
  }
  // Makes every queued row due now, as if its back-off had passed.
  void make_due() { exec("UPDATE ingestion_jobs SET run_after_ts = unixepoch() - 1"); }

  ScratchDir dir_;
  db::DbState db_;
  db::DbPool read_pool_;
  IngestionQueueStore store_;
};

TEST_F(QueueStoreTest, DuplicateSubmissionsMergeIntoOneActiveRowAndDeferBehindARun) {
  EXPECT_EQ(submit("v1", "/m/a.mov", 100), records::QueueSubmitOutcome::kInserted);
  // The first row is still queued, so the second submission overwrites its path, spec and priority
  // instead of adding a row.
  EXPECT_EQ(submit("v1", "/m/b.mov", 40), records::QueueSubmitOutcome::kUpdatedQueued);
  auto rows = rows_of("v1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file_path, "/m/b.mov");
  EXPECT_EQ(rows[0].spec_json, spec_json("/m/b.mov"));
  EXPECT_EQ(rows[0].priority, 40);
  EXPECT_EQ(rows[0].attempts, 0);

  auto job = claim("w1");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store_.mark_running(job->id, "w1").value_or(false));
  // A running job keeps the spec it started with. The new spec waits in next_spec_json, which has
  // room for one, so a later submission replaces an earlier one.
  EXPECT_EQ(submit("v1", "/m/c.mov"), records::QueueSubmitOutcome::kUpdatedDeferred);
  EXPECT_EQ(submit("v1", "/m/d.mov"), records::QueueSubmitOutcome::kUpdatedDeferred);
  EXPECT_EQ(rows_of("v1")[0].next_spec_json, spec_json("/m/d.mov"));  // the second one wins

  // Finishing the job also turns the waiting spec into a new queued row with its own id and no
  // attempts.
  ASSERT_TRUE(store_.mark_succeeded(job->id, "w1"));
  rows = rows_of("v1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "succeeded");
  EXPECT_EQ(rows[0].next_spec_json, std::nullopt);
  EXPECT_EQ(rows[0].lease_owner, std::nullopt);
  EXPECT_TRUE(rows[0].finished_at.has_value());
  EXPECT_EQ(rows[1].state, "queued");
  EXPECT_EQ(rows[1].file_path, "/m/d.mov");
  EXPECT_EQ(rows[1].spec_json, spec_json("/m/d.mov"));
  EXPECT_EQ(rows[1].attempts, 0);
  // Inherited from the finished job: /m/d.mov was submitted with the default of 100.
  EXPECT_EQ(rows[1].priority, 40);
  EXPECT_NE(rows[1].id, rows[0].id);
}

TEST_F(QueueStoreTest, LegacyOptionsPayloadIsWrappedIntoACanonicalSpec) {
  // The capture has to exist before the call, or the warning would go past it.
  base::ScopedConsoleCapture console;
  auto outcome = store_.enqueue_or_merge("v1", "/m/a.mov", R"({"siglip":true})", 100, 5);
  EXPECT_THAT(console.err(),
              HasSubstr("promoting legacy options payload to canonical spec for video v1"));
  ASSERT_TRUE(outcome);
  // The bare options object is not a spec, so the store builds one around it: the path comes from
  // the call and the options text is kept unchanged.
  auto spec = records::parse_job_spec(rows_of("v1")[0].spec_json);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->file_path, "/m/a.mov");
  EXPECT_EQ(spec->options_json, R"({"siglip":true})");
}

TEST_F(QueueStoreTest, PausedRowKeepsItsSuccessorOrIsRewrittenAndStaysPaused) {
  submit("v1", "/m/a.mov");
  const std::string successor = spec_json("/m/next.mov");
  // The planted values 1 and 7 cannot come from the current time, so any write to updated_at or
  // run_after_ts shows up.
  exec("UPDATE ingestion_jobs SET state = 'paused', pause_requested = 1, run_after_ts = 7, "
       "updated_at = 1, next_spec_json = '" + successor + "'");

  // The submitted spec equals the waiting successor, so there is nothing to store, yet the answer
  // is still kUpdatedDeferred.
  EXPECT_EQ(submit("v1", "/m/next.mov"), records::QueueSubmitOutcome::kUpdatedDeferred);
  auto rows = rows_of("v1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].updated_at, 1);  // nothing written
  EXPECT_EQ(rows[0].spec_json, spec_json("/m/a.mov"));

  // A different spec replaces the paused row's own one and discards the old successor. The row
  // stays paused, because a submission does not lift a pause.
  EXPECT_EQ(submit("v1", "/m/other.mov"), records::QueueSubmitOutcome::kUpdatedQueued);
  rows = rows_of("v1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "paused");
  EXPECT_TRUE(rows[0].pause_requested);
  EXPECT_EQ(rows[0].next_spec_json, std::nullopt);
  EXPECT_EQ(rows[0].spec_json, spec_json("/m/other.mov"));
  EXPECT_EQ(rows[0].run_after_ts, 7);  // a paused row's schedule is left alone
}

TEST_F(QueueStoreTest, NewSpecMakesAWaitingRetryDueAtOnceButKeepsItsAttempts) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  // 3600 is the cap on the back-off, not the delay: after a first attempt the job waits 5 seconds.
  ASSERT_TRUE(store_.mark_failed_or_retry(job->id, "w1", "boom", 3600,
                                          records::QueueFailureDisposition::kRetryable));
  EXPECT_GT(rows_of("v1")[0].run_after_ts, scalar<std::int64_t>("SELECT unixepoch()"));

  // The new spec cancels the wait but not the history, so resubmitting does not give a job fresh
  // attempts.
  EXPECT_EQ(submit("v1", "/m/a2.mov"), records::QueueSubmitOutcome::kUpdatedQueued);
  auto row = rows_of("v1")[0];
  EXPECT_LE(row.run_after_ts, scalar<std::int64_t>("SELECT unixepoch()"));
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.last_error, "boom");
}

TEST_F(QueueStoreTest, MaximumAttemptsIsResolvedOnInsert) {
  struct Case {
    std::optional<std::int64_t> given;
    std::int64_t stored;
  };
  // No value means 5, and anything below 1 is raised to 1, so a job can be tried at least once.
  const Case cases[] = {{std::nullopt, 5}, {0, 1}, {-3, 1}, {1, 1}, {9, 9}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string video = "v" + std::to_string(n++);
    submit(video, "/m/a.mov", 100, c.given);
    EXPECT_EQ(rows_of(video)[0].max_attempts, c.stored) << video;
  }
}

TEST_F(QueueStoreTest, ClaimSkipsPausedAndFutureRowsAndOrdersByPriorityThenAge) {
  // A lower number is claimed first. With priority 1 these two rows would come before all others
  // if they were eligible, which makes the empty claim below a real check. The first one is still
  // queued and merely flagged for a pause.
  submit("paused", "/m/p.mov", 1);
  exec("UPDATE ingestion_jobs SET pause_requested = 1 WHERE video_id = 'paused'");
  submit("later", "/m/l.mov", 1);
  exec("UPDATE ingestion_jobs SET run_after_ts = unixepoch() + 600 WHERE video_id = 'later'");
  EXPECT_FALSE(claim("w1"));

  submit("p100", "/m/a.mov", 100);
  submit("p50", "/m/b.mov", 50);
  submit("p50-older", "/m/c.mov", 50);
  // Submitted last but made 10 seconds older, so among the two rows at 50 it is age, not insertion
  // order, that decides.
  exec("UPDATE ingestion_jobs SET created_at = created_at - 10 WHERE video_id = 'p50-older'");

  std::vector<std::string> order;
  // Claimed rows are no longer queued, so the loop ends when just the flagged and the future row
  // are left.
  while (auto job = claim("w1", 0)) {
    order.push_back(job->video_id);
    EXPECT_EQ(job->state, "leased");
    EXPECT_EQ(job->lease_owner, "w1");
    EXPECT_EQ(job->attempts, 1);
    ASSERT_TRUE(job->lease_expires_ts);
    EXPECT_EQ(*job->lease_expires_ts, job->updated_at + 1);  // a lease below 1 s counts as 1
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p50-older", "p50", "p100"}));
}

TEST(QueueRetryDelayTest, DoublesFromFiveSecondsUpToTheCap) {
  struct Case {
    std::int64_t attempts;
    std::int64_t cap;
    std::int64_t delay;
  };
  // The delay is 5 * 2^(attempts - 1), limited by the cap. Attempt 10 gives 5 * 512 = 2560, and
  // attempt 11 would give 5120 and is cut to 3600. Attempts below 1 count as 1, and so does a cap
  // below 1. Doubling stops at 2^20, so 400 attempts give 5242880 instead of overflowing.
  const Case cases[] = {
      {1, 3600, 5},  {2, 3600, 10},   {3, 3600, 20},         {4, 3600, 40},
      {0, 3600, 5},  {-4, 3600, 5},   {10, 3600, 2560},      {11, 3600, 3600},
      {1, 0, 1},     {5, -9, 1},      {21, INT64_MAX, 5242880}, {400, INT64_MAX, 5242880},
      {3, 300, 20},  {8, 300, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay_secs(c.attempts, c.cap), c.delay)
        << "attempts " << c.attempts << " cap " << c.cap;
  }
}

TEST_F(QueueStoreTest, FailuresBackOffFiveTenTwentyFortyThenFail) {
  submit("v1", "/m/a.mov", 100, 5);
  const std::int64_t expected[] = {5, 10, 20, 40};
  for (std::int64_t delay : expected) {
    auto job = claim("w1");
    ASSERT_TRUE(job);
    // The cap of 3600 is far above these delays, so the plain doubling is what shows.
    auto report = store_.mark_failed_or_retry(job->id, "w1", "decoder broke", 3600,
                                              records::QueueFailureDisposition::kRetryable);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->video_id, "v1");
    EXPECT_EQ(report->outcome.resolution, records::QueueFailureResolution::kRetrying);
    EXPECT_EQ(report->outcome.retry_delay_secs, delay);
    EXPECT_EQ(report->outcome.max_attempts, 5);
    auto row = rows_of("v1")[0];
    EXPECT_EQ(row.state, "queued");
    // Measured against the row's own updated_at rather than the clock, so the result does not
    // depend on how long the test takes.
    EXPECT_EQ(row.run_after_ts - row.updated_at, delay);
    EXPECT_EQ(row.lease_owner, std::nullopt);
    EXPECT_EQ(row.lease_expires_ts, std::nullopt);
    EXPECT_FALSE(claim("w2")) << "claimed before its back-off ended";
    // Ends the back-off by hand, so the next round need not wait for it.
    make_due();
  }
  auto job = claim("w1");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->attempts, 5);
  // This is the fifth attempt of five, so the job fails although the error was reported as
  // retryable, and there is no further delay to report.
  auto report = store_.mark_failed_or_retry(job->id, "w1", "decoder broke", 3600,
                                            records::QueueFailureDisposition::kRetryable);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome.resolution, records::QueueFailureResolution::kFailed);
  EXPECT_EQ(report->outcome.retry_delay_secs, std::nullopt);
  EXPECT_EQ(report->outcome.attempts, 5);
  auto row = rows_of("v1")[0];
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.last_error, "decoder broke");
  EXPECT_TRUE(row.finished_at);
  // One event for each of the four retries. The error text fits none of the known kinds, hence
  // "unknown", and the final failure has another event type and is not counted.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events WHERE event_type = "
                                 "'queue.retry.unknown' AND severity = 'warning'"),
            4);
}

TEST_F(QueueStoreTest, TerminalFailureEndsTheJobAndRecordsARedactedEvent) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  const std::string error = "read /Volumes/nas/clip.mov failed: Permission denied";
  // The first of five attempts, so it is the terminal disposition that ends the job and not the
  // count.
  auto report = store_.mark_failed_or_retry(job->id, "w1", error, 300,
                                            records::QueueFailureDisposition::kTerminal);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->outcome.resolution, records::QueueFailureResolution::kFailed);
  EXPECT_EQ(report->outcome.attempts, 1);
  EXPECT_EQ(rows_of("v1")[0].state, "failed");
  EXPECT_EQ(rows_of("v1")[0].last_error, error);  // stored in full

  auto event = pool().fetch_one(
      "SELECT category, severity, event_type, source_id, video_id, message, details_json "
      "FROM observability_events");
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->get<std::string>("category").value_or(""), "ingestion");
  EXPECT_EQ(event->get<std::string>("severity").value_or(""), "error");
  EXPECT_EQ(event->get<std::string>("event_type").value_or(""), "queue.failure.permission");
  // The fallback is a value, not empty, so a column that cannot be read is told apart from a real
  // NULL.
  EXPECT_EQ(event->get<std::optional<std::string>>("source_id").value_or("x"), std::nullopt);
  EXPECT_EQ(event->get<std::string>("video_id").value_or(""), "v1");
  EXPECT_EQ(event->get<std::string>("message").value_or(""),
            "Queue job " + job->id + " reached max attempts (kind permission)");
  // Compared character by character, so key order counts too. The path is replaced in the event
  // though the row keeps it, and the retry delay is null because no retry follows.
  EXPECT_EQ(event->get<std::string>("details_json").value_or(""),
            R"({"attempts":1,"error":"read <redacted-path> failed: Permission denied",)"
            R"("failureDisposition":"terminal","failureKind":"permission","jobId":")" +
                job->id + R"(","maxAttempts":5,"retryAfterSeconds":null})");
}

TEST_F(QueueStoreTest, TimedOutInAnyCaseIsATimeoutRetry) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  // The kind is found regardless of letter case. The retry wait in the event is the 5 seconds of a
  // first attempt, not the cap of 300.
  ASSERT_TRUE(store_.mark_failed_or_retry(job->id, "w1", "Probe TIMED OUT", 300,
                                          records::QueueFailureDisposition::kRetryable));
  auto event = pool().fetch_one("SELECT event_type, message, details_json FROM observability_events");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->get<std::string>("event_type").value_or(""), "queue.retry.timeout");
  EXPECT_EQ(event->get<std::string>("message").value_or(""),
            "Queue job " + job->id + " scheduled retry after failure kind timeout");
  EXPECT_THAT(event->get<std::string>("details_json").value_or(""),
              HasSubstr(R"("failureDisposition":"retryable","failureKind":"timeout")"));
  EXPECT_THAT(event->get<std::string>("details_json").value_or(""),
              HasSubstr(R"("retryAfterSeconds":5})"));
}

TEST_F(QueueStoreTest, EveryOperationRefusesAWorkerThatDoesNotHoldTheLease) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  // A copy of the whole row, so the comparison further down would also reveal a changed updated_at
  // or lease.
  const auto before = rows_of("v1")[0];

  // The fallback is the opposite of the expected answer, here and in similar checks, so a store
  // error cannot pass as a refusal.
  EXPECT_EQ(store_.heartbeat(job->id, "w2", 120).value_or(true), false);
  EXPECT_EQ(store_.mark_running(job->id, "w2").value_or(true), false);
  // The refusals differ in form: success from a non-holder returns without an error and changes
  // nothing, while a reported failure gives an error, and an abort answers kCanceled without
  // touching the row.
  EXPECT_TRUE(store_.mark_succeeded(job->id, "w2"));
  auto failed = store_.mark_failed_or_retry(job->id, "w2", "x", 300,
                                            records::QueueFailureDisposition::kTerminal);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "queue job not found or lease owner mismatch id=" + job->id);
  EXPECT_EQ(store_.settle_user_abort(job->id, "w2").value_or(records::QueueJobState::kPaused),
            records::QueueJobState::kCanceled);

  EXPECT_EQ(rows_of("v1")[0], before);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events"), 0);
  // The holder still can.
  EXPECT_EQ(store_.heartbeat(job->id, "w1", 120).value_or(false), true);
  // Works from the leased state only, so the repeated call by the same holder returns false.
  EXPECT_EQ(store_.mark_running(job->id, "w1").value_or(false), true);
  EXPECT_EQ(store_.mark_running(job->id, "w1").value_or(true), false);  // already running
}

TEST_F(QueueStoreTest, RecoveryTakesBackOnlyExpiredLeasesAndLocksOutTheOldOwner) {
  submit("expired", "/m/a.mov");
  submit("valid", "/m/b.mov");
  submit("ownerless", "/m/c.mov");
  submit("paused", "/m/d.mov");
  // The test counts on rows of equal priority being claimed in submission order, so that each
  // variable holds the job it is named after.
  auto expired = claim("w1");
  auto valid = claim("w2");
  auto ownerless = claim("w3");
  auto paused = claim("w4");
  ASSERT_TRUE(expired && valid && ownerless && paused);
  ASSERT_TRUE(store_.mark_running(valid->id, "w2").value_or(false));
  exec("UPDATE ingestion_jobs SET lease_expires_ts = unixepoch() - 1 "
       "WHERE video_id IN ('expired', 'paused')");
  // The lease time from the claim is still in the future. Recovery must take this row back because
  // it has no owner.
  exec("UPDATE ingestion_jobs SET state = 'running', lease_owner = NULL "
       "WHERE video_id = 'ownerless'");
  // 3 is a marker, used to show that recovery leaves the schedule of a paused row alone.
  exec("UPDATE ingestion_jobs SET pause_requested = 1, run_after_ts = 3 WHERE video_id = 'paused'");

  auto recovered = store_.recover_stale_jobs();
  ASSERT_TRUE(recovered) << recovered.error().message();
  // The expired, ownerless and paused rows. The running job of w2 still has a valid lease and is
  // not touched.
  EXPECT_EQ(*recovered, 3u);

  auto row = rows_of("expired")[0];
  EXPECT_EQ(row.state, "queued");
  EXPECT_EQ(row.lease_owner, std::nullopt);
  EXPECT_EQ(row.lease_expires_ts, std::nullopt);
  // The claim had already counted this attempt, so recovery must not add another.
  EXPECT_EQ(row.attempts, 1);
  // The expired claim counts as a failed attempt: back-off, not due at once.
  EXPECT_GE(row.run_after_ts, scalar<std::int64_t>("SELECT unixepoch()") + 4);
  EXPECT_EQ(row.last_error, std::optional<std::string>(std::string(kStaleLeaseError)));
  EXPECT_EQ(rows_of("ownerless")[0].state, "queued");
  EXPECT_EQ(rows_of("valid")[0].state, "running");
  // The pause request wins over requeueing: the row loses its dead worker but does not become
  // claimable.
  EXPECT_EQ(rows_of("paused")[0].state, "paused");
  EXPECT_EQ(rows_of("paused")[0].run_after_ts, 3);

  // The worker whose lease ran out can no longer touch its job...
  EXPECT_EQ(store_.heartbeat(expired->id, "w1", 120).value_or(true), false);
  // The call reports no error, so a late worker can finish normally, but the row stays queued for
  // the next claimer.
  ASSERT_TRUE(store_.mark_succeeded(expired->id, "w1"));
  EXPECT_EQ(rows_of("expired")[0].state, "queued");
  // ...and the next claim, once due, counts a second attempt.
  exec("UPDATE ingestion_jobs SET run_after_ts = unixepoch() WHERE video_id = 'expired'");
  auto again = claim("w5");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, expired->id);
  EXPECT_EQ(again->attempts, 2);
  // The new claim has a fresh lease and the other rows were settled by the first pass, so nothing
  // is left to recover.
  EXPECT_EQ(store_.recover_stale_jobs().value_or(9), 0u);
}

TEST_F(QueueStoreTest, ExpiredLeasesCountAsFailedAttemptsUntilTheJobFails) {
  // A videos row is needed here because the final failure is also written to the video's status
  // and message.
  exec("INSERT INTO videos (id, file_path, file_name, status) VALUES ('crash', '/m/a.mov', 'a.mov', 'importing')");
  submit("crash", "/m/a.mov", 100, 3);
  // At 200 this job comes after "crash" as long as that one is due, so it shows whether a job that
  // keeps crashing its workers blocks the queue for good.
  submit("behind", "/m/b.mov", 200);
  for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
    // Touches every row, so "behind" is due as well and priority alone decides who is claimed.
    make_due();
    auto job = claim("w" + std::to_string(attempt));
    ASSERT_TRUE(job);
    ASSERT_EQ(job->video_id, "crash") << "attempt " << attempt;
    // Moves the expiry into the past instead of waiting for it, which looks to recovery like a
    // worker that died.
    exec("UPDATE ingestion_jobs SET lease_expires_ts = unixepoch() - 1 WHERE video_id = 'crash'");
    ASSERT_EQ(store_.recover_stale_jobs().value_or(0), 1u);
    auto row = rows_of("crash")[0];
    EXPECT_EQ(row.attempts, attempt);  // no second increment
    EXPECT_EQ(row.last_error, std::optional<std::string>(std::string(kStaleLeaseError)));
    // Attempts 1 and 2 go back to the queue with the usual back-off. The third reaches the limit
    // of 3, so recovery itself fails the job.
    if (attempt < 3) {
      EXPECT_EQ(row.state, "queued");
      EXPECT_EQ(row.run_after_ts - scalar<std::int64_t>("SELECT unixepoch()"),
                retry_delay_secs(attempt, kStaleLeaseRetryCapSecs));
    } else {
      EXPECT_EQ(row.state, "failed");
      EXPECT_EQ(row.lease_owner, std::nullopt);
    }
  }
  EXPECT_EQ(scalar<std::string>("SELECT status FROM videos WHERE id = 'crash'"), "failed");
  EXPECT_THAT(scalar<std::string>("SELECT COALESCE(status_message, '') FROM videos WHERE id = 'crash'"),
              HasSubstr(std::string(kStaleLeaseError)));
  // Three leases ran out, but only the last one ended the job, so there is a single failure event.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events WHERE event_type "
                                 "LIKE 'queue.failure.%' AND video_id = 'crash'"),
            1);
  make_due();
  auto next = claim("w9");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->video_id, "behind");
}

TEST_F(QueueStoreTest, ReleaseForStopGivesTheClaimBackOnlyToItsHolder) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store_.mark_running(job->id, "w1").value_or(false));
  // Another worker cannot release the job, and its attempt leaves it running under w1.
  EXPECT_EQ(store_.release_for_stop(job->id, "w2").value_or(true), false);
  EXPECT_EQ(rows_of("v1")[0].state, "running");
  EXPECT_EQ(store_.release_for_stop(job->id, "w1").value_or(false), true);
  auto row = rows_of("v1")[0];
  EXPECT_EQ(row.state, "queued");
  // The attempt is taken back, unlike after an expired lease: being stopped is not counted against
  // the job. The row is also due at once, as the next claim succeeds without changing its
  // schedule.
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.lease_owner, std::nullopt);
  auto again = claim("w3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attempts, 1);
}

TEST_F(QueueStoreTest, UserAbortSettlesAsPausedOrCanceled) {
  // An unknown id is not an error; it is answered as canceled.
  EXPECT_EQ(store_.settle_user_abort("no-such-job", "w1").value_or(records::QueueJobState::kPaused),
            records::QueueJobState::kCanceled);

  submit("pause", "/m/a.mov");
  submit("cancel", "/m/b.mov");
  // Both claims use one owner, which shows that an owner may hold several leases and that an abort
  // settles just the job it names.
  auto to_pause = claim("w1");
  auto to_cancel = claim("w1");
  ASSERT_TRUE(to_pause && to_cancel);
  ASSERT_EQ(to_pause->video_id, "pause");
  // A finish time is planted so that the check below can see it being cleared: a paused job is not
  // finished.
  exec("UPDATE ingestion_jobs SET pause_requested = 1, finished_at = 5 WHERE video_id = 'pause'");

  EXPECT_EQ(store_.settle_user_abort(to_pause->id, "w1").value_or(records::QueueJobState::kCanceled),
            records::QueueJobState::kPaused);
  auto paused = rows_of("pause")[0];
  EXPECT_EQ(paused.state, "paused");
  EXPECT_TRUE(paused.pause_requested);
  EXPECT_EQ(paused.lease_owner, std::nullopt);
  EXPECT_EQ(paused.finished_at, std::nullopt);
  // Asked again, the paused row answers without a write.
  EXPECT_EQ(store_.settle_user_abort(to_pause->id, "w1").value_or(records::QueueJobState::kCanceled),
            records::QueueJobState::kPaused);

  // No pause was requested for this one, so the abort is final: the row gets a finish time and
  // gives up its lease.
  EXPECT_EQ(store_.settle_user_abort(to_cancel->id, "w1").value_or(records::QueueJobState::kPaused),
            records::QueueJobState::kCanceled);
  auto canceled = rows_of("cancel")[0];
  EXPECT_EQ(canceled.state, "canceled");
  EXPECT_FALSE(canceled.pause_requested);
  EXPECT_TRUE(canceled.finished_at);
  EXPECT_EQ(canceled.lease_owner, std::nullopt);
}

TEST_F(QueueStoreTest, SuccessorWithBlankFilePathIsDroppedWithAWarning) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  // Written directly into the row, so the blank path reaches the promotion step whatever
  // submission does with such specs.
  exec("UPDATE ingestion_jobs SET next_spec_json = '" + spec_json("   ") + "'");
  base::ScopedConsoleCapture console_2;
  ASSERT_TRUE(store_.mark_succeeded(job->id, "w1"));
  // The full error output is compared, so any further message would fail the test as well.
  EXPECT_EQ(console_2.err(),
            "[IngestionQueueStore] dropping deferred successor for v1 with empty file_path\n");
  // The job still succeeds; just its successor is dropped, so no second row appears.
  EXPECT_EQ(rows_of("v1").size(), 1u);
}

TEST_F(QueueStoreTest, TerminalFailurePromotesTheSuccessorButARetryKeepsIt) {
  submit("v1", "/m/a.mov");
  auto job = claim("w1");
  ASSERT_TRUE(job);
  // The job is leased but not yet running, and that is enough for the new spec to wait behind it.
  submit("v1", "/m/next.mov");
  ASSERT_TRUE(store_.mark_failed_or_retry(job->id, "w1", "x", 300,
                                          records::QueueFailureDisposition::kRetryable));
  ASSERT_EQ(rows_of("v1").size(), 1u);
  EXPECT_EQ(rows_of("v1")[0].next_spec_json, spec_json("/m/next.mov"));

  make_due();
  job = claim("w1");
  ASSERT_TRUE(job);
  // The successor is promoted although its predecessor failed, so a newer submission is not lost
  // with the old one.
  ASSERT_TRUE(store_.mark_failed_or_retry(job->id, "w1", "x", 300,
                                          records::QueueFailureDisposition::kTerminal));
  auto rows = rows_of("v1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].next_spec_json, std::nullopt);
  EXPECT_EQ(rows[1].state, "queued");
  EXPECT_EQ(rows[1].file_path, "/m/next.mov");
}

TEST_F(QueueStoreTest, StatsCountEachStateAndTheOldestQueuedAge) {
  auto empty = store_.get_stats(pool());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->queued + empty->paused + empty->leased + empty->running + empty->retrying +
                empty->failed_recent,
            0);
  // No age at all rather than 0, so an empty queue differs from one with a job that has just
  // arrived.
  EXPECT_EQ(empty->oldest_queued_age_seconds, std::nullopt);

  for (const char* v : {"due", "due-paused", "retrying", "leased", "running", "paused",
                        "failed-now", "failed-old", "done"}) {
    // The path is shared but the video ids differ, and merging goes by video, so nine rows result.
    submit(v, "/m/a.mov");
  }
  // Makes this row the oldest by far. It is counted as retrying and not as queued, but it still
  // sets the oldest queued age.
  exec("UPDATE ingestion_jobs SET created_at = unixepoch() - 50 WHERE video_id = 'retrying'");
  exec("UPDATE ingestion_jobs SET pause_requested = 1 WHERE video_id = 'due-paused'");
  exec("UPDATE ingestion_jobs SET attempts = 2, run_after_ts = unixepoch() + 99 "
       "WHERE video_id = 'retrying'");
  exec("UPDATE ingestion_jobs SET state = 'leased', lease_owner = 'w' WHERE video_id = 'leased'");
  exec("UPDATE ingestion_jobs SET state = 'running', lease_owner = 'w' WHERE video_id = 'running'");
  exec("UPDATE ingestion_jobs SET state = 'paused' WHERE video_id = 'paused'");
  exec("UPDATE ingestion_jobs SET state = 'failed' WHERE video_id = 'failed-now'");
  // One second more than a day ago, which puts it just outside the window for recent failures.
  exec("UPDATE ingestion_jobs SET state = 'failed', updated_at = unixepoch() - 86401 "
       "WHERE video_id = 'failed-old'");
  exec("UPDATE ingestion_jobs SET state = 'succeeded' WHERE video_id = 'done'");

  auto stats = store_.get_stats(pool());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->queued, 2);  // a pause request does not hide a queued row
  EXPECT_EQ(stats->paused, 1);
  EXPECT_EQ(stats->leased, 1);
  EXPECT_EQ(stats->running, 1);
  EXPECT_EQ(stats->retrying, 1);
  EXPECT_EQ(stats->failed_recent, 1);
  ASSERT_TRUE(stats->oldest_queued_age_seconds);
  // The upper bound leaves two seconds for the time between writing the row and reading the stats.
  EXPECT_GE(*stats->oldest_queued_age_seconds, 50);
  EXPECT_LE(*stats->oldest_queued_age_seconds, 52);
}

TEST_F(QueueStoreTest, EventLogIsTrimmedToItsNewestTenThousandRows) {
  // Fills the log exactly to its limit, with times 1 to 10000, so that a single further event has
  // to push one out.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, message) "
       "SELECT i, 'ingestion', 'info', 'old', 'm' FROM n");
  OperationalEvent event;
  event.event_type = "new";
  event.message = "moved /home/user/secret.mov";
  event.details = {{"path", "/home/user/secret.mov"}};
  ASSERT_TRUE(record_operational_event(db_, event));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events"), 10000);
  // The row with time 1 is gone and 2 is now the lowest, so it is the oldest event that was
  // removed.
  EXPECT_EQ(scalar<std::int64_t>("SELECT MIN(occurred_at_ms) FROM observability_events"), 2);
  // Redaction is part of recording: the path is replaced both in the message and inside the
  // details.
  EXPECT_EQ(scalar<std::string>("SELECT message FROM observability_events WHERE event_type = 'new'"),
            "moved <redacted-path>");
  EXPECT_EQ(scalar<std::string>(
                "SELECT details_json FROM observability_events WHERE event_type = 'new'"),
            R"({"path":"<redacted-path>"})");
}

TEST_F(QueueStoreTest, EventDetailsLoseFaceEmbeddings) {
  OperationalEvent event;
  event.event_type = "faces";
  event.message = "m";
  // The embedding sits in an object within an array, so the removal has to reach nested values.
  // The rest of that object, here its id, must remain.
  event.details = {{"jobId", "j1"}, {"faces", {{{"id", "f1"}, {"embedding", {0.1, 0.2}}}}}};
  ASSERT_TRUE(record_operational_event(db_, event));
  EXPECT_EQ(scalar<std::string>(
                "SELECT details_json FROM observability_events WHERE event_type = 'faces'"),
            R"({"jobId":"j1","faces":[{"id":"f1"}]})");
}

TEST_F(QueueStoreTest, RowReaderDecodesNullsFlagsAndRefusesBadValues) {
  submit("v1", "/m/a.mov");
  auto row = rows_of("v1")[0];
  EXPECT_EQ(row.next_spec_json, std::nullopt);
  EXPECT_EQ(row.lease_owner, std::nullopt);
  EXPECT_EQ(row.lease_expires_ts, std::nullopt);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.started_at, std::nullopt);
  EXPECT_EQ(row.finished_at, std::nullopt);
  EXPECT_FALSE(row.pause_requested);
  exec("UPDATE ingestion_jobs SET pause_requested = 1");
  EXPECT_TRUE(rows_of("v1")[0].pause_requested);

  // SQLite lets this column hold text, so the reader has to check the type itself.
  exec("UPDATE ingestion_jobs SET lease_expires_ts = 'soon'");
  // Reads the row directly because rows_of() would count the decoding error as a test failure,
  // while here the error is the expected result.
  auto raw = pool().fetch_one(std::string("SELECT ") + std::string(kQueueJobColumns) +
                              " FROM ingestion_jobs");
  ASSERT_TRUE(raw);
  auto job = read_queue_job(*raw);
  ASSERT_FALSE(job);
  // The message names the column, which is what makes a damaged row possible to track down.
  EXPECT_THAT(job.error().message(), HasSubstr("lease_expires_ts"));
}

}  // namespace
}  // namespace zarvo::queue
