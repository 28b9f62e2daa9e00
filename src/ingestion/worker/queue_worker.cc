/*
 * Runs the queue worker as one long task on a background runtime. start spawns loop, which repeats
 * run_pass and sleeps between passes until a wake, a timeout or a stop. A pass sets the number of
 * permits, takes back stale leases, requeues imports cut short, works on at most one job and
 * repairs video statuses; the job runs inside the pass, so later duties wait for it. Other threads
 * reach the loop through the stop token, the wake notifier, atomics and the locked set of
 * taken-over videos. stop returns once the loop task is destroyed, since that task points at the
 * worker.
 */
#include "ingestion/worker/queue_worker.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ai/feature_flags.h"
#include "ai/hardware/hal_status.h"
#include "base/console.h"
#include "base/log.h"
#include "base/time.h"
#include "base/uuid.h"
#include "concurrency/deadline.h"
#include "ingestion/worker/options_warning.h"
#include "queue/ingestion_queue_store.h"
#include "queue/nas_autotune_store.h"
#include "queue/run_owners.h"
#include "records/job_spec.h"
#include "records/options_loader.h"
#include "records/user_notice.h"
#include "runtime/performance_state.h"

namespace zarvo::ingestion::worker {
namespace {

using db::sqlite::Transaction;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kRepairWriteLimit{15};
constexpr std::int64_t kRerunPriority = 100;
constexpr std::int64_t kRerunMaxAttempts = 5;
constexpr std::string_view kLogTarget = "zarvo::ingestion::worker";

// What finalizing leaves behind once it is through (the statements below
// read it for the row `videos`): the search vectors recorded as complete,
// which happens only after every vector and its index are written, and, when
// the run asked for image-text vectors, the visual-search refinement recorded
// as completed after those vectors. An import without these was cut short
// (a run killed while storing vectors leaves them "refining").
constexpr const char* kFinalizingRecorded =
    "EXISTS (\n"
    "SELECT 1\n"
    "FROM processing_artifacts pa\n"
    "WHERE pa.owner_kind = 'video'\n"
    "AND pa.owner_id = videos.id\n"
    "AND pa.artifact_kind = 'search_vectors'\n"
    "AND pa.fidelity = 'canonical'\n"
    "AND (pa.lifecycle_state = 'canonical_ready'\n"
    "OR (pa.lifecycle_state = 'stale' AND pa.stale_reason = 'partial_vector_refresh_completed'))\n"
    "AND (\n"
    "COALESCE(CASE WHEN json_valid(videos.ingestion_options)\n"
    "THEN json_extract(videos.ingestion_options, '$.siglip') END, 0) = 0\n"
    "OR EXISTS (\n"
    "SELECT 1\n"
    "FROM processing_steps s\n"
    "WHERE s.video_id = videos.id\n"
    "AND s.phase = 'visual-search-refinement'\n"
    "AND s.message = 'Completed'\n"
    "AND s.created_at >= pa.updated_at\n"
    ")\n"
    ")\n"
    ")";

constexpr const char* kNoActiveJob =
    "NOT EXISTS (\n"
    "SELECT 1\n"
    "FROM ingestion_jobs q\n"
    "WHERE q.video_id = videos.id\n"
    "AND q.state IN ('queued', 'leased', 'running', 'paused')\n"
    ")";

// One kind of stored result is enough. The outer parentheses keep the ORs together when the
// fragment is joined with AND.
constexpr const char* kHasStoredAnalysis =
    "(\n"
    "EXISTS (SELECT 1 FROM transcriptions t WHERE t.video_id = videos.id)\n"
    "OR EXISTS (\n"
    "SELECT 1\n"
    "FROM video_scene_data vsd\n"
    "WHERE vsd.video_id = videos.id\n"
    "AND COALESCE(vsd.scene_count, 0) > 0\n"
    ")\n"
    "OR EXISTS (SELECT 1 FROM chapters c WHERE c.video_id = videos.id)\n"
    "OR EXISTS (SELECT 1 FROM face_appearances f WHERE f.video_id = videos.id)\n"
    ")";

// An 'imported' video with stored analysis and no active job is promoted
// only when its finalizing is recorded.
const std::string& repair_ready_statement() {
  // Built once, on first use. The transcription status changes in the same update, so a promoted
  // video with a transcript does not show up again in kRepairTranscription and is counted once.
  static const std::string sql = fmt::format(
      "UPDATE videos\n"
      "SET status = 'ready',\n"
      "transcription_status = CASE\n"
      "WHEN EXISTS (SELECT 1 FROM transcriptions t WHERE t.video_id = videos.id)\n"
      "THEN 'completed'\n"
      "ELSE transcription_status\n"
      "END,\n"
      "updated_at = CURRENT_TIMESTAMP\n"
      "WHERE status = 'imported'\n"
      "AND {}\n"
      "AND {}\n"
      "AND {}",
      kNoActiveJob, kHasStoredAnalysis, kFinalizingRecorded);
  return sql;
}

// The others are run again, once: a video whose latest job is such a rerun
// is left as it is, so a run that keeps ending short of finalizing (its file
// gone, say) is not queued forever.
const std::string& unfinished_imports_query() {
  // The bound value is the request source of a rerun. The COALESCE turns a video without jobs, or
  // whose latest spec is not valid JSON, into '', which differs from it, so such a video is still
  // picked. At most 64 rows come back, longest untouched first; the rest wait for a later repair.
  static const std::string sql = fmt::format(
      "SELECT id, file_path, ingestion_options\n"
      "FROM videos\n"
      "WHERE status = 'imported'\n"
      "AND ingestion_options IS NOT NULL\n"
      "AND {}\n"
      "AND {}\n"
      "AND NOT {}\n"
      "AND COALESCE((\n"
      "SELECT CASE WHEN json_valid(j.spec_json) THEN json_extract(j.spec_json, '$.requestSource') END\n"
      "FROM ingestion_jobs j\n"
      "WHERE j.video_id = videos.id\n"
      "ORDER BY j.created_at DESC, j.rowid DESC\n"
      "LIMIT 1\n"
      "), '') != ?\n"
      "ORDER BY updated_at ASC, id ASC\n"
      "LIMIT 64",
      kNoActiveJob, kHasStoredAnalysis, kFinalizingRecorded);
  return sql;
}

constexpr const char* kRepairTranscription =
    "UPDATE videos\n"
    "SET transcription_status = 'completed',\n"
    "updated_at = CURRENT_TIMESTAMP\n"
    "WHERE transcription_status != 'completed'\n"
    "AND NOT EXISTS (\n"
    "SELECT 1\n"
    "FROM ingestion_jobs q\n"
    "WHERE q.video_id = videos.id\n"
    "AND q.state IN ('queued', 'leased', 'running', 'paused')\n"
    ")\n"
    "AND EXISTS (\n"
    "SELECT 1\n"
    "FROM transcriptions t\n"
    "WHERE t.video_id = videos.id\n"
    ")";

constexpr const char* kQosSettings =
    "SELECT key, value FROM app_settings WHERE key IN ('background_qos_mode', "
    "'pause_on_battery_below_percent')";

// Every periodic duty runs in the first pass.
concurrency::Clock::TimePoint due_at_once(concurrency::Clock::TimePoint now, milliseconds period) {
  // With a clock at 1000 s and a period of 30 s this gives 970 s, so the first pass finds 1000 -
  // 970 >= 30 and the duty is due.
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < period) return now - since_epoch;  // as early as the clock goes
  return now - period;
}

}  // namespace

