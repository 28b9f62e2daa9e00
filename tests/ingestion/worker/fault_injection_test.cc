// The real worker loop and queue store in a child process on a scratch
// library, SIGKILLed at points of a job and restarted: every job ends exactly
// once, nothing stays leased, running or half imported, no video is ready
// without all its rows, and a job that kills its worker every time fails
// after its attempts instead of blocking the queue.
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "queue/ingestion_queue_store.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using platform::process::Command;

constexpr const char* kTestTables =
    "CREATE TABLE test_imports (video_id TEXT PRIMARY KEY, part INTEGER);"
    "CREATE TABLE test_imports_second (video_id TEXT PRIMARY KEY, part INTEGER);"
    "CREATE TABLE test_deaths (video_id TEXT);"
    "CREATE TABLE test_vectors (video_id TEXT, n INTEGER);"
    "CREATE TABLE test_transitions (job_id TEXT, old_state TEXT, new_state TEXT);"
    "CREATE TRIGGER test_log_transition AFTER UPDATE OF state ON ingestion_jobs BEGIN "
    "INSERT INTO test_transitions VALUES (OLD.id, OLD.state, NEW.state); END;";

class FaultInjectionTest : public testing::WorkerFixture {
 protected:
  FaultInjectionTest() {
    auto made = services_.pool.execute_script(kTestTables);
    EXPECT_TRUE(made) << made.error().message();
  }

  void submit(const std::string& video, std::int64_t max_attempts) {
    write_file(dir_ / (video + ".mov"));
    add_video(video, dir_ / (video + ".mov"));
    queue::IngestionQueueStore store(db_);
    const std::string path = (dir_ / (video + ".mov")).string();
    auto done =
        store.enqueue_or_merge(video, path, queue::testing::spec_json(path), 100, max_attempts);
    ASSERT_TRUE(done) << done.error().message();
  }

  // `wrapper`: a command line that ends by running its last arguments.
  Command worker_process(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
    Command command(wrapper.empty() ? std::string(ZARVO_WORKER_TEST_PROCESS) : wrapper.front());
    if (!wrapper.empty()) {
      command.args(std::vector<std::string>(wrapper.begin() + 1, wrapper.end()));
      command.arg(ZARVO_WORKER_TEST_PROCESS);
    }
    command.args({"--db", (dir_ / "library.db").string()});
    command.args(args);
    return command;
  }

  // Runs one worker process to its end; its exit code (none when killed or hung).
  std::optional<int> run_worker(const std::vector<std::string>& args) {
    auto child = worker_process(args).spawn();
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return std::nullopt;
    auto status = child->wait_for(std::chrono::seconds(150));
    EXPECT_TRUE(status && *status) << "worker process hung";
    if (!status || !*status) {
      (void)child->kill();
      return std::nullopt;
    }
    return (*status)->code();
  }

