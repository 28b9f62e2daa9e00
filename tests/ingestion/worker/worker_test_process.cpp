// A queue worker process for the fault-injection tests: the real worker loop
// and queue store on a library database, with a scripted job runner that
// imports two rows per video in one transaction and can SIGKILL its own
// process at a chosen point of a chosen video's job. It stops once no job
// is active any more.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "db/runtime.h"
#include "db/state.h"
#include "ingestion/worker/queue_worker.h"

namespace {

namespace db = zarvo::db;
namespace worker = zarvo::ingestion::worker;
using zarvo::Status;

struct Options {
  std::string db_path;
  std::string kill_video;
  std::string kill_point;  // start, mid, import, commit
  bool kill_every_time = false;
};

zarvo::Result<db::DbState> open_database(const std::string& path) {
  ZARVO_ASSIGN_OR_RETURN(auto runtime, db::init_db_runtime_from_path(path));
  db::DbState state;
  state.set_runtime(std::move(runtime));
  return state;
}

void die() { ::raise(SIGKILL); }

class ProcessRunner final : public worker::IngestionJobRunner {
 public:
  ProcessRunner(Options options, db::DbPool pool)
      : o_(std::move(options)), pool_(std::move(pool)) {}

  Status run_local_pipeline_with_bundle_import(std::string_view video_id, std::string_view,
                                               const zarvo::ingestion::model::IngestionOptions&,
                                               bool) override {
    const std::string video(video_id);
    const bool victim = video == o_.kill_video && (o_.kill_every_time || !died_before(video));
    if (victim) note_death(video);
    if (victim && o_.kill_point == "start") die();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (victim && o_.kill_point == "mid") die();
    ZARVO_ASSIGN_OR_RETURN(auto tx, pool_.begin());
    ZARVO_TRY(
        tx.execute("INSERT OR REPLACE INTO test_imports (video_id, part) VALUES (?, 1)", video));
    if (victim && o_.kill_point == "import") die();
    ZARVO_TRY(tx.execute(
        "INSERT OR REPLACE INTO test_imports_second (video_id, part) VALUES (?, 2)", video));
    ZARVO_TRY(tx.execute("UPDATE videos SET status = 'ready' WHERE id = ?", video));
    ZARVO_TRY(tx.commit());
    if (victim && o_.kill_point == "commit") die();
    return zarvo::ok();
  }
  void cancel_job(std::string_view) override {}

 private:
  bool died_before(const std::string& video) {
    auto n = pool_.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM test_deaths WHERE video_id = ?",
                                              video);
    return n && *n > 0;
  }
  void note_death(const std::string& video) {
    (void)pool_.execute("INSERT INTO test_deaths (video_id) VALUES (?)", video);
  }

  Options o_;
  db::DbPool pool_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  Options o{args["--db"], args["--kill-video"], args["--kill-point"],
            args["--kill-every-time"] == "1"};
  auto state = open_database(o.db_path);
  if (!state) return 2;
  worker::WorkerServices services{zarvo::platform::shell::AppHandle(), *state, state->read_pool()};
  worker::QueueWorker::Options options;
  options.max_parallel_jobs = 1;
  options.timings.lease_secs = 3;
  options.timings.heartbeat_period = std::chrono::milliseconds(500);
  options.timings.stale_recovery_period = std::chrono::milliseconds(300);
  options.timings.idle_wait = std::chrono::milliseconds(100);
  options.timings.busy_wait = std::chrono::milliseconds(20);
  options.timings.stale_retry_cap_secs = 0;
  options.qos_refresh = [](zarvo::ingestion::queue::BackgroundQosMode, bool, std::uint8_t) {
    return zarvo::ingestion::queue::QosRuntimeState{.throttle_level = 0};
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
  worker::QueueWorker queue_worker(services, std::make_shared<ProcessRunner>(o, state->read_pool()),
                                   std::move(options));
  if (!queue_worker.start()) return 3;
  db::DbPool pool = state->read_pool();
  for (int i = 0; i < 2400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto active = pool.fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ingestion_jobs WHERE state IN ('queued', 'leased', 'running', "
        "'paused')");
    if (active && *active == 0) {
      queue_worker.stop();
      return 0;
    }
  }
  queue_worker.stop();
  return 4;
}
