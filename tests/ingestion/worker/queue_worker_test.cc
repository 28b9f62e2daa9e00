/*
 * Exercises the queue worker by seeding rows with SQL, running it, and reading back the rows,
 * captured events and console text it leaves. Apart from one test that starts the real loop,
 * passes are made by hand with run_pass(), so each step happens on the test's own call. Three
 * inputs steer a pass: the database, a manual clock that moves when a test advances it, and a QoS
 * reading that tests change between passes. A change to the clock or to the reading shows up in
 * the next pass, so the order is set, run, then check. Two tests skip the worker object and call
 * the parallelism and repair functions directly.
 */
#include "ingestion/worker/queue_worker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "fake_runner.h"
#include "ingestion/worker/scanner.h"
#include "records/job_spec.h"
#include "records/options_loader.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// Workers made here call back into the fixture for their QoS reading, so a worker must not outlive
// it. The tests keep theirs in locals, which are destroyed before the fixture is.
class QueueWorkerTest : public testing::WorkerFixture {
 protected:
  QueueWorkerTest() : clock_(std::make_shared<concurrency::ManualClock>()) {
    // An UPDATE changes nothing when the row is absent, so this relies on the setting already
    // being in the fixture's database.
    exec("UPDATE app_settings SET value = 'false' WHERE key = 'nas_autotune_enabled'");
  }

