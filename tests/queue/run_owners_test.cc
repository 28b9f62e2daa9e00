// Run owners: a recorded process is live only while that very process runs
// (not another one that reuses its pid), and the queue takes back at once
// the leases of a worker whose process is gone.
#include "queue/run_owners.h"

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <string>
#include <thread>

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
  // These must hold before the cases below mean anything: with no start time or namespace of its
  // own, a process cannot judge another pid, and the expected kDead results would turn into
  // kUnknown.
  ASSERT_GT(self.start_ticks, 0u);
  ASSERT_FALSE(self.boot_id.empty());
  ASSERT_TRUE(self.pid_namespace.starts_with("pid:[")) << self.pid_namespace;
  EXPECT_EQ(ProcessIdentity::parse(self.text()), self);

  ProcessIdentity reused = self;  // this pid, as another process would hold it
  // Pid, boot, namespace and host all still match, so the start time alone has to show that this
  // is another process.
  reused.start_ticks += 1;
  ProcessIdentity other_boot = self;
  // The host stays the same, so the record is known to be from this machine, and no process
  // outlives a reboot. The next record changes the host as well, which leaves nothing to tie it to
  // this machine.
  other_boot.boot_id = "an-earlier-boot";
  ProcessIdentity other_machine = ended_process();
  other_machine.boot_id = "another-machines-boot";
  other_machine.host = "another-machine";
  ProcessIdentity renamed = ended_process();  // killed, then the host was renamed
  // The boot id still matches and outweighs the changed host name, so the pid can be looked up
  // here and is found gone.
  renamed.host = "renamed-" + renamed.host;
  ProcessIdentity other_namespace = ended_process();
  // The pid is free here too, but a number from another namespace says nothing about this one, so
  // the answer must be kUnknown rather than kDead.
  other_namespace.pid_namespace = "pid:[1]";
  struct Case {
    const char* what;
    std::string text;
    OwnerState expected;
  };
  // The last three texts must be refused as identities. Were "0/5/b/pid:[4]/h" accepted, its
  // foreign boot and host would make it kUnknown, and it would not count as dead.
  const Case cases[] = {
      {"this process", self.text(), OwnerState::kLive},
      {"a killed process", ended_process().text(), OwnerState::kDead},
      {"its pid with another start time", reused.text(), OwnerState::kDead},
      {"a process of an earlier boot", other_boot.text(), OwnerState::kDead},
      {"a process of another machine", other_machine.text(), OwnerState::kUnknown},
      {"a killed process whose host was renamed since", renamed.text(), OwnerState::kDead},
      {"a pid of another namespace", other_namespace.text(), OwnerState::kUnknown},
      {"no process at all", "not an owner", OwnerState::kDead},
      {"pid 0", "0/5/b/pid:[4]/h", OwnerState::kDead},
      {"a namespace field that is none", "7/5/b/net:[4]/h", OwnerState::kDead},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_state(c.text), c.expected) << c.what;
}

TEST(RunOwnersTest, RecordsOfOlderBuildsParseWithoutANamespace) {
  // Four fields are pid, start time, boot and host. The absent namespace is kept as an empty
  // string and written as "-", which has to read back as empty for the round trip below to hold.
  auto old = ProcessIdentity::parse("42/7/boot/host");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->host, "host");
  EXPECT_EQ(old->pid_namespace, "");
  ProcessIdentity unknown = *old;
  EXPECT_EQ(unknown.text(), "42/7/boot/-/host");
  EXPECT_EQ(ProcessIdentity::parse(unknown.text()), unknown);
}