// CPU fallback forces 1 before anything else; then the profile or custom cap is limited by the
// CPUs. On 8 CPUs, 7 are usable, so Balanced gives 2 and Maximum 4; on 2 CPUs both give 1. With
// budget enforcement off the profile is ignored and 8 CPUs give 7.
std::uint64_t resolve_max_parallel_jobs(const ParallelJobsInputs& inputs) {
  if (inputs.cpu_fallback_active) return 1;
  std::uint64_t profile_limit = 2;
  if (inputs.custom_mode) {
    profile_limit = inputs.custom_parallel_jobs;
  } else {
    switch (inputs.profile) {
      case records::PerformanceProfile::kEfficient:
        profile_limit = 1;
        break;
      case records::PerformanceProfile::kBalanced:
        profile_limit = 2;
        break;
      case records::PerformanceProfile::kMaximum:
        profile_limit = 4;
        break;
    }
  }
  // One CPU is left free. An unknown count is treated as a single CPU, and testing for more than 1
  // first keeps the subtraction from reaching 0.
  const std::uint64_t cpus = inputs.available_parallelism && *inputs.available_parallelism > 1
                                 ? *inputs.available_parallelism - 1
                                 : 1;
  if (!inputs.budget_enforcement) return cpus;
  return std::max<std::uint64_t>(1, std::min(cpus, profile_limit));
}