  // One thread, as on a machine with two or three processors: the loop and
  // its jobs must make do with it.
  static scheduler::BackgroundRuntime one_thread_runtime() {
    // Asking for 2 is expected to give one worker thread. The checks are EXPECT because gtest's
    // ASSERT macros return without a value and so do not compile in a function that returns one.
    auto runtime = scheduler::BackgroundRuntime::create(2);
    EXPECT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(runtime->worker_count(), 1u);
    return std::move(*runtime);
  }
  // Gives each worker its own runner and its own one-thread runtime, but the fixture's shared
  // clock. An omitted library_shared reaches the options as an empty function.
  std::unique_ptr<QueueWorker> make_worker(std::uint64_t max_jobs,
                                           std::function<bool()> library_shared = {}) {
    QueueWorker::Options options;
    options.library_shared = std::move(library_shared);
    options.clock = clock_;
    options.max_parallel_jobs = max_jobs;
    // Ignores its arguments and returns a copy of qos_ as it is at the time of the call, so a test
    // can alter qos_ after the worker is built.
    options.qos_refresh = [this](queue::BackgroundQosMode, bool, std::uint8_t) { return qos_; };
    return std::make_unique<QueueWorker>(services_, std::make_shared<testing::FakeRunner>(),
                                         one_thread_runtime(), std::move(options));
  }
  // Creates the file, the video row and a job that is due at once (run_after_ts 0). The real path
  // travels in spec_json, while the file_path column holds a placeholder. The name is pasted into
  // the SQL, so it must contain no quote.
  void queue_job(const std::string& video) {
    write_file(dir_ / (video + ".mov"));
    add_video(video, dir_ / (video + ".mov"));
    exec(
        "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, "
        "max_attempts, run_after_ts, created_at, updated_at) VALUES ('job-" +
        video + "', '" + video + "', '/a', '" +
        queue::testing::spec_json((dir_ / (video + ".mov")).string()) +
        "', 'queued', 0, 5, 0, 0, 0)");
  }
  // The search-vector record finalizing keeps for a video.
  void record_vectors(const std::string& video, const std::string& state,
                      const std::string& at, const std::string& stale_reason = "") {
    // NULLIF stores the default empty reason as NULL. Both timestamps get the same value, so a
    // record has one unambiguous time to compare with a refinement step's. A failed ASSERT here
    // leaves this helper, not the calling test.
    auto done = services_.pool.execute(
        "INSERT INTO processing_artifacts (id, owner_kind, owner_id, artifact_kind, fidelity, "
        "lifecycle_state, stale_reason, created_at, updated_at) VALUES (?, 'video', ?, "
        "'search_vectors', 'canonical', ?, NULLIF(?, ''), ?, ?)",
        "artifact-" + video, video, state, stale_reason, at, at);
    ASSERT_TRUE(done) << done.error().message();
  }
  void record_refinement(const std::string& video, const std::string& message,
                         const std::string& at) {
    // The random id lets one video have several steps; what matters to the repair is how the time
    // given here relates to that of the vector record.
    auto done = services_.pool.execute(
        "INSERT INTO processing_steps (id, video_id, phase, message, progress, created_at) VALUES "
        "(?, ?, 'visual-search-refinement', ?, 100.0, ?)",
        base::uuid_v4(), video, message, at);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Gives an empty string when the video has no job, which tests use to show that nothing was
  // queued. It reads one value, so it suits videos with at most one job.
  std::string job_state(const std::string& video) {
    return services_.pool
        .fetch_scalar<std::string>("SELECT state FROM ingestion_jobs WHERE video_id = ?", video)
        .value_or("");
  }
  // Counts what the sink has gathered so far, not what the last pass added, so expected numbers
  // grow through a test.
  std::size_t events(const char* name) { return sink_->events_named(name).size(); }

  // Shared with the worker, so advancing it here moves the worker's time too. It does not move
  // unixepoch(), with which the tests stamp leases in the database.
  std::shared_ptr<concurrency::ManualClock> clock_;
  queue::QosRuntimeState qos_{.throttle_level = 0};
};

TEST(QueueWorkerParallelism, ResolveMaxParallelJobs) {
  // One set of inputs is changed step by step, so each expectation also rests on the assignments
  // before it.
  ParallelJobsInputs inputs;
  inputs.available_parallelism = 8;
  inputs.profile = records::PerformanceProfile::kBalanced;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 2u);
  inputs.profile = records::PerformanceProfile::kMaximum;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 4u);
  inputs.custom_mode = true;
  // A custom count of 0 is raised to 1, and it replaces the 4 that the maximum profile, still set,
  // gave a moment ago.
  inputs.custom_parallel_jobs = 0;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 1u);
  // Without budget enforcement the same custom 0 no longer holds the count down: 8 processors give
  // 7, one fewer than the machine has.
  inputs.budget_enforcement = false;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 7u);
  // One fewer than a single processor would be 0, which could run nothing, so the result stays at
  // 1.
  inputs.available_parallelism = 1;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 1u);
  inputs.available_parallelism = 8;
  // The CPU fallback outweighs the rest: these inputs gave 7 before it was set.
  inputs.cpu_fallback_active = true;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 1u);
  const std::string owner = new_lease_owner_id();
  const std::string prefix = "zarvo-" + std::to_string(::getpid()) + "-";
  // rfind with position 0 is a starts-with test. It has to pass before the substr calls below,
  // which would throw on an owner shorter than the prefix.
  ASSERT_EQ(owner.rfind(prefix, 0), 0u) << owner;
  auto uuid = base::Uuid::parse(owner.substr(prefix.size()));
  ASSERT_TRUE(uuid) << owner;
  // Printing the parsed UUID again and comparing shows that the id holds the canonical hyphenated
  // form with nothing after it.
  EXPECT_EQ(uuid->hyphenated(), owner.substr(prefix.size()));
  EXPECT_NE(new_lease_owner_id(), owner);
}