// What is judged from what this process can see of the owner's pid.
TEST(RunOwnersTest, APidIsJudgedOnlyInItsOwnNamespaceAndAHiddenOneCountsAsLive) {
  ProcessIdentity self;
  self.pid = 10;
  self.start_ticks = 100;
  self.boot_id = "boot";
  self.pid_namespace = "pid:[4026531836]";
  self.host = "here";
  ProcessIdentity owner = self;
  owner.pid = 20;
  owner.start_ticks = 200;
  // The base is taken by value, so each case changes its own copy and the shared owner and self
  // stay as set above.
  auto with = [](ProcessIdentity base, auto change) {
    change(base);
    return base;
  };
  // 200 equals the owner's start time, so this is the owner itself; 201 in the next lookup is a
  // later process under the same pid.
  const PidLookup running{PidSight::kRunning, 200};
  const PidLookup reused{PidSight::kRunning, 201};
  const PidLookup gone{PidSight::kNoProcess, 0};
  const PidLookup hidden{PidSight::kHidden, 0};
  struct Case {
    const char* what;
    ProcessIdentity owner;
    ProcessIdentity self;
    PidLookup seen;
    OwnerState expected;
  };
  // Boot and host are weighed first, then the namespaces and start times of both sides, and the
  // lookup counts only when all of these are usable. That is why a free pid gives kDead in the
  // "gone" case but kUnknown once either namespace is empty or either start time is 0.
  const Case cases[] = {
      {"running", owner, self, running, OwnerState::kLive},
      {"its pid reused", owner, self, reused, OwnerState::kDead},
      {"gone", owner, self, gone, OwnerState::kDead},
      {"hidden by hidepid", owner, self, hidden, OwnerState::kUnknown},
      {"another namespace, its number free here",
       with(owner, [](auto& o) { o.pid_namespace = "pid:[4026532000]"; }), self, gone, OwnerState::kUnknown},
      {"another namespace, its number taken here",
       with(owner, [](auto& o) { o.pid_namespace = "pid:[4026532000]"; }), self, reused, OwnerState::kUnknown},
      {"no namespace recorded", with(owner, [](auto& o) { o.pid_namespace.clear(); }), self, gone,
       OwnerState::kUnknown},
      {"this process's /proc is another namespace's", owner, with(self, [](auto& s) { s.start_ticks = 0; }), gone,
       OwnerState::kUnknown},
      {"the owner's /proc was another namespace's, its number free here",
       with(owner, [](auto& o) { o.start_ticks = 0; }), self, gone, OwnerState::kUnknown},
      {"the owner's /proc was another namespace's, its number taken here",
       with(owner, [](auto& o) { o.start_ticks = 0; }), self, reused, OwnerState::kUnknown},
      {"this process's namespace unreadable", owner, with(self, [](auto& s) { s.pid_namespace.clear(); }), gone,
       OwnerState::kUnknown},
      {"host renamed, same boot", with(owner, [](auto& o) { o.host = "there"; }), self, gone, OwnerState::kDead},
      {"another boot of this host", with(owner, [](auto& o) { o.boot_id = "old"; }), self, running,
       OwnerState::kDead},
      {"another boot under another name",
       with(owner, [](auto& o) {
         // With boot and host both different the record may belong to another machine, so a free
         // pid proves nothing. In the case before, the host matches, and the changed boot alone
         // means dead even though the lookup would fit.
         o.boot_id = "old";
         o.host = "there";
       }),
       self, gone, OwnerState::kUnknown},
  };
  for (const Case& c : cases) {
    // The lookup is replaced by the case's own answer, so the result does not depend on which real
    // processes hold the made-up pids.
    EXPECT_EQ(judge_owner(c.owner, c.self, [&](std::int64_t) { return c.seen; }), c.expected) << c.what;
  }
}