  // Waits (generously) until the query counts `expected`.
  bool wait_for_count(const std::string& sql, std::int64_t expected) {
    for (int i = 0; i < 3000; ++i) {
      if (services_.pool.fetch_scalar<std::int64_t>(sql).value_or(-1) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs worker processes one after another until one leaves on its own.
  // Returns how many were killed.
  int run_until_drained(const std::string& kill_video, const std::string& point, bool every_time,
                        const std::string& direct_video = "", const std::string& lease_secs = "3") {
    int kills = 0;
    for (int round = 0; round < 12; ++round) {
      Command command = worker_process({"--kill-video", kill_video, "--kill-point", point,
                                        "--kill-every-time", every_time ? "1" : "0", "--direct-video",
                                        round == 0 ? direct_video : "", "--lease", lease_secs});
      auto child = command.spawn();
      EXPECT_TRUE(child) << child.error().message();
      if (!child) return kills;
      auto status = child->wait_for(std::chrono::seconds(150));
      EXPECT_TRUE(status && *status) << "worker process hung";
      if (!status || !*status) {
        (void)child->kill();
        return kills;
      }
      if ((*status)->signal() == SIGKILL) {
        ++kills;
        continue;
      }
      EXPECT_EQ((*status)->code(), std::optional<int>(0)) << (*status)->to_string();
      return kills;
    }
    ADD_FAILURE() << "queue never drained";
    return kills;
  }

  void expect_clean_end() {
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ingestion_jobs WHERE state IN "
                                   "('queued', 'leased', 'running', 'paused') OR lease_owner "
                                   "IS NOT NULL"),
              0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM videos WHERE status IN ('importing', "
                                   "'makingsearchable')"),
              0);
    // Every final state was reached once and never left.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM (SELECT job_id FROM test_transitions "
                                   "WHERE new_state IN ('succeeded', 'failed') GROUP BY job_id "
                                   "HAVING COUNT(*) > 1)"),
              0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM test_transitions WHERE old_state IN "
                                   "('succeeded', 'failed', 'canceled')"),
              0);
    // No half import: each video has both parts or neither.
    EXPECT_EQ(
        scalar<std::int64_t>("SELECT COUNT(*) FROM test_imports i LEFT JOIN "
                             "test_imports_second s USING (video_id) WHERE s.video_id IS NULL"),
        0);
    // No video is ready without all its rows: both import parts, all twelve
    // vectors and its refinement.
    EXPECT_EQ(scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM videos v WHERE v.status = 'ready' AND ("
                  "NOT EXISTS (SELECT 1 FROM test_imports_second s WHERE s.video_id = v.id) OR "
                  "(SELECT COUNT(*) FROM test_vectors t WHERE t.video_id = v.id) != 12 OR "
                  "NOT EXISTS (SELECT 1 FROM processing_steps p WHERE p.video_id = v.id AND "
                  "p.phase = 'visual-search-refinement' AND p.message = 'Completed'))"),
              0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM videos WHERE status = 'imported'"), 0);
  }
};

TEST_F(FaultInjectionTest, KilledAtEachPointEveryJobEndsOnce) {
  for (const char* point : {"claimed", "running", "start", "mid", "import", "commit"}) {
    SCOPED_TRACE(point);
    const std::string victim = std::string("victim-") + point;
    submit(victim, 5);
    submit(std::string("bystander-") + point, 5);
    EXPECT_GE(run_until_drained(victim, point, false), 1);
    expect_clean_end();
    // Two claims at least: the one its worker died in, and the one that ran it
    // (a heartbeat starved on a loaded machine may cost one more).
    EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE video_id = '" + victim +
                                  "'"),
              "succeeded");
    EXPECT_GE(scalar<std::int64_t>("SELECT attempts FROM ingestion_jobs WHERE video_id = '" +
                                   victim + "'"),
              2);
    EXPECT_EQ(video_status(victim), "ready");
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ingestion_jobs WHERE state = 'succeeded'"),
            12);
}

// A run outside the queue (as the bench flow runs one) killed while it
// finalizes leaves its video 'imported'; the restarted worker's status repair
// promotes it only when its finalizing is recorded, and runs it again when
// it is not.
TEST_F(FaultInjectionTest, AVideoKilledWhileFinalizingIsRunAgainNotPromoted) {
  struct Case {
    const char* point;
    bool run_again;
  };
  for (const Case& c : {Case{"vectors", true}, Case{"refinement", true}, Case{"promote", false}}) {
    SCOPED_TRACE(c.point);
    const std::string victim = std::string("direct-") + c.point;
    write_file(dir_ / (victim + ".mov"));
    add_video(victim, dir_ / (victim + ".mov"));
    EXPECT_EQ(run_until_drained(victim, c.point, false, victim), 1);
    expect_clean_end();
    EXPECT_EQ(video_status(victim), "ready");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM ingestion_jobs WHERE video_id = '" +
                                   victim + "' AND state = 'succeeded'"),
              c.run_again ? 1 : 0);
  }
}