std::uint64_t resolve_max_parallel_jobs() {
  ParallelJobsInputs inputs;
  inputs.custom_mode = runtime::get_performance_mode() == runtime::PerformanceMode::kCustom;
  inputs.custom_parallel_jobs = runtime::get_custom_performance_settings().parallel_jobs_cap;
  inputs.profile = runtime::get_performance_profile();
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus > 0) inputs.available_parallelism = cpus;
  inputs.budget_enforcement = ai::FeatureFlags::detect().ingestion_budget_enforcement_enabled;
  inputs.cpu_fallback_active = ai::hardware::is_cpu_fallback_active();
  return resolve_max_parallel_jobs(inputs);
}

// The process id alone could be reused by a later process; the UUID keeps the owners apart, also
// between two workers of one process.
std::string new_lease_owner_id() {
  return fmt::format("zarvo-{}-{}", static_cast<std::uint32_t>(::getpid()),
                     base::Uuid::new_v4().hyphenated());
}

Result<std::uint64_t> auto_repair_inconsistent_searchability_status(const db::DbState& db) {
  return db.write_tx("queue_worker.auto_repair_searchability_status", kRepairWriteLimit,
                     [](Transaction& tx) -> Result<std::uint64_t> {
                       ZARVO_ASSIGN_OR_RETURN(std::uint64_t ready,
                                              tx.execute(repair_ready_statement()));
                       ZARVO_ASSIGN_OR_RETURN(std::uint64_t transcribed,
                                              tx.execute(kRepairTranscription));
                       return ready + transcribed;
                     });
}

// Queues maintenance reruns for imports that stopped short of finalizing. is_running may be empty
// and queued may be null. An error ends the loop early, but jobs queued before it stay queued and
// are already listed in queued, which run_pass relies on.
Result<std::uint64_t> requeue_unfinished_imports(
    const WorkerServices& services, const std::function<bool(std::string_view)>& is_running,
    std::vector<std::string>* queued) {
  const std::string rerun_source(records::json_text(records::IngestionRequestSource::kMaintenance));
  ZARVO_ASSIGN_OR_RETURN(auto rows, services.pool.fetch_all(unfinished_imports_query(), rerun_source));
  // A run of another live process may be finalizing one of them now; a run
  // beside it would redo its whole ingest and undo its vectors.
  ZARVO_ASSIGN_OR_RETURN(const std::set<std::string> owned, queue::videos_with_live_owner(services.pool));
  queue::IngestionQueueStore store(services.db);
  std::uint64_t requeued = 0;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(auto file_path, row.get<std::string>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(auto stored, row.get<std::optional<std::string>>(std::size_t{2}));
    // A run of this process is still finalizing it.
    if (is_running && is_running(id)) continue;
    if (owned.contains(id)) continue;
    auto [options, parse_context] = records::load_and_validate_job_options(id, stored, "status_repair");
    log_options_parse_warning_once(parse_context);
    // Unusable options would only fail the video it imported; it stays as
    // it is, neither promoted nor run.
    if (parse_context.used_defaults) continue;
    records::IngestionJobSpec spec;
    spec.file_path = file_path;
    spec.options_json = records::to_json_text(options);
    // kResume keeps the rerun unforced: if a run of the video is already going, the job ends as a
    // duplicate.
    spec.reset_policy = records::IngestionResetPolicy::kResume;
    spec.submission_mode = records::IngestionSubmissionMode::kEnqueue;
    // This mark is what unfinished_imports_query looks for in the latest job to avoid queueing the
    // same video again.
    spec.request_source = records::IngestionRequestSource::kMaintenance;
    spec.requested_at_ms = base::now_ms_i64();
    ZARVO_TRY(store.enqueue_or_merge(id, file_path, spec.serialize(), kRerunPriority,
                                     kRerunMaxAttempts));
    ZARVO_INFO(kLogTarget, "queued an unfinished import of {} to run again", id);
    if (queued) queued->push_back(id);
    ++requeued;
  }
  return requeued;
}

