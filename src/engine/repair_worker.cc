/*
 * Replays queued face-vector repair jobs from two tables on one background thread. Each pass loads
 * the due jobs of both tables, merges them by age and replays them in turn; a success deletes the
 * row, and a failure stores the attempt count and the next retry time. The loop then sleeps until
 * the earliest retry time, a wake-up signal or a stop request. The stop flag is checked between
 * jobs and between sleeps, so a replay in progress is always finished.
 */
#include "engine/repair_worker.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/time.h"

namespace zarvo::engine {
namespace {

constexpr std::string_view kLogTarget = "zarvo::engine::repair_worker";

// Both tables hold the same kind of job: the outbox takes the ones whose
// insert into repair_jobs failed. Statements are fixed per table so no name
// is ever spliced into SQL.
struct JobTable {
  std::string_view name;
  // The columns are read by position in load_due_jobs, so both tables must select them in the same
  // order.
  std::string_view select_due;
  std::string_view select_next_due;
  std::string_view remove;
  // Both versions bind the same six values in the same order: attempts, error, state, next run
  // time, current time, id. The repair_jobs text numbers its parameters because it uses the state
  // and the current time twice.
  std::string_view record_failure;
};

constexpr std::array<JobTable, 2> kJobTables{{
    {"repair_jobs",
     "SELECT id, payload_json, attempts, max_attempts, created_at FROM repair_jobs "
     "WHERE kind = ? AND state = 'queued' AND run_after_ts <= ?",
     "SELECT MIN(run_after_ts) FROM repair_jobs WHERE kind = ? AND state = 'queued'",
     "DELETE FROM repair_jobs WHERE id = ?",
     "UPDATE repair_jobs SET attempts = ?1, last_error = ?2, state = ?3, run_after_ts = ?4, updated_at = ?5, "
     "finished_at = CASE WHEN ?3 = 'failed' THEN ?5 ELSE NULL END WHERE id = ?6"},
    {"repair_job_outbox",
     "SELECT id, payload_json, attempts, max_attempts, created_at FROM repair_job_outbox "
     "WHERE kind = ? AND state = 'queued' AND run_after_ts <= ?",
     "SELECT MIN(run_after_ts) FROM repair_job_outbox WHERE kind = ? AND state = 'queued'",
     "DELETE FROM repair_job_outbox WHERE id = ?",
     "UPDATE repair_job_outbox SET attempts = ?, last_error = ?, state = ?, run_after_ts = ?, updated_at = ? "
     "WHERE id = ?"},
}};

struct DueJob {
  const JobTable* table = nullptr;
  std::string id;
  std::string payload_json;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 1;
  std::int64_t created_at = 0;
};

// An unreadable table or row fails the whole load, so a pass never works from a partial list.
Result<std::vector<DueJob>> load_due_jobs(db::DbPool& pool, std::int64_t now) {
  std::vector<DueJob> jobs;
  for (const JobTable& table : kJobTables) {
    ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all(table.select_due, std::string(kFaceEmbeddingSyncKind), now));
    for (const auto& row : rows) {
      DueJob job;
      // Points into the constant table array, which lives as long as the program. The job is later
      // deleted or updated in the table it came from.
      job.table = &table;
      ZARVO_ASSIGN_OR_RETURN(job.id, row.get<std::string>(std::size_t{0}));
      ZARVO_ASSIGN_OR_RETURN(job.payload_json, row.get<std::string>(std::size_t{1}));
      ZARVO_ASSIGN_OR_RETURN(job.attempts, row.get<std::int64_t>(std::size_t{2}));
      ZARVO_ASSIGN_OR_RETURN(job.max_attempts, row.get<std::int64_t>(std::size_t{3}));
      ZARVO_ASSIGN_OR_RETURN(job.created_at, row.get<std::int64_t>(std::size_t{4}));
      jobs.push_back(std::move(job));
    }
  }
  // The rows come from two queries without an ORDER BY, so the age order is made here. Jobs
  // created at 200 (a), 100 (c) and 100 (b) run as b, c, a, with the id settling the tie.
  std::stable_sort(jobs.begin(), jobs.end(), [](const DueJob& a, const DueJob& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return jobs;
}

// Longest single sleep: the loop looks at its stop flag at least this often,
// since the wake-up signal is shared by the whole process.
constexpr std::chrono::milliseconds kWaitSlice{1000};

}  // namespace

// With the default options failure 1 waits 30 s, failure 2 waits 60 s and failure 7 waits 1920 s;
// failure 8 would reach 3840 s and is cut to 3600 s. Doubling stops once the maximum is reached,
// so a large attempt count cannot overflow the wait.
std::chrono::milliseconds repair_backoff(std::uint64_t attempts, const RepairWorkerOptions& options) {
  std::chrono::milliseconds wait = options.base_backoff;
  for (std::uint64_t i = 1; i < attempts && wait < options.max_backoff; ++i) wait *= 2;
  return std::min(wait, options.max_backoff);
}

// The signal is picked from options_, which is declared before notify_ and so is already
// initialized. The worker does not own it, so a signal passed in must outlive the worker.
RepairWorker::RepairWorker(db::DbPool pool, FaceEmbeddingSyncReplay replay, RepairWorkerOptions options)
    : pool_(std::move(pool)),
      replay_(std::move(replay)),
      options_(std::move(options)),
      notify_(options_.notify ? options_.notify : &runtime::repair_worker_notify()) {}

// The thread uses this object, so it has to end before the members are destroyed.
RepairWorker::~RepairWorker() { stop(); }

std::int64_t RepairWorker::now_ms() const { return options_.now_ms ? options_.now_ms() : base::now_ms_i64(); }

Status RepairWorker::start() {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) return ok();
  // Cleared before the thread starts, since an earlier stop leaves the flag set and the new loop
  // would end at once.
  stopping_.store(false);
  ZARVO_ASSIGN_OR_RETURN(thread_,
                         concurrency::start_thread({.name = std::string(kRepairWorkerThreadName)}, [this] { loop(); }));
  return ok();
}

void RepairWorker::stop() {
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  // The flag is set before the signal, so a loop woken by it sees the stop and does not go back to
  // sleep. Joining under the lock cannot deadlock, because the loop never takes thread_mu_.
  stopping_.store(true);
  notify_->notify_one();
  thread_.join();
}

Result<RepairPassReport> RepairWorker::run_pass() {
  RepairPassReport report;
  ZARVO_ASSIGN_OR_RETURN(auto jobs, load_due_jobs(pool_, now_ms()));
  for (const DueJob& job : jobs) {
    // A stop ends the pass early and still returns the counts so far. The flag stays set after
    // stop, so a direct call then replays nothing until start clears it.
    if (stopping_.load()) break;
    Status replayed = replay_ ? replay_(job.payload_json)
                              : make_error("no face embedding replay is configured", ErrorKind::kUnavailable);
    // Read again after the replay, so the backoff counts from the end of the attempt and not from
    // the start of the pass.
    const std::int64_t now = now_ms();
    if (replayed) {
      auto removed = pool_.execute(job.table->remove, job.id);
      if (!removed) {
        // The vectors are written; a later replay only writes them again.
        ZARVO_WARN(kLogTarget, "repair job {} replayed but not removed from {}: {}", job.id, job.table->name,
                   removed.error().message());
      }
      ++report.replayed;
      continue;
    }
    ++report.failed;
    const std::int64_t attempts = job.attempts + 1;
    // With max_attempts 3 and 2 stored attempts, this failure is the third and the job becomes
    // failed. Its row stays in the table, but both selects ask for queued rows and no longer find
    // it.
    const bool exhausted = attempts >= job.max_attempts;
    const std::string state = exhausted ? "failed" : "queued";
    // Attempts are raised to at least 1 before the cast, so a negative stored count cannot turn
    // into a huge unsigned one.
    const std::int64_t run_after =
        now + repair_backoff(static_cast<std::uint64_t>(std::max<std::int64_t>(attempts, 1)), options_).count();
    ZARVO_WARN(kLogTarget, "repair job {} ({}) failed attempt {} of {}: {}", job.id, job.table->name, attempts,
               job.max_attempts, replayed.error().message());
    auto updated =
        pool_.execute(job.table->record_failure, attempts, replayed.error().message(), state, run_after, now, job.id);
    if (!updated) {
      ZARVO_WARN(kLogTarget, "repair job {} failure not recorded in {}: {}", job.id, job.table->name,
                 updated.error().message());
    }
  }
  return report;
}

Result<std::optional<std::int64_t>> RepairWorker::next_due_ms() {
  std::optional<std::int64_t> next;
  for (const JobTable& table : kJobTables) {
    // MIN over no rows yields NULL, hence the optional inside the result: an empty queue is no
    // error.
    ZARVO_ASSIGN_OR_RETURN(auto due, pool_.fetch_scalar<std::optional<std::int64_t>>(
                                         table.select_next_due, std::string(kFaceEmbeddingSyncKind)));
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

void RepairWorker::loop() {
  while (!stopping_.load()) {
    if (auto pass = run_pass(); !pass) {
      ZARVO_WARN(kLogTarget, "repair pass failed: {}", pass.error().message());
    }
    // Sleep until the next job falls due or a new one is signalled.
    std::optional<std::int64_t> due;
    if (auto next = next_due_ms()) {
      due = *next;
    } else {
      ZARVO_WARN(kLogTarget, "repair queue not readable: {}", next.error().message());
      // If the queue cannot be read, the loop tries again after the base backoff instead of
      // spinning or waiting for a signal.
      due = now_ms() + options_.base_backoff.count();
    }
    while (!stopping_.load()) {
      const std::int64_t now = now_ms();
      if (due && *due <= now) break;
      auto slice = kWaitSlice;
      // A job due in 250 ms gives a 250 ms sleep, one due in 90 s gives 1000 ms slices. The check
      // above has already ruled out a zero or negative wait.
      if (due) slice = std::min(slice, std::chrono::milliseconds(*due - now));
      if (notify_->wait_for(slice)) break;
    }
  }
}

}  // namespace zarvo::engine
