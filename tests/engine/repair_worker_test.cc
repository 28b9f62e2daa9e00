/*
 * Runs the repair worker against a library database in a temporary folder, with a clock the test
 * sets and a replay callback that records payloads and can be told to fail. Tests insert rows into
 * the two job tables, let the worker take them in a pass called directly or on its own thread,
 * then read the rows back to see whether they were deleted, put off or marked failed. The clock
 * moves only when a test adds to it, so due times are checked to the millisecond. The backoff
 * schedule is checked on its own, without a database.
 */
#include "engine/repair_worker.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../queue/queue_test_support.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

using namespace std::chrono_literals;

class RepairWorkerTest : public ::testing::Test {
 protected:
  RepairWorkerTest() : db_(queue::testing::open_library(dir_ / "library.db")) {
    // The worker takes its time from this callback, so adding to now_ makes a job due without
    // sleeping. The capture of `this` and the pointer to notify_ require the fixture to outlive
    // the worker, which each test keeps as a local.
    options_.now_ms = [this] { return now_.load(); };
    options_.notify = &notify_;
  }

  db::DbPool pool() const { return db_.get_runtime()->write_pool; }

  // A table name other than "repair_jobs" selects the outbox. created_at also fills run_after_ts
  // and updated_at, so a row seeded with 1000 is already due when the clock starts at 1,000,000. A
  // failed ASSERT here returns from seed only, not from the calling test.
  void seed(const std::string& table, const std::string& id, const std::string& video, std::int64_t created_at,
            std::int64_t max_attempts = 5, const std::string& kind = "face_embedding_sync") {
    const std::string sql =
        table == "repair_jobs"
            ? "INSERT INTO repair_jobs (id, kind, schema_version, entity_id, payload_json, state, attempts, "
              "max_attempts, run_after_ts, created_at, updated_at) VALUES (?, ?, 1, ?, ?, 'queued', 0, ?, ?, ?, ?)"
            : "INSERT INTO repair_job_outbox (id, kind, schema_version, entity_id, payload_json, state, attempts, "
              "max_attempts, run_after_ts, created_at, updated_at) VALUES (?, ?, 1, ?, ?, 'queued', 0, ?, ?, ?, ?)";
    auto done = pool().execute(sql, id, kind, video, R"({"version":1,"videoId":")" + video + R"("})", max_attempts,
                               created_at, created_at, created_at);
    ASSERT_TRUE(done) << done.error().message();
  }

  struct JobRow {
    std::int64_t attempts = 0;
    std::string state;
    std::optional<std::string> last_error;
    std::int64_t run_after = 0;
  };
  // An empty result means the row is gone; a failed query also returns empty but has already
  // failed the test through the EXPECT. The -1 and "?" fallbacks match no expected value, so an
  // unreadable column shows up in the comparison.
  std::optional<JobRow> job(const std::string& table, const std::string& id) {
    const std::string sql = table == "repair_jobs"
                                ? "SELECT attempts, state, last_error, run_after_ts FROM repair_jobs WHERE id = ?"
                                : "SELECT attempts, state, last_error, run_after_ts FROM repair_job_outbox WHERE id = ?";
    auto row = pool().fetch_optional(sql, id);
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return std::nullopt;
    return JobRow{(*row)->get<std::int64_t>(std::size_t{0}).value_or(-1),
                  (*row)->get<std::string>(std::size_t{1}).value_or("?"),
                  (*row)->get<std::optional<std::string>>(std::size_t{2}).value_or(std::nullopt),
                  (*row)->get<std::int64_t>(std::size_t{3}).value_or(-1)};
  }

  // Replays that succeed or fail as `failing` says, recording the payloads.
  FaceEmbeddingSyncReplay recording_replay() {
    return [this](std::string_view payload) -> Status {
      std::lock_guard lock(mu_);
      // Recorded before the failure check, so failed attempts count in replayed() too.
      replayed_.emplace_back(payload);
      if (failing_) return make_error("vector store unavailable");
      return ok();
    };
  }
  // Returns a copy made under the lock, as the worker's thread may be appending.
  std::vector<std::string> replayed() {
    std::lock_guard lock(mu_);
    return replayed_;
  }

  // Must stay declared before db_: the constructor builds the database path from it, and
  // destruction in reverse order removes the database state before the folder.
  testing::TempDir dir_{"zarvo-repair-test"};
  db::DbState db_;
  std::atomic<std::int64_t> now_{1'000'000};
  runtime::RepairWorkerNotify notify_;
  RepairWorkerOptions options_;
  std::mutex mu_;
  std::vector<std::string> replayed_;  // guarded by mu_
  bool failing_ = false;               // guarded by mu_
};

TEST(RepairBackoff, DoublesFromThirtySecondsUpToAnHour) {
  const RepairWorkerOptions options;
  // The wait is 30 s doubled for each attempt after the first: attempt 7 gives 30 * 64 = 1920 s,
  // while attempt 8 would give 3840 s and is cut to 3600 s.
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {1, 30s}, {2, 60s}, {3, 120s}, {5, 480s}, {7, 1920s}, {8, 3600s}, {40, 3600s}};
  for (const auto& [attempts, wait] : cases) EXPECT_EQ(repair_backoff(attempts, options), wait) << attempts;
}