// Fills in what the options leave out: the real clock, the standard QoS refresh and a computed job
// limit. The argument of value_or is evaluated even when a limit is given, so performance settings
// are read in both cases. The limit is at least 1, and the semaphore and current_permits_ start
// from the same number, which fit_permits depends on.
QueueWorker::QueueWorker(WorkerServices services, std::shared_ptr<IngestionJobRunner> runner,
                         scheduler::BackgroundRuntime runtime, Options options)
    : services_(std::move(services)),
      runner_(std::move(runner)),
      timings_(options.timings),
      clock_(options.clock ? std::move(options.clock) : concurrency::real_clock()),
      qos_refresh_(options.qos_refresh ? std::move(options.qos_refresh)
                                       : QosRefresh(&queue::refresh_qos_runtime_state)),
      on_step_(std::move(options.on_step)),
      library_shared_(std::move(options.library_shared)),
      lease_owner_(new_lease_owner_id()),
      max_parallel_jobs_(std::max<std::uint64_t>(
          options.max_parallel_jobs.value_or(resolve_max_parallel_jobs()), 1)),
      job_semaphore_(std::make_shared<concurrency::FairSemaphore>(max_parallel_jobs_)),
      current_permits_(max_parallel_jobs_),
      runtime_(std::move(runtime)) {
  const auto now = clock_->now();
  last_battery_notice_ = due_at_once(now, timings_.battery_notice_period);
  last_stale_recovery_ = due_at_once(now, timings_.stale_recovery_period);
  last_stats_ = due_at_once(now, timings_.stats_period);
  last_repair_ = due_at_once(now, timings_.repair_period);
}

QueueWorker::~QueueWorker() { stop(); }

namespace {

// Clears the worker's live-loop mark when the loop task is destroyed, run or
// not. Moved-from copies (the task is moved into the runtime's queue) do
// nothing.
class LoopLease {
 public:
  LoopLease(std::mutex& mu, std::condition_variable& ended, bool& live)
      : mu_(&mu), ended_(&ended), live_(&live) {}
  // The null mutex marks the moved-from object as empty; without it, its destructor would clear
  // the mark while the real task is still waiting to run.
  LoopLease(LoopLease&& other) noexcept
      : mu_(std::exchange(other.mu_, nullptr)), ended_(other.ended_), live_(other.live_) {}
  LoopLease& operator=(LoopLease&&) = delete;
  ~LoopLease() {
    if (!mu_) return;
    // Notified under the lock: the waiter may destroy the worker, and with
    // it these members, as soon as it can take the lock again.
    std::lock_guard lock(*mu_);
    *live_ = false;
    ended_->notify_all();
  }

 private:
  std::mutex* mu_;
  std::condition_variable* ended_;
  bool* live_;
};

}  // namespace

// start_mu_ is held throughout, so two callers cannot spawn two loops. After a refused spawn
// started_ stays false and start may be called again; after a stop it stays true, so a later start
// returns ok without a new loop.
Status QueueWorker::start() {
  std::lock_guard start_lock(start_mu_);
  if (started_) return ok();
  base::print_console_line(fmt::format(
      "[QueueWorker] Starting background worker (max_parallel_jobs={})...", max_parallel_jobs_));
  {
    // Set before the spawn: a stop arriving in between would otherwise see no live loop and return
    // while the task is about to run.
    std::lock_guard lock(loop_mu_);
    loop_live_ = true;
  }
  // A refused spawn destroys the task, whose lease clears the mark again.
  ZARVO_TRY(runtime_.spawn(
      [this, lease = LoopLease(loop_mu_, loop_ended_, loop_live_)] { loop(); }));
  started_ = true;
  return ok();
}

