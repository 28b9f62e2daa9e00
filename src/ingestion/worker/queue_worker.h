// The background worker that drains the durable ingestion queue: each pass
// fits its job permits to power and network-volume health, takes back
// expired leases, runs one due job to its settlement, publishes queue
// statistics and repairs video statuses, then sleeps until woken or timed out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "concurrency/fair_semaphore.h"
#include "concurrency/notifier.h"
#include "ingestion/scheduler/background_runtime.h"
#include "ingestion/worker/job_runner.h"
#include "ingestion/worker/queue_job.h"
#include "ingestion/worker/queue_timings.h"
#include "ingestion/worker/worker_services.h"
#include "queue/qos_state.h"

namespace zarvo::ingestion::worker {

struct ParallelJobsInputs {
  bool custom_mode = false;
  std::uint32_t custom_parallel_jobs = 2;
  records::PerformanceProfile profile = records::PerformanceProfile::kBalanced;
  std::optional<std::size_t> available_parallelism;
  bool budget_enforcement = true;
  bool cpu_fallback_active = false;
};

// Never 0.
std::uint64_t resolve_max_parallel_jobs(const ParallelJobsInputs& inputs);
// The same from this process's performance settings, flags and CPU count.
std::uint64_t resolve_max_parallel_jobs();

// "zarvo-{pid}-{uuid v4}".
std::string new_lease_owner_id();

// Both statements in one write; the number of rows they changed. An
// 'imported' video is promoted only once its finalizing is recorded.
Result<std::uint64_t> auto_repair_inconsistent_searchability_status(const db::DbState& db);

// Queues again (at most 64 per call) the 'imported' videos with stored
// analysis whose finalizing is not recorded and that no job, run of this
// process (`is_running`) or run of another live process (its recorded
// runner) is working on, unless their latest job already was such a rerun.
// Returns how many were queued; `queued`, when given, receives their ids.
Result<std::uint64_t> requeue_unfinished_imports(
    const WorkerServices& services, const std::function<bool(std::string_view)>& is_running,
    std::vector<std::string>* queued = nullptr);

class QueueWorker {
 public:
  using QosRefresh =
      std::function<queue::QosRuntimeState(queue::BackgroundQosMode, bool, std::uint8_t)>;
  struct Options {
    QueueTimings timings;
    std::shared_ptr<concurrency::Clock> clock;       // real when null
    QosRefresh qos_refresh;                          // the process-wide QoS when empty
    std::optional<std::uint64_t> max_parallel_jobs;  // resolved when absent
    // Passed to each job (see QueueJobContext::on_step).
    std::function<void(std::string_view, std::string_view)> on_step;
    // Whether another live process holds the library now: then no run is
    // taken back or queued again for its owner having died, since a run of
    // that process may be judged dead from here by mistake. Empty: none does.
    std::function<bool()> library_shared;
  };

  // The loop, and every job it runs, runs on `runtime`'s background-priority
  // threads; the worker holds the runtime until it is destroyed.
  QueueWorker(WorkerServices services, std::shared_ptr<IngestionJobRunner> runner,
              scheduler::BackgroundRuntime runtime, Options options);
  ~QueueWorker();  // stops and waits for the loop
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  // Spawns the loop on the background runtime, where it keeps one thread
  // until stop(); a second call does nothing.
  Status start();
  // Ends the loop: a running job is cancelled and its row handed back
  // uncounted. Returns once the loop has ended.
  void stop();
  // Cuts the current (or next) wait short; one wake-up is stored.
  void wake();
  // For a start that ends once its own work is done (the bench): waits
  // while a run this worker took over from an ended process (an import it
  // queued again, a job it took back from a dead worker) is due or running,
  // since the orderly stop that follows would hand it back unfinished on
  // every such start. Ends early when the worker stops, and once such a run
  // is settled, paused or put off to a later retry.
  void finish_taken_over_runs();

  // One pass, for tests that drive the loop on a manual clock; returns the
  // wait that would follow it.
  std::chrono::milliseconds run_pass();

  std::uint64_t max_parallel_jobs() const { return max_parallel_jobs_; }
  const std::string& lease_owner() const { return lease_owner_; }
  std::size_t current_permits() const { return current_permits_; }
  const std::shared_ptr<concurrency::FairSemaphore>& job_semaphore() const {
    return job_semaphore_;
  }

 private:
  void loop();
  std::uint64_t nas_limit();
  queue::QosRuntimeState refresh_qos();
  void fit_permits(std::uint64_t target);
  void battery_notice(const queue::QosRuntimeState& qos, std::uint64_t qos_cap,
                      concurrency::Clock::TimePoint now);

  WorkerServices services_;
  std::shared_ptr<IngestionJobRunner> runner_;
  QueueTimings timings_;
  std::shared_ptr<concurrency::Clock> clock_;
  QosRefresh qos_refresh_;
  std::function<void(std::string_view, std::string_view)> on_step_;
  std::function<bool()> library_shared_;
  // Videos whose runs this worker took over from ended processes.
  std::mutex taken_over_mu_;
  std::set<std::string> taken_over_;  // guarded by taken_over_mu_
  // Whether the last pass claimed nothing new (QoS pause).
  std::atomic<bool> new_work_paused_{false};
  // Set once a pass has both recovered leases and queued unfinished imports.
  std::atomic<bool> taken_over_known_{false};
  std::string lease_owner_;
  std::uint64_t max_parallel_jobs_;
  std::shared_ptr<concurrency::FairSemaphore> job_semaphore_;
  concurrency::CancelToken stop_;
  // A wake raised during a pass ends the wait after it: the loop takes its
  // ticket before the pass, so one wake-up is stored however many arrive.
  concurrency::Notifier wake_signal_;

  // Loop state: touched only by the thread that runs passes.
  std::size_t current_permits_;
  bool battery_notice_standing_ = false;
  concurrency::Clock::TimePoint last_battery_notice_;
  concurrency::Clock::TimePoint last_stale_recovery_;
  concurrency::Clock::TimePoint last_stats_;
  concurrency::Clock::TimePoint last_repair_;

  scheduler::BackgroundRuntime runtime_;
  std::mutex start_mu_;
  bool started_ = false;  // guarded by start_mu_
  // Set while the loop task is queued or running on the runtime; the task
  // clears it when it ends or is dropped unrun, so stop() never waits for a
  // loop that cannot come.
  std::mutex loop_mu_;
  std::condition_variable loop_ended_;
  bool loop_live_ = false;  // guarded by loop_mu_
};

}  // namespace zarvo::ingestion::worker
