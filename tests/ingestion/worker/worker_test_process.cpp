// A queue worker process for the fault-injection tests: the real worker loop
// and queue store on a library database, with a scripted job runner that
// imports two rows per video in one transaction, then finalizes the video
// (vectors, refinement, promotion) recording each step as the job lifecycle
// does, and can SIGKILL its own process at a chosen point of a chosen
// video's job, or wait there until a file appears. A direct run records this
// process as the video's runner for its length, as the job lifecycle does.
// It stops once no job is active and no import is left, or after a given
// number of worker passes, or, as the bench's start does, once its own
// video, run beside the started worker, is done and the runs the worker
// took over from ended processes are finished. A stalled run ends when its
// job is cancelled.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/uuid.h"
#include "db/runtime.h"
#include "db/state.h"
#include "ingestion/worker/queue_worker.h"
#include "queue/run_owners.h"
#include "records/ingestion_options.h"

namespace {

namespace db = zarvo::db;
namespace worker = zarvo::ingestion::worker;
using zarvo::Status;

struct Options {
  std::string db_path;
  std::string kill_video;
  // claimed, running (queue steps); start, mid, import, commit, vectors,
  // refinement, promote (the run)
  std::string kill_point;
  bool kill_every_time = false;
  // Run this video first, straight through the runner as the bench flow
  // does, with no queue job.
  std::string direct_video;
  std::string stall_point;
  // The stalled run goes on once this file exists.
  std::string stall_until;
  // The video that stalls when it is neither the direct one nor the one killed.
  std::string stall_video_override;
  // Run this video straight through the runner beside the started worker,
  // then finish what the worker took over and stop, as the bench does.
  std::string own_video;
  std::int64_t lease_secs = 3;
  // 0: run until drained.
  int passes = 0;

  // The video that stalls: the direct one, else the one killed.
  const std::string& stall_video() const {
    if (!stall_video_override.empty()) return stall_video_override;
    return direct_video.empty() ? kill_video : direct_video;
  }
};

zarvo::Result<db::DbState> open_database(const std::string& path) {
  ZARVO_ASSIGN_OR_RETURN(auto runtime, db::init_db_runtime_from_path(path));
  db::DbState state;
  state.set_runtime(std::move(runtime));
  return state;
}

constexpr int kVectorsPerVideo = 12;

void die() { ::raise(SIGKILL); }

class ProcessRunner final : public worker::IngestionJobRunner {
 public:
  ProcessRunner(Options options, db::DbPool pool)
      : o_(std::move(options)), pool_(std::move(pool)) {}