// Cancels first, then wakes, then waits, so the loop finds the token cancelled when it wakes. A
// running job is cancelled through the same token, yet stop blocks until it has wound down.
// Calling it from the loop task itself would wait forever.
void QueueWorker::stop() {
  stop_.cancel();
  wake_signal_.notify();
  std::unique_lock lock(loop_mu_);
  loop_ended_.wait(lock, [this] { return !loop_live_; });
}

// Cuts the sleep between passes short. During a pass it is not lost, because loop takes its ticket
// before the pass starts.
void QueueWorker::wake() { wake_signal_.notify(); }

// Blocks the caller until no job taken over from an ended process is leased, running or due, or
// until the worker is stopped. A failed query gives up the wait rather than repeating it.
void QueueWorker::finish_taken_over_runs() {
  // Checked this often: a run takes seconds at the least, so the wait
  // outlasts it by little.
  constexpr milliseconds kCheckEvery{200};
  concurrency::Notifier stopped;
  auto registration = stopped.notify_on_cancel(stop_);
  bool said = false;
  bool started;
  {
    std::lock_guard lock(start_mu_);
    started = started_;
  }
  while (!stop_.is_cancelled()) {
    const auto ticket = stopped.ticket();
    // What the first pass takes over is known only once it has run.
    if (!taken_over_known_.load()) {
      // In a worker that had not been started when this was called, no first pass can be counted
      // on, so waiting for one could last until the stop.
      if (!started) return;
      stopped.wait_until(ticket, concurrency::Deadline::after(*clock_, kCheckEvery));
      continue;
    }
    std::vector<std::string> videos;
    {
      std::lock_guard lock(taken_over_mu_);
      videos.assign(taken_over_.begin(), taken_over_.end());
    }
    // A due job waits for a claim only while the worker claims new work.
    const char* sql = new_work_paused_.load()
                          ? "SELECT COUNT(*) FROM ingestion_jobs WHERE video_id = ? AND state IN ('leased', 'running')"
                          : "SELECT COUNT(*) FROM ingestion_jobs WHERE video_id = ? AND (state IN ('leased', "
                            "'running') OR (state = 'queued' AND run_after_ts <= unixepoch()))";
    std::size_t open = 0;
    // Counts videos with open work. A retry due in 60 s has a run_after_ts in the future and is
    // not counted, so a failing job's back-off does not hold the caller.
    for (const std::string& video : videos) {
      auto active = services_.pool.fetch_scalar<std::int64_t>(sql, video);
      if (!active) {
        ZARVO_WARN(kLogTarget, "not waiting for the runs taken over from ended processes: {}",
                   active.error().message());
        return;
      }
      if (*active > 0) ++open;
    }
    if (open == 0) return;
    if (!said) {
      ZARVO_INFO(kLogTarget, "finishing {} run(s) that an ended process left unfinished before stopping", open);
      said = true;
    }
    stopped.wait_until(ticket, concurrency::Deadline::after(*clock_, kCheckEvery));
  }
}

void QueueWorker::loop() {
  auto registration = wake_signal_.notify_on_cancel(stop_);
  // Before the first claim: should this process die holding a lease, the
  // next start takes the job back at once rather than after its expiry.
  if (auto recorded = queue::record_lease_process(services_.db, lease_owner_); !recorded) {
    ZARVO_WARN(kLogTarget, "could not record the process of lease owner {}: {}", lease_owner_,
               recorded.error().message());
  }
  while (!stop_.is_cancelled()) {
    // Taken before the pass, so a wake or stop that comes during it makes the wait below return at
    // once and no new job sits out the idle wait.
    const auto ticket = wake_signal_.ticket();
    const milliseconds wait = run_pass();
    if (stop_.is_cancelled()) break;
    wake_signal_.wait_until(ticket, concurrency::Deadline::after(*clock_, wait));
  }
}

