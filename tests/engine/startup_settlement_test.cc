#include "engine/startup_settlement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../queue/queue_test_support.h"
#include "base/log.h"
#include "ingestion/steps/proxy_task.h"
#include "platform/process/command.h"
#include "queue/run_owners.h"
#include "support/files.h"
#include "vector/embedding_writes.h"
#include "vector/store/store.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

vector::VectorData row(double start_time, std::vector<float> values) {
  vector::VectorData data;
  data.text = "t";
  data.start_time = start_time;
  data.vector = std::move(values);
  return data;
}

// A library as a killed run leaves it, beside the runs that are not
// abandoned: one queued in the queue and one that finished.
class SettlementTest : public ::testing::Test {
 protected:
  SettlementTest() : db_(queue::testing::open_library(dir_ / "library.db")) {
    folders_.lancedb_dir = dir_ / "lancedb";
    folders_.app_data_dir = dir_ / "data";
    add_video("killed", "pending");
    add_video("killed-late", "processing");
    add_video("queued", "pending");
    add_video("done", "ready");
    EXPECT_TRUE(db_.read_pool().execute(
        "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, max_attempts, "
        "run_after_ts, created_at, updated_at) VALUES ('j1', 'queued', '/q', '{}', 'queued', 0, 5, 0, 0, 0)"));
    for (const char* id : {"killed", "queued", "done"}) {
      EXPECT_TRUE(vector::save_embeddings_to_table(folders_.lancedb_dir, id, "siglip_embeddings",
                                                   {row(1.0, {1, 0, 0, 0}), row(2.0, {0, 1, 0, 0})},
                                                   fmt::format("video_id = '{}'", id)));
    }
    for (const char* id : {"killed", "done", "not-in-this-library"}) write_partial(id);
  }

  void add_video(const std::string& id, const std::string& status) {
    EXPECT_TRUE(db_.read_pool().execute(
        "INSERT INTO videos (id, file_path, file_name, status) VALUES (?, ?, 'clip.mp4', ?)", id, "/v/" + id,
        status));
  }
  fs::path partial(const std::string& id) {
    return fs::path(ingestion::steps::proxy_output_path(folders_.app_data_dir, id).string() + ".partial");
  }
  void write_partial(const std::string& id) {
    fs::create_directories(partial(id).parent_path());
    std::ofstream(partial(id)) << "half a proxy";
  }
  std::string status(const std::string& id) {
    return db_.read_pool().fetch_scalar<std::string>("SELECT status FROM videos WHERE id = ?", id).value_or("?");
  }
  std::uint64_t vector_rows(const std::string& id) {
    auto store = vector::store::Store::open(folders_.lancedb_dir);
    EXPECT_TRUE(store);
    auto table = (*store)->open_table("siglip_embeddings");
    EXPECT_TRUE(table);
    return table->count_rows(fmt::format("video_id = '{}'", id)).value_or(999);
  }