  Status run_local_pipeline_with_bundle_import(
      std::string_view video_id, std::string_view,
      const zarvo::records::IngestionOptions& options, bool) override {
    const std::string video(video_id);
    const bool victim = video == o_.kill_video && (o_.kill_every_time || !died_before(video));
    if (victim) note_death(video);
    {
      std::lock_guard lock(mu_);
      cancelled_.erase(video);
    }
    auto die_at = [&](std::string_view point) -> Status {
      if (victim && o_.kill_point == point) die();
      if (point == o_.stall_point && video == o_.stall_video()) {
        while (!std::filesystem::exists(o_.stall_until)) {
          if (cancelled(video)) return zarvo::make_error("Ingestion job was canceled");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      return zarvo::ok();
    };
    const bool direct = video == o_.direct_video || video == o_.own_video;
    if (direct) ZARVO_TRY(zarvo::queue::record_video_run_owner(pool_, video));
    Status ran = run(video, options, die_at);
    if (direct) ZARVO_TRY(zarvo::queue::forget_video_run_owner(pool_, video));
    return ran;
  }

  template <typename DieAt>
  Status run(const std::string& video, const zarvo::records::IngestionOptions& options, DieAt&& die_at) {
    ZARVO_TRY(die_at("start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ZARVO_TRY(die_at("mid"));
    {
      ZARVO_ASSIGN_OR_RETURN(auto tx, pool_.begin());
      ZARVO_TRY(tx.execute("INSERT OR REPLACE INTO test_imports (video_id, part) VALUES (?, 1)",
                           video));
      ZARVO_TRY(die_at("import"));
      ZARVO_TRY(tx.execute(
          "INSERT OR REPLACE INTO test_imports_second (video_id, part) VALUES (?, 2)", video));
      ZARVO_TRY(tx.execute(
          "INSERT OR REPLACE INTO video_scene_data (video_id, scene_count) VALUES (?, 3)", video));
      ZARVO_TRY(tx.execute(
          "UPDATE videos SET status = 'imported', ingestion_options = ? WHERE id = ?",
          zarvo::records::to_json_text(options), video));
      ZARVO_TRY(tx.commit());
    }
    ZARVO_TRY(die_at("commit"));
    // Finalizing, recorded as the job lifecycle records it: the vector
    // record goes "refining" before the first vector and complete after
    // the last, the refinement step after that, then the promotion.
    ZARVO_TRY(record_vectors(video, "refining"));
    ZARVO_TRY(pool_.execute("DELETE FROM test_vectors WHERE video_id = ?", video));
    for (int i = 0; i < kVectorsPerVideo; ++i) {
      ZARVO_TRY(pool_.execute("INSERT INTO test_vectors (video_id, n) VALUES (?, ?)", video, i));
      if (i == 3) ZARVO_TRY(die_at("vectors"));
    }
    ZARVO_TRY(record_vectors(video, "canonical_ready"));
    ZARVO_TRY(die_at("refinement"));
    ZARVO_TRY(pool_.execute(
        "INSERT INTO processing_steps (id, video_id, phase, message, progress) VALUES "
        "(?, ?, 'visual-search-refinement', 'Completed', 100.0)",
        zarvo::base::uuid_v4(), video));
    ZARVO_TRY(die_at("promote"));
    ZARVO_TRY(pool_.execute("UPDATE videos SET status = 'ready' WHERE id = ?", video));
    return zarvo::ok();
  }
  void cancel_job(std::string_view video_id) override {
    std::lock_guard lock(mu_);
    cancelled_.insert(std::string(video_id));
  }
  bool has_running_job(std::string_view) const override { return false; }

 private:
  bool died_before(const std::string& video) {
    auto n = pool_.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM test_deaths WHERE video_id = ?",
                                              video);
    return n && *n > 0;
  }
  void note_death(const std::string& video) {
    (void)pool_.execute("INSERT INTO test_deaths (video_id) VALUES (?)", video);
  }

  Status record_vectors(const std::string& video, const char* state) {
    ZARVO_TRY(pool_.execute(
            "INSERT INTO processing_artifacts (id, owner_kind, owner_id, artifact_kind, fidelity, "
            "lifecycle_state) VALUES (?, 'video', ?, 'search_vectors', 'canonical', ?) ON "
            "CONFLICT(owner_kind, owner_id, artifact_kind, fidelity) DO UPDATE SET "
            "lifecycle_state = excluded.lifecycle_state, updated_at = CURRENT_TIMESTAMP",
            "vectors-" + video, video, std::string(state)));
    return zarvo::ok();
  }

  bool cancelled(const std::string& video) {
    std::lock_guard lock(mu_);
    return cancelled_.contains(video);
  }

  Options o_;
  db::DbPool pool_;
  std::mutex mu_;
  std::set<std::string> cancelled_;  // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  Options o{args["--db"], args["--kill-video"], args["--kill-point"],
            args["--kill-every-time"] == "1", args["--direct-video"], args["--stall-point"],
            args["--stall-until"], "", ""};
  if (args.contains("--lease")) o.lease_secs = std::stoll(args["--lease"]);
  if (args.contains("--passes")) o.passes = std::stoi(args["--passes"]);
  o.stall_video_override = args["--stall-video"];
  o.own_video = args["--own-video"];
  auto state = open_database(o.db_path);
  if (!state) return 2;
  worker::WorkerServices services{zarvo::platform::shell::AppHandle(), *state, state->read_pool()};
  worker::QueueWorker::Options options;
  options.max_parallel_jobs = 1;
  options.timings.lease_secs = o.lease_secs;
  options.timings.heartbeat_period = std::chrono::milliseconds(500);
  options.timings.stale_recovery_period = std::chrono::milliseconds(300);
  options.timings.idle_wait = std::chrono::milliseconds(100);
  options.timings.busy_wait = std::chrono::milliseconds(20);
  options.timings.stale_retry_cap_secs = 0;
  options.qos_refresh = [](zarvo::queue::BackgroundQosMode, bool, std::uint8_t) {
    return zarvo::queue::QosRuntimeState{.throttle_level = 0};
  };
  auto died_before = [&state](const std::string& video) {
    auto n = state->read_pool().fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM test_deaths WHERE video_id = ?", video);
    return n && *n > 0;
  };
  options.on_step = [&](std::string_view step, std::string_view video) {
    if (step != o.kill_point || video != o.kill_video) return;
    if (!o.kill_every_time && died_before(std::string(video))) return;
    (void)state->read_pool().execute("INSERT INTO test_deaths (video_id) VALUES (?)",
                                     std::string(video));
    die();
  };
  auto runner = std::make_shared<ProcessRunner>(o, state->read_pool());
  if (!o.direct_video.empty()) {
    zarvo::records::IngestionOptions direct;
    direct.siglip = true;
    if (!runner->run_local_pipeline_with_bundle_import(o.direct_video, "", direct, false)) return 5;
  }
  auto runtime = zarvo::ingestion::scheduler::BackgroundRuntime::create();
  if (!runtime) return 3;
  worker::QueueWorker queue_worker(services, runner, *runtime, std::move(options));
  if (o.passes > 0) {
    for (int i = 0; i < o.passes; ++i) (void)queue_worker.run_pass();
    return 0;
  }
  if (!queue_worker.start()) return 3;
  if (!o.own_video.empty()) {
    zarvo::records::IngestionOptions own;
    own.siglip = true;
    if (!runner->run_local_pipeline_with_bundle_import(o.own_video, "", own, false)) return 5;
    queue_worker.finish_taken_over_runs();
    queue_worker.stop();
    return 0;
  }
  db::DbPool pool = state->read_pool();
  for (int i = 0; i < 2400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Done once no job is active and no import waits for the status repair
    // (the worker's first pass runs it).
    auto active = pool.fetch_scalar<std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM ingestion_jobs WHERE state IN ('queued', 'leased', "
        "'running', 'paused')) + (SELECT COUNT(*) FROM videos WHERE status = 'imported')");
    if (active && *active == 0) {
      queue_worker.stop();
      return 0;
    }
  }
  queue_worker.stop();
  return 4;
}