TEST_F(RepairWorkerTest, ReplaysOldestFirstAndDeletesCleanRows) {
  // Seeded as b, a, c while the ages run a, b, c, so taking rows in insertion order, or all of
  // repair_jobs first, would fail the comparison below.
  seed("repair_jobs", "job-b", "video-b", 2000);
  seed("repair_job_outbox", "out-a", "video-a", 1000);
  seed("repair_jobs", "job-c", "video-c", 3000);
  // The oldest row of all, so without the filter on kind it would be replayed first.
  seed("repair_jobs", "other", "video-d", 500, 5, "something_else");
  RepairWorker worker(pool(), recording_replay(), options_);

  auto report = worker.run_pass();
  ASSERT_TRUE(report) << report.error().message();
  // Clean replays come first in the report, failed ones second.
  EXPECT_EQ(*report, (RepairPassReport{3, 0}));
  const std::vector<std::string> expected = {R"({"version":1,"videoId":"video-a"})",
                                             R"({"version":1,"videoId":"video-b"})",
                                             R"({"version":1,"videoId":"video-c"})"};
  EXPECT_EQ(replayed(), expected);
  EXPECT_FALSE(job("repair_job_outbox", "out-a"));
  EXPECT_FALSE(job("repair_jobs", "job-b"));
  EXPECT_FALSE(job("repair_jobs", "job-c"));
  EXPECT_TRUE(job("repair_jobs", "other"));  // another kind is not ours
}

TEST_F(RepairWorkerTest, FailingStoreKeepsTheRowAndBacksOff) {
  seed("repair_jobs", "job-1", "video-1", 1000, 3);
  failing_ = true;
  RepairWorker worker(pool(), recording_replay(), options_);

  ASSERT_EQ(worker.run_pass().value(), (RepairPassReport{0, 1}));
  auto row = job("repair_jobs", "job-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->state, "queued");
  // The fallback is -1 rather than null, so a failed query cannot pass for an unset finished_at.
  EXPECT_EQ(pool().fetch_scalar<std::optional<std::int64_t>>("SELECT finished_at FROM repair_jobs WHERE id = ?",
                                                             std::string("job-1")).value_or(std::int64_t{-1}),
            std::nullopt);
  EXPECT_EQ(row->last_error, std::optional<std::string>("vector store unavailable"));
  EXPECT_EQ(row->run_after, now_ + 30'000);
  EXPECT_EQ(worker.next_due_ms().value(), std::optional<std::int64_t>(now_ + 30'000));

  // Not due yet: nothing is tried.
  now_ += 29'999;
  // The clock reads 1,029,999 and the job is due at 1,030,000; one millisecond later it runs, so
  // the due time itself counts as due.
  EXPECT_EQ(worker.run_pass().value(), (RepairPassReport{0, 0}));
  now_ += 1;
  EXPECT_EQ(worker.run_pass().value(), (RepairPassReport{0, 1}));
  row = job("repair_jobs", "job-1");
  EXPECT_EQ(row->attempts, 2);
  EXPECT_EQ(row->run_after, now_ + 60'000);

  // The last allowed attempt fails: the row stays, no longer queued.
  now_ += 60'000;
  EXPECT_EQ(worker.run_pass().value(), (RepairPassReport{0, 1}));
  row = job("repair_jobs", "job-1");
  EXPECT_EQ(row->attempts, 3);
  EXPECT_EQ(row->state, "failed");
  EXPECT_EQ(pool().fetch_scalar<std::optional<std::int64_t>>("SELECT finished_at FROM repair_jobs WHERE id = ?",
                                                             std::string("job-1")).value_or(std::nullopt),
            std::optional<std::int64_t>(now_.load()));
  // A failed row no longer counts towards the next due time, and the jump below, far past the
  // one-hour cap, does not bring it back.
  EXPECT_EQ(worker.next_due_ms().value(), std::nullopt);
  now_ += 10'000'000;
  EXPECT_EQ(worker.run_pass().value(), (RepairPassReport{0, 0}));
  EXPECT_EQ(replayed().size(), 3u);
}

TEST_F(RepairWorkerTest, ThreadReplaysAtStartAndOnEachWakeUp) {
  seed("repair_jobs", "job-1", "video-1", 1000);
  RepairWorker worker(pool(), recording_replay(), options_);
  ASSERT_TRUE(worker.start());
  auto settled = [&](const std::string& id) {
    // Real time, because now_ stands still in this test; the limit ends the wait if the row is
    // never deleted.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (job("repair_jobs", id) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return !job("repair_jobs", id);
  };
  EXPECT_TRUE(settled("job-1"));

  // The row must be in place before the notification, so that the pass it wakes can find it.
  seed("repair_jobs", "job-2", "video-2", 2000);
  notify_.notify_one();
  EXPECT_TRUE(settled("job-2"));
  worker.stop();
  // One replay per job: the wake-up did not run job-1 again.
  EXPECT_EQ(replayed().size(), 2u);
}

}  // namespace
}  // namespace zarvo::engine