TEST_F(FaultInjectionTest, AJobThatKillsItsWorkerEveryTimeFailsAndTheNextRuns) {
  submit("crash", 3);
  submit("behind", 5);
  EXPECT_EQ(run_until_drained("crash", "mid", true), 3);
  expect_clean_end();
  EXPECT_EQ(scalar<std::string>("SELECT state || '|' || attempts || '|' || last_error FROM "
                                "ingestion_jobs WHERE video_id = 'crash'"),
            "failed|3|queue_lease_expired: worker stopped during the job");
  EXPECT_EQ(video_status("crash"), "failed");
  EXPECT_THAT(scalar<std::string>("SELECT COALESCE(status_message, '') FROM videos WHERE id = 'crash'"),
              ::testing::HasSubstr("queue_lease_expired"));
  EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE video_id = 'behind'"),
            "succeeded");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events WHERE video_id = "
                                 "'crash' AND event_type LIKE 'queue.failure.%'"),
            1);
}

// A worker killed in the middle of a job leaves it 'running' under a lease
// that would hold it for ten minutes; the next start knows that worker's
// process is gone and runs the job at once.
TEST_F(FaultInjectionTest, AJobOfAKilledWorkerIsTakenBackByTheNextStartAtOnce) {
  submit("rerun", 5);
  EXPECT_EQ(run_until_drained("rerun", "mid", false, "", "600"), 1);
  expect_clean_end();
  EXPECT_EQ(video_status("rerun"), "ready");
  EXPECT_EQ(scalar<std::string>("SELECT state || '|' || attempts FROM ingestion_jobs WHERE video_id = 'rerun'"),
            "succeeded|2");
}

// A run outside the queue killed while it finalizes: a later start that
// makes only one pass before it ends (as the bench, which exits after its own
// video) still runs that import again in its first pass.
TEST_F(FaultInjectionTest, AnImportOfAKilledRunIsRunInTheNextStartsFirstPass) {
  write_file(dir_ / "cut-short.mov");
  add_video("cut-short", dir_ / "cut-short.mov");
  EXPECT_EQ(run_worker({"--direct-video", "cut-short", "--kill-video", "cut-short", "--kill-point", "vectors"}),
            std::nullopt);
  ASSERT_EQ(video_status("cut-short"), "imported");
  EXPECT_EQ(run_worker({"--passes", "1"}), std::optional<int>(0));
  EXPECT_EQ(video_status("cut-short"), "ready");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM test_vectors WHERE video_id = 'cut-short'"), 12);
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(state) FROM ingestion_jobs WHERE video_id = 'cut-short'"),
            "succeeded");
}

// A run killed while it finalizes (one outside the queue, as the bench's,
// or a queue job), then a start that ends once its own video is done (as
// the bench's does), where the rerun of the killed run lasts longer than its
// own video: that start finishes the rerun before it stops, instead of
// handing it back unfinished on every start.
TEST_F(FaultInjectionTest, ARunKilledWhileFinalizingIsFinishedByAStartThatEndsAfterItsOwnVideo) {
  for (const bool queued : {false, true}) {
    const std::string victim = queued ? "queued-cut-short" : "cut-short";
    const std::string own = "own-after-" + victim;
    SCOPED_TRACE(victim);
    write_file(dir_ / (own + ".mov"));
    add_video(own, dir_ / (own + ".mov"));
    if (queued) {
      submit(victim, 5);
      EXPECT_EQ(run_worker({"--kill-video", victim, "--kill-point", "vectors", "--lease", "600"}), std::nullopt);
    } else {
      write_file(dir_ / (victim + ".mov"));
      add_video(victim, dir_ / (victim + ".mov"));
      EXPECT_EQ(run_worker({"--direct-video", victim, "--kill-video", victim, "--kill-point", "vectors"}),
                std::nullopt);
    }
    ASSERT_EQ(video_status(victim), "imported");
    const std::string vectors = "SELECT COUNT(*) FROM test_vectors WHERE video_id = '" + victim + "'";
    ASSERT_EQ(scalar<std::int64_t>(vectors), 4);

    const auto go = dir_ / ("go-" + victim);
    auto start = worker_process({"--own-video", own, "--stall-video", victim, "--stall-point", "start",
                                 "--stall-until", go.string()})
                     .spawn();
    ASSERT_TRUE(start) << start.error().message();
    // Its own video done and its runner record gone: the start is past its
    // own work while the rerun still waits.
    ASSERT_TRUE(wait_for_count("SELECT COUNT(*) FROM videos WHERE id = '" + own +
                                   "' AND status = 'ready' AND NOT EXISTS (SELECT 1 FROM video_run_owners WHERE "
                                   "video_id = '" + own + "')",
                               1));
    write_file(go);
    auto status = start->wait_for(std::chrono::seconds(150));
    ASSERT_TRUE(status && *status) << "the start hung";
    EXPECT_EQ((*status)->code(), std::optional<int>(0)) << (*status)->to_string();
    EXPECT_EQ(video_status(victim), "ready");
    EXPECT_EQ(scalar<std::int64_t>(vectors), 12);
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(state) FROM ingestion_jobs WHERE video_id = '" + victim + "'"),
              "succeeded");
    expect_clean_end();
  }
}