TEST_F(QueueWorkerTest, FirstPassRunsEveryDutyThenEachAtItsPeriod) {
  add_video("imported", dir_ / "a.mov", "", "imported");
  exec(
      "INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'imported', 'hi', 0, 1)");
  // A transcription plus a finished vector record, with no refinement asked for, is what lets the
  // repair promote this video.
  record_vectors("imported", "canonical_ready", "2026-01-01 00:00:00");
  add_video("stale", dir_ / "b.mov", "", "importing");
  // The lease ended one second ago, so the recovery may take the job back from its owner.
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, lease_owner, "
      "lease_expires_ts, attempts, max_attempts, run_after_ts, created_at, updated_at) VALUES "
      "('j1', 'stale', '/b', '{}', 'running', 'dead', unixepoch() - 1, 1, 5, 0, 0, 0)");
  auto worker = make_worker(2);

  // A pass returns how long to wait before the next: 2 seconds after one that did work, 10 seconds
  // after an idle one.
  EXPECT_EQ(worker->run_pass(), std::chrono::milliseconds(2000));  // work was done
  EXPECT_EQ(events("ingestion-queue-stats"), 1u);
  EXPECT_EQ(video_status("imported"), "ready");
  EXPECT_EQ(scalar<std::string>("SELECT transcription_status FROM videos WHERE id = 'imported'"),
            "completed");
  EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE id = 'j1'"), "queued");
  EXPECT_THAT(console_.out(),
              HasSubstr("[QueueWorker] Auto-repaired 1 video status/transcription rows\n"));

  // Nothing is due again at once; the pass is idle.
  EXPECT_EQ(worker->run_pass(), std::chrono::milliseconds(10000));
  EXPECT_EQ(events("ingestion-queue-stats"), 1u);
  // Passes do not move the manual clock, so 9 seconds and then 1 more bracket the period: no
  // report at 9, the second one at 10.
  clock_->advance(seconds(9));
  (void)worker->run_pass();
  EXPECT_EQ(events("ingestion-queue-stats"), 1u);
  clock_->advance(seconds(1));
  (void)worker->run_pass();
  EXPECT_EQ(events("ingestion-queue-stats"), 2u);
  auto stats = sink_->events_named("ingestion-queue-stats").back().payload;
  EXPECT_EQ(stats.begin().key(), "queued");
}

// While another live process holds the library, a run whose owner looks
// dead from here may be that process's: its lease waits for its expiry and
// its unfinished import is not queued again. Once alone, both happen.
TEST_F(QueueWorkerTest, NothingIsTakenBackOrRequeuedForADeadOwnerBesideAnotherHolder) {
  records::IngestionOptions options;
  // With this option on, an import also needs a refinement step to count as finalized. This one
  // has neither that nor a vector record.
  options.siglip = true;
  add_video("finalizing", dir_ / "f.mov", "", "imported");
  exec("INSERT INTO video_scene_data (video_id, scene_count) VALUES ('finalizing', 3)");
  auto set = services_.pool.execute("UPDATE videos SET ingestion_options = ? WHERE id = 'finalizing'",
                                    records::to_json_text(options));
  ASSERT_TRUE(set) << set.error().message();
  // The recorded owner is a process that has already ended, so on its own it would not keep the
  // import from being queued again.
  exec("INSERT INTO video_run_owners (video_id, process) VALUES ('finalizing', '" +
       queue::testing::ended_process().text() + "')");
  add_video("leased", dir_ / "l.mov", "", "processing");
  // The lease has 600 seconds left, so expiry cannot explain the job being taken back later in the
  // test; its owner being dead can.
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, lease_owner, "
      "lease_expires_ts, attempts, max_attempts, run_after_ts, created_at, updated_at) VALUES "
      "('held', 'leased', '/l', '{}', 'running', 'zarvo-1-elsewhere', unixepoch() + 600, 1, 5, 0, 0, 0)");
  exec("INSERT INTO queue_lease_processes (lease_owner, process) VALUES ('zarvo-1-elsewhere', '" +
       queue::testing::ended_process().text() + "')");
  qos_.pause_new_work = true;  // only the recovery and the repair run

  // Captured by reference, so flipping it changes what the existing worker is told. It is declared
  // before the worker and therefore outlives it.
  bool shared = true;
  auto worker = make_worker(1, [&shared] { return shared; });
  (void)worker->run_pass();
  EXPECT_EQ(job_state("leased"), "running");
  EXPECT_EQ(job_state("finalizing"), "");

  shared = false;
  // Brings the periodic duties round again. Without it the second pass might find nothing due, and
  // the changed answer about sharing would go unnoticed.
  clock_->advance(std::chrono::hours(1));
  (void)worker->run_pass();
  EXPECT_EQ(job_state("leased"), "queued");
  EXPECT_EQ(job_state("finalizing"), "queued");
  // Both are now this worker's to finish, but no claim comes while new work
  // is paused: a start that finishes what it took over does not wait for
  // one (the clock is manual, so only that ends the wait).
  worker->finish_taken_over_runs();
}