  // Starts a run of `video` in another process, wrapped in `wrapper` (a
  // command line that ends by running its last arguments), that records
  // itself as the video's runner and then stalls.
  std::optional<platform::process::Child> start_runner(const std::string& video,
                                                       const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    for (const std::string& a : {std::string(ZARVO_WORKER_TEST_PROCESS), std::string("--db"),
                                 (dir_ / "library.db").string(), std::string("--direct-video"), video,
                                 std::string("--stall-point"), std::string("start"), std::string("--stall-until"),
                                 (dir_ / "go").string()}) {
      argv.push_back(a);
    }
    platform::process::Command command(argv.front());
    command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    auto runner = command.spawn();
    EXPECT_TRUE(runner) << runner.error().message();
    if (!runner) return std::nullopt;
    for (int i = 0; i < 3000; ++i) {
      if (db_.read_pool()
              .fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_run_owners WHERE video_id = ?", video)
              .value_or(0) == 1) {
        return std::move(*runner);
      }
      if (auto ended = runner->try_wait(); ended && *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the runner of " << video << " never recorded itself";
    (void)runner->kill();
    (void)runner->wait();
    return std::nullopt;
  }
  std::string owner_of(const std::string& video) {
    return db_.read_pool()
        .fetch_scalar<std::string>("SELECT process FROM video_run_owners WHERE video_id = ?", video)
        .value_or("");
  }

  testing::TempDir dir_{"zarvo-settlement-test"};
  db::DbState db_;
  AbandonedRunFolders folders_;
};

TEST_F(SettlementTest, SettlesOnlyWhatNoJobHolds) {
  auto report = settle_abandoned_runs(db_, folders_, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->failed_videos, (std::vector<std::string>{"killed", "killed-late"}));
  EXPECT_EQ(report->vector_rows_removed, 2u);
  EXPECT_EQ(report->partial_proxies_removed, 2u);

  EXPECT_EQ(status("killed"), "failed");
  EXPECT_EQ(status("killed-late"), "failed");
  EXPECT_EQ(status("queued"), "pending");
  EXPECT_EQ(status("done"), "ready");
  EXPECT_EQ(vector_rows("killed"), 0u);
  EXPECT_EQ(vector_rows("queued"), 2u);
  EXPECT_EQ(vector_rows("done"), 2u);
  EXPECT_FALSE(fs::exists(partial("killed")));
  EXPECT_FALSE(fs::exists(partial("done")));
  // Another library's proxy may be being written by a live process.
  EXPECT_TRUE(fs::exists(partial("not-in-this-library")));

  auto again = settle_abandoned_runs(db_, folders_, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->failed_videos.empty());
}

TEST_F(SettlementTest, AHoldIsAloneOnlyWithoutAnotherLiveHolder) {
  const fs::path db_path = dir_ / "library.db";
  {
    auto first = LibraryHold::acquire(db_path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->alone());
    // Held exclusively while it settles: a process starting then waits for
    // the shared hold, and is not alone.
    auto during = std::async(std::launch::async, [&] { return LibraryHold::acquire(db_path); });
    ASSERT_TRUE(first->share());
    auto waited = during.get();
    ASSERT_TRUE(waited);
    EXPECT_FALSE(waited->alone());
    auto second = LibraryHold::acquire(db_path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->alone());
    // Each sees the others for as long as they hold the library.
    EXPECT_TRUE(first->others_hold());
    EXPECT_TRUE(second->others_hold());
    waited = std::unexpected(Error("let go"));
    second = std::unexpected(Error("let go"));
    EXPECT_FALSE(first->others_hold());
  }
  // A holder that dies, however it dies, holds nothing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = LibraryHold::acquire(db_path);
    if (!held) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wstatus));
  auto after = LibraryHold::acquire(db_path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->alone());
}