// A second process starting while the first finalizes a run outside the
// queue leaves that video to it: no job, no second ingest beside it, and the
// first run ends with all its vectors and the video ready. The same when the
// first runs in a pid namespace of its own (a container, a sandbox), where
// its pid names another process or none here.
TEST_F(FaultInjectionTest, AStartLeavesAnImportThatALiveProcessIsFinalizing) {
  const std::vector<std::string> own_namespace = {"/usr/bin/unshare", "-p", "-f", "--kill-child", "--mount-proc"};
  for (const auto& wrapper : {std::vector<std::string>{}, own_namespace}) {
    const std::string video = wrapper.empty() ? "live" : "contained";
    SCOPED_TRACE(video);
    if (!wrapper.empty()) {
      Command probe(wrapper.front());
      probe.args(std::vector<std::string>(wrapper.begin() + 1, wrapper.end())).arg("/bin/true");
      auto ran = probe.run();
      if (!ran || ran->status.code() != std::optional<int>(0)) {
        GTEST_SKIP() << "this machine cannot run unshare -p (needs root or user namespaces): a run in another pid "
                        "namespace is NOT tested here";
      }
    }
    write_file(dir_ / (video + ".mov"));
    add_video(video, dir_ / (video + ".mov"));
    const auto go = dir_ / ("go-" + video);
    auto first =
        worker_process({"--direct-video", video, "--stall-point", "vectors", "--stall-until", go.string()}, wrapper)
            .spawn();
    ASSERT_TRUE(first) << first.error().message();
    const std::string vectors = "SELECT COUNT(*) FROM test_vectors WHERE video_id = '" + video + "'";
    const std::string jobs = "SELECT COUNT(*) FROM ingestion_jobs WHERE video_id = '" + video + "'";
    ASSERT_TRUE(wait_for_count(vectors, 4));
    ASSERT_EQ(video_status(video), "imported");

    EXPECT_EQ(run_worker({"--passes", "3"}), std::optional<int>(0));
    EXPECT_EQ(scalar<std::int64_t>(jobs), 0);
    EXPECT_EQ(scalar<std::int64_t>(vectors), 4);
    EXPECT_EQ(video_status(video), "imported");

    write_file(go);
    auto status = first->wait_for(std::chrono::seconds(150));
    ASSERT_TRUE(status && *status) << "first process hung";
    EXPECT_EQ((*status)->code(), std::optional<int>(0)) << (*status)->to_string();
    EXPECT_EQ(video_status(video), "ready");
    EXPECT_EQ(scalar<std::int64_t>(vectors), 12);
    EXPECT_EQ(scalar<std::int64_t>(jobs), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM video_run_owners"), 0);
  }
}

}  // namespace
}  // namespace zarvo::ingestion::worker