TEST_F(QueueWorkerTest, QosLevelThreeLeavesOnePermitAndTheyComeBack) {
  auto worker = make_worker(4);
  // Level 3 cuts four permits to one. No job is running, so all the surplus permits are free and
  // the cut completes within a single pass.
  qos_.throttle_level = 3;
  (void)worker->run_pass();
  EXPECT_EQ(worker->current_permits(), 1u);
  EXPECT_EQ(worker->job_semaphore()->available_permits(), 1u);
  qos_.throttle_level = 0;
  (void)worker->run_pass();
  EXPECT_EQ(worker->current_permits(), 4u);
  EXPECT_EQ(worker->job_semaphore()->available_permits(), 4u);
  // A permit held by a running job leaves only on a later pass.
  auto held = worker->job_semaphore()->try_acquire(2);
  // Two of the four permits are now held. The cut to one can retire just the two free ones, so the
  // count stops at 4 - 2 = 2. After the release, the next pass retires one more and reaches 1.
  ASSERT_TRUE(held);
  qos_.throttle_level = 3;
  (void)worker->run_pass();
  EXPECT_EQ(worker->current_permits(), 2u);
  held->release();
  (void)worker->run_pass();
  EXPECT_EQ(worker->current_permits(), 1u);
}

TEST_F(QueueWorkerTest, BatteryNoticeRepeatsEvery120SecondsWhileTheSlowdownLasts) {
  auto worker = make_worker(4);
  qos_.throttle_level = 2;
  qos_.battery_slowdown = true;
  (void)worker->run_pass();
  ASSERT_EQ(events("user-notice"), 1u);
  // Compares the serialized text, so the order of the keys counts as well as their values.
  EXPECT_EQ(sink_->events_named("user-notice")[0].payload.dump(),
            R"({"kind":"info","title":"notices.qos.battery_slowdown_title",)"
            R"("message":"notices.qos.battery_slowdown_message"})");
  // 119 seconds is one short of the period and stays silent; the next second completes 120 and
  // brings the second notice.
  clock_->advance(seconds(119));
  (void)worker->run_pass();
  EXPECT_EQ(events("user-notice"), 1u);
  clock_->advance(seconds(1));
  (void)worker->run_pass();
  EXPECT_EQ(events("user-notice"), 2u);
  // When the slowdown ends and starts again, the notice goes out at once.
  qos_.battery_slowdown = false;
  (void)worker->run_pass();
  // The clock has not moved since the second notice, so a third one shows that the pass without
  // slowdown reset the wait. That pass is needed: the worker learns of a change by reading QoS
  // during a pass.
  qos_.battery_slowdown = true;
  (void)worker->run_pass();
  EXPECT_EQ(events("user-notice"), 3u);
}

TEST_F(QueueWorkerTest, PausedByQosClaimsNothingButKeepsReporting) {
  auto worker = make_worker(1);
  write_file(dir_ / "a.mov");
  add_video("v1", dir_ / "a.mov");
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, "
      "max_attempts, run_after_ts, created_at, updated_at) VALUES ('j1', 'v1', '/a', '{}', "
      "'queued', 0, 5, 0, 0, 0)");
  qos_.pause_new_work = true;
  // A waiting job does not make the pass busy: while new work is paused it returns the idle delay.
  EXPECT_EQ(worker->run_pass(), std::chrono::milliseconds(10000));
  EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE id = 'j1'"), "queued");
  EXPECT_EQ(events("ingestion-queue-stats"), 1u);
}

