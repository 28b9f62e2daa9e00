// Several worker processes on one library database: workers killed with
// SIGKILL while they hold leases lose no job and complete none twice, and
// concurrent claimers never hold the same job at once.
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "queue/ingestion_queue_store.h"
#include "queue_test_support.h"

namespace zarvo::queue {
namespace {

using platform::process::Child;
using platform::process::Command;
using testing::open_library;
using testing::ScratchDir;
using testing::spec_json;

// Every state change of a queue row, written by the database itself so a
// killed worker cannot hide one.
constexpr const char* kTransitionLog =
    "CREATE TABLE test_transitions (job_id TEXT, old_state TEXT, new_state TEXT, "
    "old_owner TEXT, new_owner TEXT);"
    "CREATE TRIGGER test_log_transition AFTER UPDATE OF state ON ingestion_jobs BEGIN "
    "INSERT INTO test_transitions VALUES (OLD.id, OLD.state, NEW.state, OLD.lease_owner, "
    "NEW.lease_owner); END;";

// Settings handed to workers as command line flags. The two percentages stay at 0 unless a test
// asks for crashes or retries, and exclusive adds the holders directory.
struct WorkerSettings {
  std::int64_t lease_secs = 1;
  int crash_percent = 0;
  int retry_percent = 0;
  bool exclusive = false;
};

// Starts workers, replaces the ones that die, and kills some at random,
// until every job is final (or the time limit passes).
class WorkerFleet {
 public:
  // Keeps a reference to dir, so the scratch directory must outlive the fleet. The holders
  // directory is made here, before a worker can be told to use it. The seed fixes the random
  // choices, but process timing still varies from run to run.
  WorkerFleet(const ScratchDir& dir, std::filesystem::path db, WorkerSettings settings,
              unsigned seed)
      : dir_(dir), db_(std::move(db)), settings_(settings), rng_(seed) {
    std::filesystem::create_directories(dir_ / "holders");
  }

  void start(int count) {
    for (int i = 0; i < count; ++i) workers_.push_back(spawn());
  }