// A process whose /proc entry is hidden (hidepid=2, another user) is still
// there; only one that the kernel does not know is gone.
TEST(RunOwnersTest, APidHiddenByHidepidIsSeenAsHidden) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a /proc with hidepid=2 in a mount namespace";
  // Both pids are fixed before the fork, so the child asks about its parent, which is certainly
  // running, and about a process already reaped.
  const pid_t parent = ::getpid();
  const std::int64_t gone = ended_process().pid;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The work is done in a child because a process that gives up root with setuid cannot take it
  // back, and the new mounts must not stay with the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // A "?" left in place tells the parent that the setup failed, as opposed to a wrong lookup
    // result.
    char result[2] = {'?', '?'};
    // The order matters. Mounts are made private before /proc is mounted, or the new mount could
    // spread to the rest of the system; mounting comes before the ids are dropped because it needs
    // root; and the group goes before the user, since after setuid the process may no longer
    // change its group.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") == 0 &&
        ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      result[0] = static_cast<char>('0' + static_cast<int>(look_up_pid(parent).sight));
      result[1] = static_cast<char>('0' + static_cast<int>(look_up_pid(gone).sight));
    }
    (void)!::write(pipe_fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char result[2] = {};
  // The parent has closed its own write end, so if the child dies early this read returns 0
  // instead of blocking forever.
  const ssize_t n = ::read(pipe_fds[0], result, sizeof result);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The asserts wait until the pipe is closed and the child reaped, so a failure leaves neither
  // behind.
  ASSERT_EQ(n, 2);
  ASSERT_NE(result[0], '?') << "could not mount a /proc with hidepid=2 and drop to another user";
  EXPECT_EQ(result[0], '0' + static_cast<int>(PidSight::kHidden));
  EXPECT_EQ(result[1], '0' + static_cast<int>(PidSight::kNoProcess));
  // The parent sees the same pid as running, so kHidden came from the child's restricted view and
  // not from the process.
  EXPECT_EQ(look_up_pid(parent).sight, PidSight::kRunning);
}

// A record that cannot be judged counts as live only while it is refreshed.
TEST(RunOwnersTest, AnUnjudgedRecordLivesOnlyWhileRefreshed) {
  // Boot and host are both changed, so the owner is kUnknown and only the age of its record, the
  // second argument, can decide.
  ProcessIdentity elsewhere = ended_process();
  elsewhere.boot_id = "another-machines-boot";
  elsewhere.host = "another-machine";
  const std::chrono::seconds stale{600};
  EXPECT_TRUE(video_owner_may_be_live(elsewhere.text(), 0, stale));
  EXPECT_TRUE(video_owner_may_be_live(elsewhere.text(), 599, stale));
  // The limit itself is already too old: 599 still counts as live, 600 does not.
  EXPECT_FALSE(video_owner_may_be_live(elsewhere.text(), 600, stale));
  // A judged one is what it is, however old its record.
  EXPECT_TRUE(video_owner_may_be_live(this_process().text(), 100000, stale));
  EXPECT_FALSE(video_owner_may_be_live(ended_process().text(), 0, stale));
}

class RunOwnersStoreTest : public ::testing::Test {
 protected:
  RunOwnersStoreTest() : db_(open_library(dir_ / "library.db")), pool_(db_.read_pool()), store_(db_) {}

  // An empty value means that nothing is bound, so a statement with a placeholder cannot be given
  // an empty string this way. A failed ASSERT leaves only this helper; the calling test goes on.
  void exec(const std::string& sql, const std::string& value = "") {
    auto done = value.empty() ? pool_.execute(sql) : pool_.execute(sql, value);
    ASSERT_TRUE(done) << done.error().message();
  }
  // An error comes back as text in angle brackets, so the failing comparison prints the reason.
  std::string text(const std::string& sql) {
    auto value = pool_.fetch_scalar<std::string>(sql);
    return value ? *value : "<" + value.error().message() + ">";
  }
  // A failed query gives -1, which no test here expects, so it cannot pass for a result.
  std::int64_t number(const std::string& sql) { return pool_.fetch_scalar<std::int64_t>(sql).value_or(-1); }
  std::string claim_running(const std::string& video, const std::string& owner) {
    EXPECT_TRUE(store_.enqueue_or_merge(video, "/m/" + video, spec_json("/m/" + video), 100, 5));
    // The claim names no video and takes whatever job is next, so this relies on earlier jobs
    // being held already. The lease of 600 seconds cannot run out during a test, which leaves a
    // dead process as the only ground for taking a job back.
    auto claimed = store_.claim_next_job(owner, 600);
    EXPECT_TRUE(claimed && *claimed);
    if (!claimed || !*claimed) return "";
    EXPECT_TRUE(store_.mark_running((*claimed)->job.id, owner).value_or(false));
    return (*claimed)->job.id;
  }

  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // library is copied into it, and is removed only after the store, pool and database are gone.
  ScratchDir dir_;
  db::DbState db_;
  db::DbPool pool_;
  IngestionQueueStore store_;
};