std::uint64_t QueueWorker::nas_limit() {
  auto settings = queue::load_nas_autotune_settings(services_.pool);
  const queue::NasAutotuneSettings nas = settings.value_or(queue::NasAutotuneSettings{});
  if (!nas.enabled) return max_parallel_jobs_;
  return queue::recommended_domain_limit(services_.pool, queue::kQueueAutotuneDomain,
                                         max_parallel_jobs_);
}

queue::QosRuntimeState QueueWorker::refresh_qos() {
  // These defaults hold when the query fails, a key is missing or its value cannot be read; a
  // database error therefore does not stop the pass.
  queue::BackgroundQosMode mode = queue::BackgroundQosMode::kAuto;
  bool pause_enabled = true;
  std::uint8_t threshold = queue::kDefaultBatteryPausePercent;
  if (auto rows = services_.pool.fetch_all(kQosSettings)) {
    for (const auto& row : *rows) {
      auto key = row.get<std::string>(std::size_t{0});
      auto value = row.get<std::optional<std::string>>(std::size_t{1});
      if (!key || !value || !*value) continue;
      if (*key == "background_qos_mode") {
        mode = queue::parse_background_qos_mode(**value);
      } else if (*key == "pause_on_battery_below_percent") {
        const auto setting = queue::parse_pause_on_battery_below_percent(**value);
        if (setting.kind == queue::PauseOnBatterySetting::Kind::kOff) {
          pause_enabled = false;
        } else if (setting.kind == queue::PauseOnBatterySetting::Kind::kPercent) {
          pause_enabled = true;
          threshold = setting.percent;
        }
      }
    }
  }
  std::tie(pause_enabled, threshold) =
      queue::sanitize_pause_on_battery_below_percent(pause_enabled, threshold);
  return qos_refresh_(mode, pause_enabled, threshold);
}

// Brings the semaphore's total, free and held together, towards the target; current_permits_ is
// that total and must change with it. With 4 permits, 3 of them held, and a target of 2, the free
// one goes, the next try fails and the total stays at 3 until a later pass.
void QueueWorker::fit_permits(std::uint64_t target) {
  if (target > current_permits_) {
    job_semaphore_->add_permits(target - current_permits_);
    current_permits_ = target;
    return;
  }
  // Only free permits can go now; those held by a running job go on a later
  // pass, once they are back.
  while (current_permits_ > target) {
    auto permit = job_semaphore_->try_acquire(1);
    if (!permit) break;
    permit->forget();
    --current_permits_;
  }
}

// Tells the user at once when the battery starts to lower the job limit and repeats it once per
// period (120 s by default) while that lasts. When it ends, the standing mark is cleared, so a new
// slowdown is announced at once even within the period.
void QueueWorker::battery_notice(const queue::QosRuntimeState& qos, std::uint64_t qos_cap,
                                 concurrency::Clock::TimePoint now) {
  if (!(qos.battery_slowdown && qos_cap < max_parallel_jobs_)) {
    battery_notice_standing_ = false;
    return;
  }
  const bool recent =
      battery_notice_standing_ && now - last_battery_notice_ < timings_.battery_notice_period;
  battery_notice_standing_ = true;
  if (recent) return;
  records::UserNotice notice{records::UserNoticeKind::kInfo, "notices.qos.battery_slowdown_title",
                           "notices.qos.battery_slowdown_message", std::nullopt};
  emit_ignoring_failure(services_.app, records::kUserNoticeEvent, records::to_json_value(notice));
  last_battery_notice_ = now;
}