  // Waits until every worker has left on its own (exit code 0). Workers that
  // are killed are replaced at once; `kill_every` > 0 kills a random worker
  // about that often.
  bool run_until_drained(std::chrono::milliseconds limit,
                         std::optional<std::chrono::milliseconds> kill_every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With no kill interval this holds the limit merely as a filler, since the kill step checks
    // kill_every first.
    auto next_kill = std::chrono::steady_clock::now() + kill_every.value_or(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all_done = true;
      for (auto& slot : workers_) {
        if (!slot) continue;
        auto status = slot->try_wait();
        // An error from try_wait is treated like a worker that is still running, so it can end in
        // the time limit but not in a false success.
        if (!status || !*status) {
          all_done = false;
          continue;
        }
        // A clean exit empties the slot for good. The fleet shrinks as the queue drains, and
        // all_done survives a pass only when no slot holds a live or replaced worker.
        if ((*status)->success()) {
          slot.reset();
          continue;
        }
        // An exit code here means the worker ended by itself with a failure. Death by a signal has
        // no code and is expected, so it is replaced without being recorded.
        if ((*status)->code()) bad_exits_.push_back((*status)->to_string());
        slot = spawn();
        all_done = false;
      }
      if (all_done) return true;
      if (kill_every && std::chrono::steady_clock::now() >= next_kill) {
        // The pick may hit an empty slot, in which case nobody is killed this round and the next
        // one is still a full interval away.
        auto& victim = workers_[rng_() % workers_.size()];
        if (victim) {
          (void)victim->kill();
          ++parent_kills_;
        }
        next_kill = std::chrono::steady_clock::now() + *kill_every;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Out of time: the remaining workers are killed so that they do not keep working on the
    // library after the test has failed.
    for (auto& slot : workers_) {
      if (slot) (void)slot->kill();
    }
    return false;
  }

  // Every line of every worker's log.
  std::vector<std::string> log_lines() const {
    // Walks the logs by spawn number, so those of dead and replaced workers are read too. A log
    // that was not created opens as a failed stream and adds no lines.
    std::vector<std::string> lines;
    for (int i = 0; i < spawned_; ++i) {
      std::ifstream in(dir_ / fmt::format("worker-{}.log", i));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  int spawned() const { return spawned_; }
  int parent_kills() const { return parent_kills_; }
  const std::vector<std::string>& bad_exits() const { return bad_exits_; }

 private:
  // Every start takes a new number for both owner name and log file. A replacement therefore
  // cannot pass for the dead worker and use its lease. A failed start records a test failure and
  // leaves the slot empty.
  std::optional<Child> spawn() {
    const int n = spawned_++;
    Command command(ZARVO_QUEUE_TEST_WORKER);
    command.args({"--db", db_.string(), "--owner", fmt::format("worker-{}", n), "--log",
                  (dir_ / fmt::format("worker-{}.log", n)).string(), "--lease",
                  std::to_string(settings_.lease_secs), "--seed", std::to_string(rng_()),
                  "--crash-percent", std::to_string(settings_.crash_percent),
                  "--retry-percent", std::to_string(settings_.retry_percent)});
    if (settings_.exclusive) command.args({"--holders", (dir_ / "holders").string()});
    auto child = command.spawn();
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  const ScratchDir& dir_;
  std::filesystem::path db_;
  WorkerSettings settings_;
  std::mt19937 rng_;
  std::vector<std::optional<Child>> workers_;
  int spawned_ = 0;
  int parent_kills_ = 0;
  std::vector<std::string> bad_exits_;
};

class QueueProcessesTest : public ::testing::Test {
 protected:
  // The log table and trigger go in after the library is opened, as the trigger needs
  // ingestion_jobs, and before jobs are submitted, so no state change escapes it.
  QueueProcessesTest() : db_(open_library(dir_ / "library.db")), store_(db_) {
    auto made = db_.read_pool().execute_script(kTransitionLog);
    EXPECT_TRUE(made) << made.error().message();
  }

  void submit_jobs(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string path = fmt::format("/media/clip-{}.mov", i);
      // The video ids differ, so nothing merges and each call must insert. The limit of 1000
      // attempts keeps repeated kills and retries from using up a job's attempts and failing it.
      auto outcome = store_.enqueue_or_merge(fmt::format("video-{}", i), path, spec_json(path),
                                             100, 1000);
      ASSERT_TRUE(outcome) << outcome.error().message();
      ASSERT_EQ(*outcome, records::QueueSubmitOutcome::kInserted);
    }
  }

  // Expects a text key and a count in the first two columns. A failed query returns an empty map,
  // and looking up a missing key then gives 0; the failure recorded above still fails the test
  // where 0 is the expected value.
  std::map<std::string, std::int64_t> count_by(const std::string& sql) {
    auto rows = db_.read_pool().fetch_all(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    std::map<std::string, std::int64_t> counts;
    for (const auto& row : rows.value_or(std::vector<db::sqlite::Row>{})) {
      counts[row.get<std::string>(std::size_t{0}).value_or("?")] =
          row.get<std::int64_t>(std::size_t{1}).value_or(-1);
    }
    return counts;
  }

  // Each submitted job is one row that ended succeeded, reached that state
  // exactly once, from a lease, and never left a final state.
  void expect_each_job_completed_once(int jobs) {
    // Comparing the whole map also catches a row left in some other state, not just a wrong number
    // of succeeded ones.
    EXPECT_EQ(count_by("SELECT state, COUNT(*) FROM ingestion_jobs GROUP BY state"),
              (std::map<std::string, std::int64_t>{{"succeeded", jobs}}));
    EXPECT_EQ(count_by("SELECT 'videos', COUNT(DISTINCT video_id) FROM ingestion_jobs")["videos"],
              jobs);
    // Counts logged writes of 'succeeded', not final rows. The trigger fires whenever state is
    // written, even with the same value, so a second completion of a finished job would make its
    // count 2.
    auto completions = count_by(
        "SELECT job_id, COUNT(*) FROM test_transitions WHERE new_state = 'succeeded' "
        "GROUP BY job_id");
    EXPECT_EQ(completions.size(), static_cast<std::size_t>(jobs));
    for (const auto& [job, n] : completions) EXPECT_EQ(n, 1) << job;
    EXPECT_EQ(count_by("SELECT 'bad', COUNT(*) FROM test_transitions WHERE old_state IN "
                       "('succeeded', 'failed', 'canceled') OR (new_state = 'succeeded' AND "
                       "(old_state NOT IN ('leased', 'running') OR old_owner IS NULL))")["bad"],
              0);
    // A finished job must have given up its owner and expiry.
    EXPECT_EQ(count_by("SELECT 'leftover', COUNT(*) FROM ingestion_jobs WHERE lease_owner IS NOT "
                       "NULL OR lease_expires_ts IS NOT NULL")["leftover"],
              0);
  }

  // The directory is declared first, so it is destroyed last, after the store and the database
  // that uses files in it.
  ScratchDir dir_;
  db::DbState db_;
  IngestionQueueStore store_;
};

TEST_F(QueueProcessesTest, WorkersKilledMidLeaseLoseNoJobAndCompleteNoneTwice) {
  constexpr int kJobs = 300;
  submit_jobs(kJobs);
  // One-second leases let the jobs of killed workers come back quickly enough to finish within the
  // 40 seconds.
  WorkerFleet fleet(dir_, dir_ / "library.db",
                    WorkerSettings{.lease_secs = 1, .crash_percent = 3, .retry_percent = 3},
                    20261217);
  fleet.start(5);
  ASSERT_TRUE(fleet.run_until_drained(std::chrono::seconds(40), std::chrono::milliseconds(400)))
      << "workers did not drain the queue";
  // front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(fleet.bad_exits().empty()) << fleet.bad_exits().front();

  int self_kills = 0;
  std::set<std::string> claimed;
  for (const auto& line : fleet.log_lines()) {
    // rfind with position 0 tests for a prefix: it matches at the start of the line or not at all.
    EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
    if (line == "die") ++self_kills;
    // Skips the six characters of "claim ". A set is used because a job may rightly be claimed
    // again after its holder died.
    if (line.rfind("claim ", 0) == 0) claimed.insert(line.substr(6));
  }
  // Guards the test itself: with fewer deaths, a pass would say little about recovery.
  EXPECT_GE(self_kills + fleet.parent_kills(), 10) << "too few workers were killed to test";
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kJobs));
  expect_each_job_completed_once(kJobs);
  // Jobs whose holder died were claimed again after recovery.
  EXPECT_GT(count_by("SELECT 'reclaimed', COUNT(*) FROM ingestion_jobs WHERE attempts > 1")
                ["reclaimed"],
            0);
}

TEST_F(QueueProcessesTest, ConcurrentClaimersNeverHoldTheSameJob) {
  constexpr int kJobs = 200;
  submit_jobs(kJobs);
  // A 600 second lease outlasts the 30 second limit, and no worker is killed or told to crash or
  // retry. A second claim of a job thus cannot be a recovery and must be an error.
  WorkerFleet fleet(dir_, dir_ / "library.db",
                    WorkerSettings{.lease_secs = 600, .exclusive = true}, 7);
  fleet.start(6);
  ASSERT_TRUE(fleet.run_until_drained(std::chrono::seconds(30), std::nullopt));
  EXPECT_TRUE(fleet.bad_exits().empty()) << fleet.bad_exits().front();

  std::map<std::string, int> claims;
  std::set<int> busy_workers;
  const auto lines = fleet.log_lines();
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("overlap", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
    if (line.rfind("claim ", 0) == 0) ++claims[line.substr(6)];
  }
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [job, n] : claims) EXPECT_EQ(n, 1) << job;
  for (int i = 0; i < fleet.spawned(); ++i) {
    std::ifstream in(dir_ / fmt::format("worker-{}.log", i));
    // End of file at once means the log is empty or absent, so that worker did not take part.
    if (in.peek() != std::ifstream::traits_type::eof()) busy_workers.insert(i);
  }
  EXPECT_GE(busy_workers.size(), 2u) << "the claims never competed";
  expect_each_job_completed_once(kJobs);
  EXPECT_EQ(count_by("SELECT 'once', COUNT(*) FROM ingestion_jobs WHERE attempts = 1")["once"],
            kJobs);
}

}  // namespace
}  // namespace zarvo::queue