TEST_F(RunOwnersStoreTest, ADeadWorkersJobIsTakenBackAtOnceALiveOnesKeepsItsLease) {
  claim_running("of-the-dead", "zarvo-1-dead");
  claim_running("of-the-living", "zarvo-2-live");
  claim_running("of-an-unknown-worker", "zarvo-3-unrecorded");
  // The dead worker's row is written by hand because record_lease_process, used for the live one,
  // records the calling process.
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
  // Recording an unknown video succeeds without adding a row; the count of 2 below covers only v
  // and w.
  ASSERT_TRUE(record_video_run_owner(pool_, "no-such-video"));
  exec("INSERT INTO video_run_owners (video_id, process) VALUES ('w', ?)", ended_process().text());
  EXPECT_EQ(videos_with_live_owner(pool_).value_or(std::set<std::string>{}), std::set<std::string>{"v"});
  EXPECT_EQ(number("SELECT COUNT(*) FROM video_run_owners"), 2);

  // Forgetting reports success even when it removes nothing, so the row has to be counted to see
  // that it stayed.
  ASSERT_TRUE(forget_video_run_owner(pool_, "w"));  // another process's record
  EXPECT_EQ(number("SELECT COUNT(*) FROM video_run_owners WHERE video_id = 'w'"), 1);
  ASSERT_TRUE(forget_video_run_owner(pool_, "v"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM video_run_owners WHERE video_id = 'v'"), 0);
}

// A live run keeps its records fresh; the refresher touches only this
// process's records and stops with its owner.
TEST_F(RunOwnersStoreTest, ALiveRunRefreshesOnlyItsOwnRecords) {
  exec("INSERT INTO videos (id, file_path, file_name) VALUES ('mine', '/m/mine', 'mine')");
  exec("INSERT INTO videos (id, file_path, file_name) VALUES ('theirs', '/m/theirs', 'theirs')");
  ASSERT_TRUE(record_video_run_owner(pool_, "mine"));
  exec("INSERT INTO video_run_owners (video_id, process) VALUES ('theirs', ?)", ended_process().text());
  // Both rows start from the same old time, so a refresh shows as a larger value and an untouched
  // row still reads 1000.
  exec("UPDATE video_run_owners SET updated_at = 1000");
  {
    OwnerRefresher refresher(pool_, std::chrono::milliseconds(20));
    bool refreshed = false;
    // Polls for up to about 30 seconds (3000 times 10 ms) but stops at the first refresh, so a
    // slow machine does not fail the test and a fast one does not wait.
    for (int i = 0; i < 3000 && !refreshed; ++i) {
      refreshed = number("SELECT updated_at > 1000 FROM video_run_owners WHERE video_id = 'mine'") == 1;
      if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refreshed);
  }
  EXPECT_EQ(number("SELECT updated_at FROM video_run_owners WHERE video_id = 'theirs'"), 1000);
  // Set back only after the refresher's scope has ended. The wait that follows spans five of its
  // 20 ms periods, so one still running would overwrite the 1000.
  exec("UPDATE video_run_owners SET updated_at = 1000");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(number("SELECT updated_at FROM video_run_owners WHERE video_id = 'mine'"), 1000)
      << "refreshed after its refresher was destroyed";
}

}  // namespace
}  // namespace zarvo::queue
