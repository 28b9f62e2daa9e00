// Run owners: a recorded process is live only while that very process runs
// (not another one that reuses its pid), and the queue takes back at once
// the leases of a worker whose process is gone.
#include "queue/run_owners.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "queue/ingestion_queue_store.h"
#include "queue_test_support.h"

namespace zarvo::queue {
namespace {

using testing::ended_process;
using testing::open_library;
using testing::ScratchDir;
using testing::spec_json;

TEST(RunOwnersTest, AnOwnerIsLiveOnlyWhileThatProcessRuns) {
  const ProcessIdentity self = this_process();
  ASSERT_GT(self.start_ticks, 0u);
  ASSERT_FALSE(self.boot_id.empty());
  EXPECT_EQ(ProcessIdentity::parse(self.text()), self);

  ProcessIdentity reused = self;  // this pid, as another process would hold it
  reused.start_ticks += 1;
  ProcessIdentity other_boot = self;
  other_boot.boot_id = "an-earlier-boot";
  ProcessIdentity other_host = ended_process();
  other_host.host = "another-machine";
  struct Case {
    const char* what;
    std::string text;
    OwnerState expected;
  };
  const Case cases[] = {
      {"this process", self.text(), OwnerState::kLive},
      {"a killed process", ended_process().text(), OwnerState::kDead},
      {"its pid with another start time", reused.text(), OwnerState::kDead},
      {"a process of an earlier boot", other_boot.text(), OwnerState::kDead},
      {"a process of another machine", other_host.text(), OwnerState::kUnknown},
      {"no process at all", "not an owner", OwnerState::kDead},
      {"pid 0", "0/5/b/h", OwnerState::kDead},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_state(c.text), c.expected) << c.what;
}

class RunOwnersStoreTest : public ::testing::Test {
 protected:
  RunOwnersStoreTest() : db_(open_library(dir_ / "library.db")), pool_(db_.read_pool()), store_(db_) {}

  void exec(const std::string& sql, const std::string& value = "") {
    auto done = value.empty() ? pool_.execute(sql) : pool_.execute(sql, value);
    ASSERT_TRUE(done) << done.error().message();
  }
  std::string text(const std::string& sql) {
    auto value = pool_.fetch_scalar<std::string>(sql);
    return value ? *value : "<" + value.error().message() + ">";
  }
  std::int64_t number(const std::string& sql) { return pool_.fetch_scalar<std::int64_t>(sql).value_or(-1); }
  std::string claim_running(const std::string& video, const std::string& owner) {
    EXPECT_TRUE(store_.enqueue_or_merge(video, "/m/" + video, spec_json("/m/" + video), 100, 5));
    auto claimed = store_.claim_next_job(owner, 600);
    EXPECT_TRUE(claimed && *claimed);
    if (!claimed || !*claimed) return "";
    EXPECT_TRUE(store_.mark_running((*claimed)->job.id, owner).value_or(false));
    return (*claimed)->job.id;
  }

  ScratchDir dir_;
  db::DbState db_;
  db::DbPool pool_;
  IngestionQueueStore store_;
};

TEST_F(RunOwnersStoreTest, ADeadWorkersJobIsTakenBackAtOnceALiveOnesKeepsItsLease) {
  claim_running("of-the-dead", "zarvo-1-dead");
  claim_running("of-the-living", "zarvo-2-live");
  claim_running("of-an-unknown-worker", "zarvo-3-unrecorded");
  exec("INSERT INTO queue_lease_processes (lease_owner, process) VALUES ('zarvo-1-dead', ?)",
       ended_process().text());
  ASSERT_TRUE(record_lease_process(db_, "zarvo-2-live"));

  auto recovered = store_.recover_stale_jobs();
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(*recovered, 1u);
  EXPECT_EQ(text("SELECT state FROM ingestion_jobs WHERE video_id = 'of-the-dead'"), "queued");
  // Due at once, for the start that found it; the attempt still counts.
  EXPECT_EQ(number("SELECT run_after_ts <= unixepoch() FROM ingestion_jobs WHERE video_id = 'of-the-dead'"), 1);
  EXPECT_EQ(number("SELECT attempts FROM ingestion_jobs WHERE video_id = 'of-the-dead'"), 1);
  EXPECT_EQ(text("SELECT state FROM ingestion_jobs WHERE video_id = 'of-the-living'"), "running");
  // No process on record: only its lease's expiry can tell.
  EXPECT_EQ(text("SELECT state FROM ingestion_jobs WHERE video_id = 'of-an-unknown-worker'"), "running");

  // The dead worker's record goes once no held job needs it; the live one stays.
  auto forgotten = forget_dead_owners(db_);
  ASSERT_TRUE(forgotten) << forgotten.error().message();
  EXPECT_EQ(*forgotten, 1u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM queue_lease_processes WHERE lease_owner = 'zarvo-2-live'"), 1);
}

TEST_F(RunOwnersStoreTest, AVideoRecordsOnlyItsCurrentRunnerAndForgetsOnlyItsOwn) {
  exec("INSERT INTO videos (id, file_path, file_name) VALUES ('v', '/m/v', 'v')");
  exec("INSERT INTO videos (id, file_path, file_name) VALUES ('w', '/m/w', 'w')");
  ASSERT_TRUE(record_video_run_owner(pool_, "v"));
  ASSERT_TRUE(record_video_run_owner(pool_, "no-such-video"));
  exec("INSERT INTO video_run_owners (video_id, process) VALUES ('w', ?)", ended_process().text());
  EXPECT_EQ(videos_with_live_owner(pool_).value_or(std::set<std::string>{}), std::set<std::string>{"v"});
  EXPECT_EQ(number("SELECT COUNT(*) FROM video_run_owners"), 2);

  ASSERT_TRUE(forget_video_run_owner(pool_, "w"));  // another process's record
  EXPECT_EQ(number("SELECT COUNT(*) FROM video_run_owners WHERE video_id = 'w'"), 1);
  ASSERT_TRUE(forget_video_run_owner(pool_, "v"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM video_run_owners WHERE video_id = 'v'"), 0);
}

}  // namespace
}  // namespace zarvo::queue
