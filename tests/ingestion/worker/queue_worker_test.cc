#include "ingestion/worker/queue_worker.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "fake_runner.h"
#include "ingestion/worker/scanner.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

class QueueWorkerTest : public testing::WorkerFixture {
 protected:
  QueueWorkerTest() : clock_(std::make_shared<concurrency::ManualClock>()) {
    exec("UPDATE app_settings SET value = 'false' WHERE key = 'nas_autotune_enabled'");
  }

  std::unique_ptr<QueueWorker> make_worker(std::uint64_t max_jobs) {
    QueueWorker::Options options;
    options.clock = clock_;
    options.max_parallel_jobs = max_jobs;
    options.qos_refresh = [this](queue::BackgroundQosMode, bool, std::uint8_t) { return qos_; };
    return std::make_unique<QueueWorker>(services_, std::make_shared<testing::FakeRunner>(),
                                         std::move(options));
  }
  std::size_t events(const char* name) { return sink_->events_named(name).size(); }

  std::shared_ptr<concurrency::ManualClock> clock_;
  queue::QosRuntimeState qos_{.throttle_level = 0};
};

TEST(QueueWorkerParallelism, ResolveMaxParallelJobs) {
  ParallelJobsInputs inputs;
  inputs.available_parallelism = 8;
  inputs.profile = model::PerformanceProfile::kBalanced;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 2u);
  inputs.profile = model::PerformanceProfile::kMaximum;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 4u);
  inputs.custom_mode = true;
  inputs.custom_parallel_jobs = 0;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 1u);
  inputs.budget_enforcement = false;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 7u);
  inputs.available_parallelism = 1;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 1u);
  inputs.available_parallelism = 8;
  inputs.cpu_fallback_active = true;
  EXPECT_EQ(resolve_max_parallel_jobs(inputs), 1u);
  const std::string owner = new_lease_owner_id();
  const std::string prefix = "zarvo-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(owner.rfind(prefix, 0), 0u) << owner;
  auto uuid = base::Uuid::parse(owner.substr(prefix.size()));
  ASSERT_TRUE(uuid) << owner;
  EXPECT_EQ(uuid->hyphenated(), owner.substr(prefix.size()));
  EXPECT_NE(new_lease_owner_id(), owner);
}

TEST_F(QueueWorkerTest, FirstPassRunsEveryDutyThenEachAtItsPeriod) {
  add_video("imported", dir_ / "a.mov", "", "imported");
  exec(
      "INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'imported', 'hi', 0, 1)");
  add_video("stale", dir_ / "b.mov", "", "importing");
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, lease_owner, "
      "lease_expires_ts, attempts, max_attempts, run_after_ts, created_at, updated_at) VALUES "
      "('j1', 'stale', '/b', '{}', 'running', 'dead', unixepoch() - 1, 1, 5, 0, 0, 0)");
  auto worker = make_worker(2);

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
  clock_->advance(seconds(9));
  (void)worker->run_pass();
  EXPECT_EQ(events("ingestion-queue-stats"), 1u);
  clock_->advance(seconds(1));
  (void)worker->run_pass();
  EXPECT_EQ(events("ingestion-queue-stats"), 2u);
  auto stats = sink_->events_named("ingestion-queue-stats").back().payload;
  EXPECT_EQ(stats.begin().key(), "queued");
}

TEST_F(QueueWorkerTest, QosLevelThreeLeavesOnePermitAndTheyComeBack) {
  auto worker = make_worker(4);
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
  EXPECT_EQ(sink_->events_named("user-notice")[0].payload.dump(),
            R"({"kind":"info","title":"notices.qos.battery_slowdown_title",)"
            R"("message":"notices.qos.battery_slowdown_message"})");
  clock_->advance(seconds(119));
  (void)worker->run_pass();
  EXPECT_EQ(events("user-notice"), 1u);
  clock_->advance(seconds(1));
  (void)worker->run_pass();
  EXPECT_EQ(events("user-notice"), 2u);
  // When the slowdown ends and starts again, the notice goes out at once.
  qos_.battery_slowdown = false;
  (void)worker->run_pass();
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
  EXPECT_EQ(worker->run_pass(), std::chrono::milliseconds(10000));
  EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE id = 'j1'"), "queued");
  EXPECT_EQ(events("ingestion-queue-stats"), 1u);
}

TEST_F(QueueWorkerTest, StartedLoopRunsAJobAndStopsOnRequest) {
  QueueWorker::Options options;
  options.max_parallel_jobs = 1;
  options.qos_refresh = [](queue::BackgroundQosMode, bool, std::uint8_t) {
    return queue::QosRuntimeState{.throttle_level = 0};
  };
  auto runner = std::make_shared<testing::FakeRunner>();
  QueueWorker worker(services_, runner, std::move(options));
  write_file(dir_ / "a.mov");
  add_video("v1", dir_ / "a.mov");
  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, "
      "max_attempts, run_after_ts, created_at, updated_at) VALUES ('j1', 'v1', '/a', '" +
      queue::testing::spec_json((dir_ / "a.mov").string()) + "', 'queued', 0, 5, 0, 0, 0)");
  ASSERT_TRUE(worker.start());
  EXPECT_THAT(console_.out(),
              HasSubstr("[QueueWorker] Starting background worker (max_parallel_jobs=1)...\n"));
  // A stop while the job runs would hand it back instead: wait for its end.
  auto state = [this] {
    return services_.pool.fetch_scalar<std::string>("SELECT state FROM ingestion_jobs WHERE id = 'j1'")
        .value_or("");
  };
  for (int i = 0; i < 1000 && state() != "succeeded"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.stop();
  EXPECT_EQ(runner->runs(), std::vector<std::string>{"v1"});
  EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE id = 'j1'"), "succeeded");
}

TEST_F(QueueWorkerTest, ScannerStartsWithAnEmptySessionTable) {
  Scanner scanner(std::make_shared<db::DbPool>(services_.pool), services_.app);
  EXPECT_EQ(scanner.session_count(), 0u);
  EXPECT_EQ(scanner.session("any"), nullptr);
}

}  // namespace
}  // namespace zarvo::ingestion::worker