// An import the repair finds 'imported' is promoted only when its finalizing
// is recorded; otherwise it is queued to run again, once, unless something is
// still working on it.
TEST_F(QueueWorkerTest, RepairPromotesOnlyFinalizedImportsAndRequeuesTheRest) {
  struct Case {
    const char* video;
    // Whether the stored options ask for refinement. If so, a ready vector record is not enough; a
    // completed refinement at a later time than the record is needed too.
    bool siglip;
    const char* vectors;     // lifecycle state of the vector record ("reimported":
                             // stale since a rerun's import); "" none
    const char* refinement;  // "after" / "before" the vector record; "" none
    const char* status;      // after the repair
    // Whether the first requeue call gives the video a queued job.
    bool requeued;
  };
  // The 14 rows fall into three groups: 3 become ready, 7 stay imported and are queued again, and
  // 4 stay imported without a new job. The totals checked below follow from this, so a new row
  // means adjusting them.
  const Case cases[] = {
      {"finalized", false, "canonical_ready", "", "ready", false},
      {"finalized-refined", true, "canonical_ready", "after", "ready", false},
      {"range-refresh", false, "stale", "", "ready", false},
      {"killed-in-vectors", true, "refining", "", "imported", true},
      {"killed-in-refinement", true, "canonical_ready", "", "imported", true},
      {"earlier-refinement", true, "canonical_ready", "before", "imported", true},
      // A rerun's import over a finalized run, killed before its own finalizing.
      {"rerun-killed-before-vectors", true, "reimported", "after", "imported", true},
      {"vectors-failed", false, "failed", "", "imported", true},
      {"never-finalized", false, "", "", "imported", true},
      {"still-running", true, "refining", "", "imported", false},
      // Recorded as run by a live process (here this one, outside the
      // registry, as another process's run looks) or by a killed one.
      {"run-by-a-live-process", true, "refining", "", "imported", false},
      {"run-by-a-killed-process", true, "refining", "", "imported", true},
      {"already-rerun", true, "refining", "", "imported", false},
      {"no-options", true, "refining", "", "imported", false},
  };
  for (const Case& c : cases) {
    add_video(c.video, dir_ / (std::string(c.video) + ".mov"), "", "imported");
    exec(std::string("INSERT INTO video_scene_data (video_id, scene_count) VALUES ('") + c.video +
         "', 3)");
    // The video left out keeps whatever options add_video gave it. Having none stored for a rerun
    // to use, it is expected to stay where it is.
    if (std::string_view(c.video) != "no-options") {
      records::IngestionOptions options;
      options.siglip = c.siglip;
      auto set = services_.pool.execute("UPDATE videos SET ingestion_options = ? WHERE id = ?",
                                        records::to_json_text(options), std::string(c.video));
      ASSERT_TRUE(set) << set.error().message();
    }
    // "reimported" is a label of this table, not a stored state. It is saved as stale, like
    // "range-refresh", and the reason alone separates them: a finished partial refresh still
    // counts as finalized, reimported results do not.
    if (std::string_view(c.vectors) == "reimported") {
      record_vectors(c.video, "stale", "2026-01-01 10:00:00", "results_reimported");
    } else if (*c.vectors) {
      record_vectors(c.video, c.vectors, "2026-01-01 10:00:00",
                     std::string_view(c.vectors) == "stale" ? "partial_vector_refresh_completed"
                                                            : "");
    }
    // The vector record is stamped 10:00:00, so 10:00:05 belongs to the same run, while 09:00:00
    // is left from an earlier one and proves nothing about this record.
    if (std::string_view(c.refinement) == "after") {
      record_refinement(c.video, "Completed", "2026-01-01 10:00:05");
    } else if (std::string_view(c.refinement) == "before") {
      record_refinement(c.video, "Completed", "2026-01-01 09:00:00");
    }
  }
  // Records this test process as the owner, which is certain to be alive while the test runs.
  ASSERT_TRUE(queue::record_video_run_owner(services_.pool, "run-by-a-live-process"));
  exec("INSERT INTO video_run_owners (video_id, process) VALUES ('run-by-a-killed-process', '" +
       queue::testing::ended_process().text() + "')");
  // The rerun of "already-rerun" came back imported without finalizing.
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, "
      "max_attempts, run_after_ts, created_at, updated_at) VALUES ('rerun', 'already-rerun', "
      "'/a', '{\"filePath\":\"/a\",\"optionsJson\":\"{}\",\"resetPolicy\":\"resume\","
      "\"submissionMode\":\"enqueue\",\"requestSource\":\"maintenance\",\"requestedAtMs\":1}', "
      "'succeeded', 1, 5, 0, 0, 0)");

  // The repair comes first and moves finalized videos out of 'imported', leaving the requeue to
  // deal with the rest.
  auto repaired = auto_repair_inconsistent_searchability_status(services_.db);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, 3u);
  // Plays the part of the check for runs in progress within this process; it protects a single
  // video that has no owner row.
  auto still_running = [](std::string_view id) { return id == "still-running"; };
  auto requeued = requeue_unfinished_imports(services_, still_running);
  ASSERT_TRUE(requeued) << requeued.error().message();
  EXPECT_EQ(*requeued, 7u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    EXPECT_EQ(video_status(c.video), c.status);
    // Counts queued jobs only, so the succeeded job of "already-rerun" does not make it look
    // requeued.
    EXPECT_EQ(scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ingestion_jobs WHERE "
                                               "state = 'queued' AND video_id = '") +
                                   c.video + "'"),
              c.requeued ? 1 : 0);
  }
  // The rerun carries the stored options and resumes.
  auto spec = records::parse_job_spec(scalar<std::string>(
      "SELECT spec_json FROM ingestion_jobs WHERE video_id = 'killed-in-vectors'"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->file_path, (dir_ / "killed-in-vectors.mov").string());
  EXPECT_EQ(spec->reset_policy, records::IngestionResetPolicy::kResume);
  EXPECT_EQ(spec->request_source, records::IngestionRequestSource::kMaintenance);
  auto [options, context] = records::load_and_validate_job_options("j", spec->options_json, "test");
  // Without this check, siglip being true could come from default options instead of those stored
  // with the video.
  EXPECT_FALSE(context.used_defaults);
  EXPECT_TRUE(options.siglip);

  // With their jobs queued, a second repair leaves them alone; the video a
  // run was finalizing goes once that run has let go.
  auto again = requeue_unfinished_imports(services_, still_running);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  // With no predicate, "still-running" loses its protection and is the one video added. The live
  // owner's video, the one already rerun and the one without options remain held back.
  again = requeue_unfinished_imports(services_, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
}

// What the kernel says of the calling thread.
struct ThreadPriority {
  std::string comm;
  int nice = 0;
  // -1 when the kernel call fails, which keeps a failure distinct from class 0.
  int io_class = 0;
};

// Reads /proc/thread-self and asks about the caller, so it must run on the thread being examined.
// That is why the jobs call it from inside their scripts.
ThreadPriority priority_of_this_thread() {
  ThreadPriority seen;
  std::ifstream comm("/proc/thread-self/comm");
  std::getline(comm, seen.comm);
  std::ifstream stat_file("/proc/thread-self/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // Field 19 is the nice value; the fields after the parenthesised name
  // start with field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The name may itself contain spaces or parentheses, so counting starts after the last ')'. The
  // first word read is field 3, and i matches the field number up to 19.
  for (int i = 3; i <= 19 && fields >> field; ++i) {
    if (i == 19) seen.nice = std::stoi(field);
  }
  constexpr int kIoprioWhoProcess = 1;
  constexpr int kIoprioClassShift = 13;
  // An id of 0 means the calling thread. The class sits above the low 13 bits: a raw value of
  // 24576 gives 24576 >> 13 = 3.
  const long ioprio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  seen.io_class = ioprio < 0 ? -1 : static_cast<int>(ioprio >> kIoprioClassShift);
  return seen;
}

TEST_F(QueueWorkerTest, StartedLoopRunsItsJobsAtBackgroundPriorityAndStopsOnRequest) {
  QueueWorker::Options options;
  options.max_parallel_jobs = 1;
  options.qos_refresh = [](queue::BackgroundQosMode, bool, std::uint8_t) {
    return queue::QosRuntimeState{.throttle_level = 0};
  };
  // Kept in a local and passed to the worker as an lvalue, so the test can still spawn on it
  // before the start and after the stop.
  scheduler::BackgroundRuntime runtime = one_thread_runtime();
  // What a thread of the runtime itself gets, for the I/O class: the kernel
  // may refuse it, and then nobody has it.
  std::promise<ThreadPriority> runtime_probe;
  // Runs before the worker starts, while the single thread is free; get() then blocks until the
  // reading is there.
  ASSERT_TRUE(runtime.spawn([&runtime_probe] { runtime_probe.set_value(priority_of_this_thread()); }));
  const ThreadPriority runtime_thread = runtime_probe.get_future().get();

  auto runner = std::make_shared<testing::FakeRunner>();
  // The scripts write from the runtime's thread while the test runs on its own, so the list needs
  // a lock.
  std::mutex seen_mu;
  std::vector<ThreadPriority> seen;  // guarded by seen_mu
  for (const char* video : {"v1", "v2"}) {
    runner->script(video, [&](const std::string&, const concurrency::CancelToken&) {
      std::lock_guard lock(seen_mu);
      seen.push_back(priority_of_this_thread());
      return Status(ok());
    });
    queue_job(video);
  }
  QueueWorker worker(services_, runner, runtime, std::move(options));
  ASSERT_TRUE(worker.start());
  EXPECT_THAT(console_.out(),
              HasSubstr("[QueueWorker] Starting background worker (max_parallel_jobs=1)...\n"));
  // A stop while a job runs would hand it back instead: wait for their end.
  for (int i = 0; i < 3000 && (job_state("v1") != "succeeded" || job_state("v2") != "succeeded");
       ++i) {
    // At most 3000 waits of 10 ms, about 30 seconds. If the jobs hang, the loop ends and the
    // checks below report it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.stop();
  EXPECT_EQ(runner->runs(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(job_state("v1"), "succeeded");
  EXPECT_EQ(job_state("v2"), "succeeded");
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const ThreadPriority& job_thread : seen) {
    EXPECT_EQ(job_thread.comm, "zarvo-bg");
    EXPECT_EQ(job_thread.nice, 19);
    // Compared with the probe and not with a fixed class, so the test also holds where the kernel
    // refuses the change.
    EXPECT_EQ(job_thread.io_class, runtime_thread.io_class);
  }
  EXPECT_EQ(runtime_thread.nice, 19);

  // The runtime is free again once the worker has stopped.
  std::promise<void> after;
  ASSERT_TRUE(runtime.spawn([&after] { after.set_value(); }));
  // The bounded wait turns a thread that is still occupied into a failed check, where get() would
  // block for good.
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(QueueWorkerTest, ScannerStartsWithAnEmptySessionTable) {
  Scanner scanner(std::make_shared<db::DbPool>(services_.pool), services_.app);
  EXPECT_EQ(scanner.session_count(), 0u);
  // Looking up an unknown id gives a null pointer, so callers have to check the result.
  EXPECT_EQ(scanner.session("any"), nullptr);
}

}  // namespace
}  // namespace zarvo::ingestion::worker