// One round of the worker; returns how long to sleep. idleness is 0 when work was done, 1 when
// there was nothing to do and 2 when no permit was free. Only 1 leads to the idle wait; after
// work, or with permits short, the loop takes the busy wait and looks again sooner.
milliseconds QueueWorker::run_pass() {
  const std::uint64_t nas = nas_limit();
  const queue::QosRuntimeState qos = refresh_qos();
  const std::uint64_t qos_cap = queue::queue_concurrency_cap(max_parallel_jobs_, qos);
  // Both limits are raised to 1, since pausing is done through pause_new_work and not by taking
  // the last permit. With a QoS cap of 2 and a NAS limit of 3 the target is 2.
  fit_permits(std::min(std::max<std::uint64_t>(qos_cap, 1), std::max<std::uint64_t>(nas, 1)));
  // Read once for the whole pass. The periods therefore run from the start of a pass, even when a
  // long job delays the stats and the repair to its end.
  const auto now = clock_->now();
  battery_notice(qos, qos_cap, now);

  const bool recovery_due = now - last_stale_recovery_ >= timings_.stale_recovery_period;
  const bool stats_due = now - last_stats_ >= timings_.stats_period;
  const bool repair_due = now - last_repair_ >= timings_.repair_period;
  int idleness = 1;
  queue::IngestionQueueStore store(services_.db);
  const bool shared = (recovery_due || repair_due) && library_shared_ && library_shared_();

  std::vector<std::string> taken_over;
  if (recovery_due) {
    auto recovered = store.recover_stale_jobs(timings_.stale_retry_cap_secs, !shared, &taken_over);
    if (!recovered) {
      base::print_console_error_line(fmt::format(
          "[QueueWorker] Error recovering stale queue leases: {}", recovered.error().message()));
    } else if (*recovered > 0) {
      idleness = 0;
    }
    last_stale_recovery_ = now;
  }

  // Ahead of this pass's claim, so that a start whose process ends soon
  // (the bench runs one video and exits) still reaches an import that a dead
  // process left unfinished.
  if (repair_due && !shared) {
    std::vector<std::string> queued;
    auto requeued = requeue_unfinished_imports(
        services_, [this](std::string_view id) { return runner_->has_running_job(id); }, &queued);
    // Added before the result is checked: after an error, the videos queued up to then still have
    // to be waited for.
    taken_over.insert(taken_over.end(), queued.begin(), queued.end());
    if (!requeued) {
      base::print_console_error_line(fmt::format(
          "[QueueWorker] Error auto-repairing video status: {}", requeued.error().message()));
    } else if (*requeued > 0) {
      idleness = 0;
    }
  }

  if (!taken_over.empty()) {
    std::lock_guard lock(taken_over_mu_);
    taken_over_.insert(taken_over.begin(), taken_over.end());
  }
  // Set after the videos are in the set, so finish_taken_over_runs cannot take an unfilled set for
  // an empty one. Both duties must have come due in the same pass, as the constructor arranges for
  // the first.
  if (recovery_due && repair_due) taken_over_known_.store(true);

  new_work_paused_.store(qos.pause_new_work);
  if (!qos.pause_new_work && !stop_.is_cancelled()) {
    // Filled by position, so the order here must follow the fields of QueueJobContext.
    QueueJobContext context{services_, runner_, job_semaphore_, lease_owner_, max_parallel_jobs_,
                            timings_,  clock_,  stop_,          on_step_};
    auto turn = process_next_queue_job(context);
    if (!turn) {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Error processing queue job: {}", turn.error().message()));
    } else {
      const int r = static_cast<int>(*turn);
      // The numbers of QueueTurn double as idleness: a handled job or earlier work in this pass
      // keeps 0, otherwise a missing permit gives 2 and an empty queue 1.
      if (r == 0 || idleness == 0) {
        idleness = 0;
      } else {
        idleness = (r == 2 || idleness == 2) ? 2 : 1;
      }
    }
  }

  if (stats_due) {
    auto stats = store.get_stats(services_.pool);
    if (!stats) {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Error emitting queue stats: {}", stats.error().message()));
    } else {
      emit_ignoring_failure(services_.app, "ingestion-queue-stats", records::to_json_value(*stats));
    }
    last_stats_ = now;
  }

  if (repair_due) {
    auto repaired = auto_repair_inconsistent_searchability_status(services_.db);
    if (!repaired) {
      base::print_console_error_line(fmt::format(
          "[QueueWorker] Error auto-repairing video status: {}", repaired.error().message()));
    } else if (*repaired > 0) {
      base::print_console_line(
          fmt::format("[QueueWorker] Auto-repaired {} video status/transcription rows", *repaired));
      idleness = 0;
    }
    last_repair_ = now;
  }
  return idleness == 1 ? timings_.idle_wait : timings_.busy_wait;
}

}  // namespace zarvo::ingestion::worker
