#include "engine/startup_settlement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../queue/queue_test_support.h"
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
// proxy stay; once that process is killed, they are settled even with the
// library shared, as are those of a run whose owner died long ago; a video
// with no owner recorded is left to a start that is alone.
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

  const fs::path go = dir_ / "go";
  platform::process::Command command(ZARVO_WORKER_TEST_PROCESS);
  command.args({"--db", (dir_ / "library.db").string(), "--direct-video", "running", "--stall-point", "start",
                "--stall-until", go.string()});
  auto runner = command.spawn();
  ASSERT_TRUE(runner) << runner.error().message();
  bool recorded = false;
  for (int i = 0; i < 3000 && !recorded; ++i) {
    recorded = db_.read_pool()
                   .fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_run_owners WHERE video_id = 'running'")
                   .value_or(0) == 1;
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recorded) << "the runner never recorded itself";

  auto hold = LibraryHold::acquire(dir_ / "library.db");
  ASSERT_TRUE(hold) << hold.error().message();
  ASSERT_TRUE(hold->alone());
  auto alone = settle_abandoned_runs(db_, folders_, hold->alone());
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(alone->failed_videos, (std::vector<std::string>{"killed", "killed-late", "long-dead", "unowned"}));
  EXPECT_EQ(status("running"), "processing");
  EXPECT_TRUE(fs::exists(partial("running")));
  EXPECT_FALSE(fs::exists(partial("long-dead")));
  EXPECT_EQ(vector_rows("running"), 1u);

  add_video("unowned-later", "pending");
  ASSERT_TRUE(runner->kill());
  (void)runner->wait();
  auto shared = settle_abandoned_runs(db_, folders_, false);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->failed_videos, (std::vector<std::string>{"running"}));
  EXPECT_EQ(status("running"), "failed");
  EXPECT_EQ(db_.read_pool()
                .fetch_scalar<std::string>("SELECT status_message FROM videos WHERE id = 'running'")
                .value_or("")
                .rfind("Interrupted: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(partial("running")));
  EXPECT_EQ(vector_rows("running"), 0u);
  EXPECT_EQ(status("unowned-later"), "pending");
  EXPECT_EQ(db_.read_pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_run_owners").value_or(-1), 0);
}

}  // namespace
}  // namespace zarvo::engine