// Another process runs "running" (it recorded itself as its runner) while
// this start finds the library held by nobody: the hold file was deleted, or
// its lock does not reach across machines. The run's video, rows and partial
// proxy stay, and a line says why; once that process is killed, they are
// settled by a start that has the library to itself, as are those of a run
// whose owner died long ago. While another process holds the library
// nothing is settled, not even a run whose owner is known dead.
TEST_F(SettlementTest, ALiveRunnersVideoIsLeftAloneWhateverTheHoldSays) {
  add_video("running", "processing");
  add_video("unowned", "pending");
  add_video("long-dead", "pending");
  write_partial("running");
  write_partial("long-dead");
  ASSERT_TRUE(vector::save_embeddings_to_table(folders_.lancedb_dir, "running", "siglip_embeddings",
                                               {row(1.0, {1, 0, 0, 0})}, "video_id = 'running'"));
  ASSERT_TRUE(db_.read_pool().execute("INSERT INTO video_run_owners (video_id, process) VALUES ('long-dead', ?)",
                                      queue::testing::ended_process().text()));

  auto runner = start_runner("running");
  ASSERT_TRUE(runner);

  auto hold = LibraryHold::acquire(dir_ / "library.db");
  ASSERT_TRUE(hold) << hold.error().message();
  ASSERT_TRUE(hold->alone());
  base::ScopedLogCapture logs(spdlog::level::info);
  auto alone = settle_abandoned_runs(db_, folders_, hold->alone());
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(alone->failed_videos, (std::vector<std::string>{"killed", "killed-late", "long-dead", "unowned"}));
  EXPECT_EQ(status("running"), "processing");
  EXPECT_TRUE(fs::exists(partial("running")));
  EXPECT_FALSE(fs::exists(partial("long-dead")));
  EXPECT_EQ(vector_rows("running"), 1u);
  const auto said = logs.sink().messages_for("zarvo::engine::startup_settlement");
  const auto line = std::find_if(said.begin(), said.end(),
                                 [](const std::string& m) { return m.find("video running") != std::string::npos; });
  ASSERT_NE(line, said.end()) << "no line says why the run was left alone";
  EXPECT_NE(line->find(fmt::format("process {} on host", runner->pid())), std::string::npos) << *line;
  EXPECT_NE(line->find("end that process"), std::string::npos) << *line;
  EXPECT_EQ(line->find('\n'), std::string::npos) << *line;

  add_video("dead-beside-a-holder", "pending");
  ASSERT_TRUE(db_.read_pool().execute(
      "INSERT INTO video_run_owners (video_id, process) VALUES ('dead-beside-a-holder', ?)",
      queue::testing::ended_process().text()));
  ASSERT_TRUE(runner->kill());
  (void)runner->wait();
  auto shared = settle_abandoned_runs(db_, folders_, false);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(shared->failed_videos.empty());
  EXPECT_EQ(shared->partial_proxies_removed, 0u);
  EXPECT_EQ(status("running"), "processing");
  EXPECT_EQ(status("dead-beside-a-holder"), "pending");
  EXPECT_TRUE(fs::exists(partial("running")));

  add_video("unowned-later", "pending");
  auto settled = settle_abandoned_runs(db_, folders_, true);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->failed_videos, (std::vector<std::string>{"dead-beside-a-holder", "running", "unowned-later"}));
  EXPECT_EQ(status("running"), "failed");
  EXPECT_EQ(db_.read_pool()
                .fetch_scalar<std::string>("SELECT status_message FROM videos WHERE id = 'running'")
                .value_or("")
                .rfind("Interrupted: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(partial("running")));
  EXPECT_EQ(vector_rows("running"), 0u);
  EXPECT_EQ(db_.read_pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_run_owners").value_or(-1), 0);
}

// Real processes under unshare(1): a run in another pid namespace is live
// whatever its pid means here; a run killed under a host name that has
// changed since is settled at once, its partial proxy removed.
class SettlementNamespaceTest : public SettlementTest {
 protected:
  static constexpr const char* kUnshare = "/usr/bin/unshare";

  // Skips, saying why, when this machine cannot make the namespaces (no
  // unshare, no root, or a container that forbids them): then these runs
  // are NOT tested, though the decision itself is (run_owners_test).
  void SetUp() override {
    if (::access(kUnshare, X_OK) != 0) GTEST_SKIP() << "needs " << kUnshare << " (util-linux)";
    for (const std::vector<std::string>& probe :
         {std::vector<std::string>{"-p", "-f", "--kill-child", "--mount-proc", "/bin/true"},
          std::vector<std::string>{"-u", "/bin/sh", "-c", "hostname zarvo-probe"}}) {
      platform::process::Command command(kUnshare);
      command.args(probe);
      auto ran = command.run();
      if (!ran || ran->status.code() != std::optional<int>(0)) {
        GTEST_SKIP() << "this machine cannot run unshare " << probe.front()
                     << " (needs root or user namespaces): runs in another namespace are NOT tested here";
      }
    }
  }
};

TEST_F(SettlementNamespaceTest, ARunInAnotherPidNamespaceIsLeftAlone) {
  add_video("contained", "processing");
  write_partial("contained");
  ASSERT_TRUE(vector::save_embeddings_to_table(folders_.lancedb_dir, "contained", "siglip_embeddings",
                                               {row(1.0, {1, 0, 0, 0})}, "video_id = 'contained'"));
  // The run is pid 1 of its namespace; here that number is another process.
  auto runner = start_runner("contained", {"/usr/bin/unshare", "-p", "-f", "--kill-child", "--mount-proc"});
  ASSERT_TRUE(runner);
  auto owner = queue::ProcessIdentity::parse(owner_of("contained"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, 1);
  EXPECT_NE(owner->pid_namespace, queue::this_process().pid_namespace);

  base::ScopedLogCapture logs(spdlog::level::info);
  auto report = settle_abandoned_runs(db_, folders_, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->failed_videos, (std::vector<std::string>{"killed", "killed-late"}));
  const auto said = logs.sink().messages_for("zarvo::engine::startup_settlement");
  const auto line = std::find_if(said.begin(), said.end(),
                                 [](const std::string& m) { return m.find("video contained") != std::string::npos; });
  ASSERT_NE(line, said.end()) << "no line says why the run was left alone";
  EXPECT_NE(line->find("process 1 on host"), std::string::npos) << *line;
  EXPECT_NE(line->find("in another pid namespace (" + owner->pid_namespace + ")"), std::string::npos) << *line;
  EXPECT_NE(line->find("end that process"), std::string::npos) << *line;
  EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
  EXPECT_EQ(status("contained"), "processing");
  EXPECT_TRUE(fs::exists(partial("contained")));
  EXPECT_EQ(vector_rows("contained"), 1u);
  EXPECT_EQ(owner_of("contained"), owner->text());
  ASSERT_TRUE(runner->kill());
  (void)runner->wait();
}

TEST_F(SettlementNamespaceTest, ARunKilledUnderAnotherHostNameIsSettled) {
  add_video("renamed", "processing");
  write_partial("renamed");
  auto runner = start_runner("renamed", {"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                                         "hostname zarvo-renamed-host && exec \"$@\"", "sh"});
  ASSERT_TRUE(runner);
  auto owner = queue::ProcessIdentity::parse(owner_of("renamed"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->host, "zarvo-renamed-host");
  ASSERT_TRUE(runner->kill());
  (void)runner->wait();

  auto report = settle_abandoned_runs(db_, folders_, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->failed_videos, (std::vector<std::string>{"killed", "killed-late", "renamed"}));
  EXPECT_EQ(status("renamed"), "failed");
  EXPECT_FALSE(fs::exists(partial("renamed")));
}

// A record that nothing here can judge (another machine's, or this one's
// from before a reboot under another name) waits only while refreshed.
TEST_F(SettlementTest, AnUnjudgedRunIsSettledOnceItsRecordGoesStale) {
  queue::ProcessIdentity elsewhere = queue::testing::ended_process();
  elsewhere.boot_id = "an-earlier-boot";
  elsewhere.host = "an-earlier-name";
  for (const char* id : {"fresh", "stale"}) {
    add_video(id, "processing");
    write_partial(id);
    ASSERT_TRUE(db_.read_pool().execute("INSERT INTO video_run_owners (video_id, process) VALUES (?, ?)",
                                        std::string(id), elsewhere.text()));
  }
  ASSERT_TRUE(db_.read_pool().execute(
      "UPDATE video_run_owners SET updated_at = unixepoch() - 3600 WHERE video_id = 'stale'"));
  auto report = settle_abandoned_runs(db_, folders_, true, std::chrono::seconds(600));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->failed_videos, (std::vector<std::string>{"killed", "killed-late", "stale"}));
  EXPECT_EQ(status("fresh"), "processing");
  EXPECT_TRUE(fs::exists(partial("fresh")));
  EXPECT_FALSE(fs::exists(partial("stale")));
}

}  // namespace
}  // namespace zarvo::engine
