/*
 * Keeps the life cycle of ingestion jobs in the ingestion_jobs table. Submitting inserts a row or
 * merges into the video's active one; a worker then claims a due row, marks it running, extends
 * its lease with heartbeats and finally settles or releases it. Worker writes after the claim
 * match on the lease owner, so a worker that has lost its job changes nothing. Each operation that
 * changes jobs runs in one write transaction, and a job that ends as succeeded or failed queues
 * its deferred successor in the same transaction. Recovery takes back jobs whose worker went
 * silent or died.
 */
#include "queue/ingestion_queue_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/console.h"
#include "base/uuid.h"
#include "queue/queue_events.h"
#include "queue/queue_row.h"
#include "queue/queue_text.h"
#include "queue/run_owners.h"

namespace zarvo::queue {
namespace {

using db::sqlite::Transaction;
using std::chrono::seconds;

constexpr seconds kSubmitLimit{15};
constexpr seconds kClaimLimit{15};
constexpr seconds kSettleLimit{15};
constexpr seconds kShortWriteLimit{10};

// Succeeded, failed and canceled rows don't count as active, so a video in one of those states
// gets a fresh row on its next submit.
constexpr const char* kFindActiveRow =
    "SELECT id, state, next_spec_json FROM ingestion_jobs "
    "WHERE video_id = ? AND state IN ('queued', 'leased', 'running', 'paused') "
    "ORDER BY created_at DESC LIMIT 1";

// OR IGNORE turns a constraint conflict into zero inserted rows, which enqueue_or_merge reports as
// kAlreadyActive instead of an error.
constexpr const char* kInsertQueuedRow =
    "INSERT OR IGNORE INTO ingestion_jobs (id, video_id, file_path, spec_json, state, priority, "
    "attempts, max_attempts, run_after_ts, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, 'queued', ?, 0, ?, unixepoch(), unixepoch(), unixepoch())";

// A plain INSERT, unlike kInsertQueuedRow: a conflict here must surface as an error so that the
// surrounding settlement is rolled back and the successor isn't lost.
constexpr const char* kInsertPromotedRow =
    "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, next_spec_json, state, "
    "pause_requested, priority, attempts, max_attempts, run_after_ts, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, NULL, 'queued', 0, ?, 0, ?, unixepoch(), unixepoch(), unixepoch())";

// Replaces the work of a waiting row but keeps its id, created_at, attempts and max_attempts, so a
// job with 2 of 3 attempts used still has one left. A queued row becomes due at once, which ends
// any retry delay; a paused one stays paused. Assignments in an UPDATE read the old row, so both
// CASE expressions see the state before the change.
constexpr const char* kRewriteWaitingRow =
    "UPDATE ingestion_jobs SET file_path = ?, spec_json = ?, next_spec_json = NULL, "
    "priority = ?, pause_requested = CASE WHEN state = 'paused' THEN 1 ELSE 0 END, "
    "run_after_ts = CASE WHEN state = 'queued' THEN unixepoch() ELSE run_after_ts END, "
    "updated_at = unixepoch() WHERE id = ?";

// There is one slot for deferred work, so a newer submission overwrites the one waiting there.
constexpr const char* kDeferBehindRow =
    "UPDATE ingestion_jobs SET next_spec_json = ?, updated_at = unixepoch() WHERE id = ?";

// Selects and leases in a single statement. The lowest priority number goes first and the oldest
// row breaks a tie: priority 0 runs before priority 10 even if it was queued later. The attempt is
// counted here, at the claim, so a worker that dies without reporting has still used one.
// RETURNING gives the values after the update, so the caller sees state 'leased' and the raised
// attempt count.
constexpr const char* kClaim =
    "WITH candidate AS ("
    " SELECT id"
    " FROM ingestion_jobs"
    " WHERE state = 'queued'"
    " AND pause_requested = 0"
    " AND run_after_ts <= unixepoch()"
    " ORDER BY priority ASC, created_at ASC"
    " LIMIT 1"
    ")"
    " UPDATE ingestion_jobs"
    " SET state = 'leased',"
    " lease_owner = ?1,"
    " lease_expires_ts = unixepoch() + ?2,"
    " attempts = attempts + 1,"
    " updated_at = unixepoch()"
    " WHERE id = (SELECT id FROM candidate)"
    " RETURNING id, video_id, file_path, spec_json, next_spec_json, state, priority, "
    "pause_requested, attempts, max_attempts, run_after_ts, lease_owner, lease_expires_ts, "
    "last_error, created_at, updated_at, started_at, finished_at";

// The new expiry counts from now, not from the old expiry. The old one isn't checked, so a late
// heartbeat still renews a lease that recovery hasn't taken back yet.
constexpr const char* kHeartbeat =
    "UPDATE ingestion_jobs SET lease_expires_ts = unixepoch() + ?, updated_at = unixepoch() "
    "WHERE id = ? AND lease_owner = ? AND state IN ('leased', 'running')";

// Matches only a leased row, so a second call changes nothing. COALESCE keeps the first start time
// when a job runs again after a retry.
constexpr const char* kMarkRunning =
    "UPDATE ingestion_jobs SET state = 'running', started_at = COALESCE(started_at, unixepoch()), "
    "updated_at = unixepoch() WHERE id = ? AND lease_owner = ? AND state = 'leased'";

constexpr const char* kReadOwnedForSuccess =
    "SELECT video_id, next_spec_json, priority, max_attempts FROM ingestion_jobs "
    "WHERE id = ? AND lease_owner = ?";

constexpr const char* kMarkSucceeded =
    "UPDATE ingestion_jobs SET state = 'succeeded', pause_requested = 0, lease_owner = NULL, "
    "lease_expires_ts = NULL, last_error = NULL, next_spec_json = NULL, "
    "finished_at = unixepoch(), updated_at = unixepoch() WHERE id = ? AND lease_owner = ?";

constexpr const char* kReadOwnedForFailure =
    "SELECT attempts, max_attempts, video_id, priority, next_spec_json FROM ingestion_jobs "
    "WHERE id = ? AND lease_owner = ?";

constexpr const char* kMarkFailed =
    "UPDATE ingestion_jobs SET state = 'failed', pause_requested = 0, lease_owner = NULL, "
    "lease_expires_ts = NULL, last_error = ?, next_spec_json = NULL, finished_at = unixepoch(), "
    "updated_at = unixepoch() WHERE id = ? AND lease_owner = ?";

// Attempts and next_spec_json are left as they are: the count drives the next delay, and deferred
// work keeps waiting until the job ends for good.
constexpr const char* kScheduleRetry =
    "UPDATE ingestion_jobs SET state = 'queued', pause_requested = 0, lease_owner = NULL, "
    "lease_expires_ts = NULL, last_error = ?, run_after_ts = unixepoch() + ?, "
    "updated_at = unixepoch() WHERE id = ? AND lease_owner = ?";

constexpr const char* kReadForAbort =
    "SELECT state, pause_requested, lease_owner FROM ingestion_jobs WHERE id = ?";

// pause_requested is left set, which agrees with the value kRewriteWaitingRow gives to paused
// rows.
constexpr const char* kAbortToPaused =
    "UPDATE ingestion_jobs SET state = 'paused', lease_owner = NULL, lease_expires_ts = NULL, "
    "finished_at = NULL, updated_at = unixepoch() WHERE id = ? AND lease_owner = ?";

constexpr const char* kAbortToCanceled =
    "UPDATE ingestion_jobs SET state = 'canceled', pause_requested = 0, lease_owner = NULL, "
    "lease_expires_ts = NULL, finished_at = unixepoch(), updated_at = unixepoch() "
    "WHERE id = ? AND lease_owner = ?";

// An expiry equal to the current second already counts as run out, and a held row without an
// expiry is stale too. The outer parentheses matter because the text is pasted in front of another
// OR and inside a CASE.
constexpr const char* kLeaseRanOut =
    "((state = 'leased' AND (lease_expires_ts IS NULL OR lease_expires_ts <= unixepoch())) "
    "OR (state = 'running' AND (lease_owner IS NULL OR lease_expires_ts IS NULL "
    "OR lease_expires_ts <= unixepoch())))";

// Held rows whose lease ran out, and held rows of a worker whose process is
// known (it may have died with its lease still running).
const std::string& select_stale_statement() {
  // Formatted once, on first use. The second half of the WHERE also returns rows whose lease is
  // still valid, so a returned row is only a candidate: the caller has to look at lease_ran_out
  // and lease_process before touching it.
  static const std::string sql = fmt::format(
      "SELECT id, video_id, attempts, max_attempts, pause_requested, priority, next_spec_json, "
      "CASE WHEN {0} THEN 1 ELSE 0 END AS lease_ran_out, "
      "(SELECT p.process FROM queue_lease_processes p WHERE p.lease_owner = ingestion_jobs.lease_owner) "
      "AS lease_process "
      "FROM ingestion_jobs "
      "WHERE {0} "
      "OR (state IN ('leased', 'running') AND lease_owner IN (SELECT lease_owner FROM queue_lease_processes))",
      kLeaseRanOut);
  return sql;
}

constexpr const char* kStaleToPaused =
    "UPDATE ingestion_jobs SET state = 'paused', lease_owner = NULL, lease_expires_ts = NULL, "
    "updated_at = unixepoch() WHERE id = ?";

// The stale updates match on id alone because the owner may be null or gone. They rely on running
// in the same transaction as the select that found the row.
constexpr const char* kStaleToRetry =
    "UPDATE ingestion_jobs SET state = 'queued', lease_owner = NULL, lease_expires_ts = NULL, "
    "last_error = ?, run_after_ts = unixepoch() + ?, updated_at = unixepoch() WHERE id = ?";

constexpr const char* kStaleToFailed =
    "UPDATE ingestion_jobs SET state = 'failed', pause_requested = 0, lease_owner = NULL, "
    "lease_expires_ts = NULL, last_error = ?, next_spec_json = NULL, finished_at = unixepoch(), "
    "updated_at = unixepoch() WHERE id = ?";

// This column takes SQLite's text timestamp, whereas the job rows store Unix seconds, so the two
// can't be compared directly.
constexpr const char* kVideoFailed =
    "UPDATE videos SET status = 'failed', status_message = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";

// Gives back the attempt that the claim counted, because a stop is not a failure: a first run goes
// from 1 back to 0. MAX keeps the count from going negative. The row is due again at once unless a
// pause was requested.
constexpr const char* kReleaseForStop =
    "UPDATE ingestion_jobs SET "
    "state = CASE WHEN pause_requested = 1 THEN 'paused' ELSE 'queued' END, "
    "attempts = MAX(attempts - 1, 0), lease_owner = NULL, lease_expires_ts = NULL, "
    "run_after_ts = unixepoch(), updated_at = unixepoch() "
    "WHERE id = ? AND lease_owner = ? AND state IN ('leased', 'running')";

// A queued row counts as queued when it is due and as retrying when it has earlier attempts and a
// later due time. The oldest age covers both, since it looks at the state alone. SUM over an empty
// table is NULL, hence the COALESCE; the age has none and stays NULL when nothing is queued.
constexpr const char* kStats =
    "SELECT "
    "COALESCE(SUM(CASE WHEN state = 'queued' AND run_after_ts <= unixepoch() THEN 1 ELSE 0 END), 0)"
    " AS queued, "
    "COALESCE(SUM(CASE WHEN state = 'paused' THEN 1 ELSE 0 END), 0) AS paused, "
    "COALESCE(SUM(CASE WHEN state = 'leased' THEN 1 ELSE 0 END), 0) AS leased, "
    "COALESCE(SUM(CASE WHEN state = 'running' THEN 1 ELSE 0 END), 0) AS running, "
    "COALESCE(SUM(CASE WHEN state = 'queued' AND attempts > 0 AND run_after_ts > unixepoch() "
    "THEN 1 ELSE 0 END), 0) AS retrying, "
    "COALESCE(SUM(CASE WHEN state = 'failed' AND updated_at >= unixepoch() - 86400 "
    "THEN 1 ELSE 0 END), 0) AS failed_recent, "
    "unixepoch() - MIN(CASE WHEN state = 'queued' THEN created_at END) "
    "AS oldest_queued_age_seconds "
    "FROM ingestion_jobs";

std::string new_job_id() { return base::Uuid::new_v4().hyphenated(); }

bool is_blank(std::string_view text) {
  return base::trim_ascii(text).empty();
}

// Runs inside the settling transaction, so a failed insert undoes the
// settlement too.
Status promote_deferred_successor_if_present(Transaction& tx, const std::string& video_id,
                                             const std::optional<std::string>& next_spec_json,
                                             std::int64_t priority, std::int64_t max_attempts) {
  std::optional<records::IngestionJobSpec> spec = parse_optional_next_spec(next_spec_json);
  // No deferred work is the normal case and leaves the settlement as it is.
  if (!spec) return ok();
  if (is_blank(spec->file_path)) {
    base::print_console_error_line(fmt::format(
        "[IngestionQueueStore] dropping deferred successor for {} with empty file_path", video_id));
    // Returns success on purpose: an error would roll back the settlement of the finished job
    // because of a successor that can't run.
    return ok();
  }
  // The successor starts with a new id and zero attempts, and inherits priority and attempt limit
  // from the finished job. The limit is raised to at least 1.
  ZARVO_TRY(tx.execute(kInsertPromotedRow, new_job_id(), video_id, spec->file_path,
                       spec->serialize(), priority, std::max<std::int64_t>(max_attempts, 1)));
  return ok();
}

// Builds the event for both outcomes of a failure: a warning of type "queue.retry." plus the kind
// when another attempt is scheduled, otherwise an error of type "queue.failure." plus the kind.
// Callers must set the outcome's resolution first, because it selects the branch.
OperationalEvent failure_event(const std::string& job_id, const std::string& video_id,
                               const std::string& error_text, records::QueueFailureDisposition disposition,
                               const records::QueueFailureOutcome& outcome) {
  const std::string kind(normalize_failure_kind(error_text));
  const bool retrying = outcome.resolution == records::QueueFailureResolution::kRetrying;
  OperationalEvent event;
  event.category = db::ObservabilityEventCategory::kIngestion;
  event.video_id = video_id;
  if (retrying) {
    event.severity = db::ObservabilityEventSeverity::kWarning;
    event.event_type = "queue.retry." + kind;
    event.message = fmt::format("Queue job {} scheduled retry after failure kind {}", job_id, kind);
  } else {
    event.severity = db::ObservabilityEventSeverity::kError;
    event.event_type = "queue.failure." + kind;
    event.message = fmt::format("Queue job {} reached max attempts (kind {})", job_id, kind);
  }
  // An ordered object keeps the keys in the order they are added here.
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["attempts"] = outcome.attempts;
  details["error"] = error_text;
  details["failureDisposition"] = std::string(event_text(disposition));
  details["failureKind"] = kind;
  details["jobId"] = job_id;
  details["maxAttempts"] = outcome.max_attempts;
  // Written as an explicit null when no retry is scheduled, so the key is present in both cases.
  details["retryAfterSeconds"] = outcome.retry_delay_secs
                                     ? nlohmann::ordered_json(*outcome.retry_delay_secs)
                                     : nlohmann::ordered_json(nullptr);
  event.details = std::move(details);
  return event;
}

}  // namespace

// Doubles from 5 seconds and stops at the cap: attempts 1, 2, 3 and 4 give 5, 10, 20 and 40, and
// with a cap of 60 the fifth gives 60 instead of 80. The exponent is held between 0 and 20, so the
// shift can't overflow (5 << 20 is 5242880) and a count of 0 behaves like 1. A cap below 1 is
// treated as 1.
std::int64_t retry_delay_secs(std::int64_t attempts, std::int64_t retry_cap_secs) {
  const std::int64_t cap = std::max<std::int64_t>(retry_cap_secs, 1);
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts - 1, 0, 20);
  return std::min<std::int64_t>(std::int64_t{5} << exponent, cap);
}

Result<records::QueueSubmitOutcome> IngestionQueueStore::enqueue_or_merge(
    std::string_view video_id, std::string_view file_path, std::string_view spec_json,
    std::int64_t priority, std::optional<std::int64_t> max_attempts) const {
  // Done before the transaction, so a spec that is rejected never reaches the database. The
  // canonical text is also what makes the string comparison with a stored successor below
  // meaningful.
  ZARVO_ASSIGN_OR_RETURN(std::string canonical,
                         canonicalize_spec_json(spec_json, video_id, file_path));
  const std::int64_t attempts_allowed =
      std::max<std::int64_t>(max_attempts.value_or(kDefaultMaxAttempts), 1);
  // The lambda owns copies of its string inputs and can be run again if the transaction is
  // retried. The lookup and the write that depends on it share the transaction, so the row can't
  // change state between them.
  return db_.write_tx(
      "queue.enqueue_or_merge", kSubmitLimit,
      [video = std::string(video_id), path = std::string(file_path), canonical, priority,
       attempts_allowed](Transaction& tx) -> Result<records::QueueSubmitOutcome> {
        ZARVO_ASSIGN_OR_RETURN(auto active, tx.fetch_optional(kFindActiveRow, video));
        if (!active) {
          ZARVO_ASSIGN_OR_RETURN(std::uint64_t inserted,
                                 tx.execute(kInsertQueuedRow, new_job_id(), video, path,
                                            canonical, priority, attempts_allowed));
          return inserted == 0 ? records::QueueSubmitOutcome::kAlreadyActive
                               : records::QueueSubmitOutcome::kInserted;
        }
        ZARVO_ASSIGN_OR_RETURN(auto id, active->get<std::string>("id"));
        ZARVO_ASSIGN_OR_RETURN(auto state, active->get<std::string>("state"));
        ZARVO_ASSIGN_OR_RETURN(auto successor,
                               active->get<std::optional<std::string>>("next_spec_json"));
        if (state == "queued" || state == "paused") {
          if (successor) {
            // A waiting row can carry deferred work, for example after a retry was scheduled. If
            // the same work is submitted again, it is already in line and nothing is written. A
            // stored spec that can't be canonicalized doesn't count as equal, so the row is
            // rewritten.
            auto stored = canonicalize_spec_json(*successor, video, path);
            if (stored && *stored == canonical) return records::QueueSubmitOutcome::kUpdatedDeferred;
          }
          ZARVO_TRY(tx.execute(kRewriteWaitingRow, path, canonical, priority, id));
          return records::QueueSubmitOutcome::kUpdatedQueued;
        }
        // The row is leased or running, and its spec must not change under the worker. Only the
        // spec is deferred; the priority and attempt limit of this submission aren't stored, and
        // the successor later takes those of the current row.
        ZARVO_TRY(tx.execute(kDeferBehindRow, canonical, id));
        return records::QueueSubmitOutcome::kUpdatedDeferred;
      });
}

Result<std::optional<records::QueueClaimResult>> IngestionQueueStore::claim_next_job(
    std::string_view lease_owner, std::int64_t lease_secs) const {
  // A lease of zero or less would be expired the moment it was granted, so at least one second is
  // given.
  const std::int64_t lease = std::max<std::int64_t>(lease_secs, 1);
  return db_.write_tx(
      "queue.claim_next_job", kClaimLimit,
      [owner = std::string(lease_owner), lease](Transaction& tx)
          -> Result<std::optional<records::QueueClaimResult>> {
        ZARVO_ASSIGN_OR_RETURN(auto rows, tx.fetch_all(kClaim, owner, lease));
        // Nothing due is a normal result, not an error.
        if (rows.empty()) return std::optional<records::QueueClaimResult>();
        // If the row can't be decoded, the error undoes the claim as well, so the job doesn't stay
        // leased and its attempt isn't used up.
        ZARVO_ASSIGN_OR_RETURN(records::QueueJob job, read_queue_job(rows.front()));
        return std::optional<records::QueueClaimResult>(records::QueueClaimResult{std::move(job)});
      });
}

Result<bool> IngestionQueueStore::heartbeat(std::string_view job_id, std::string_view lease_owner,
                                            std::int64_t lease_secs) const {
  const std::int64_t lease = std::max<std::int64_t>(lease_secs, 1);
  return db_.write_tx("queue.heartbeat", kShortWriteLimit,
                      [id = std::string(job_id), owner = std::string(lease_owner),
                       lease](Transaction& tx) -> Result<bool> {
                        ZARVO_ASSIGN_OR_RETURN(auto changed,
                                               tx.execute(kHeartbeat, lease, id, owner));
                        // False means the caller no longer holds the job, for instance because
                        // recovery took it back or it was already settled.
                        return changed > 0;
                      });
}

Result<bool> IngestionQueueStore::mark_running(std::string_view job_id,
                                               std::string_view lease_owner) const {
  return db_.write_tx("queue.mark_running", kShortWriteLimit,
                      [id = std::string(job_id),
                       owner = std::string(lease_owner)](Transaction& tx) -> Result<bool> {
                        ZARVO_ASSIGN_OR_RETURN(auto changed, tx.execute(kMarkRunning, id, owner));
                        // Also false when the job is already running, since only a leased row
                        // matches.
                        return changed > 0;
                      });
}

Status IngestionQueueStore::mark_succeeded(std::string_view job_id,
                                           std::string_view lease_owner) const {
  return db_.write_tx(
      "queue.mark_succeeded", kSettleLimit,
      [id = std::string(job_id), owner = std::string(lease_owner)](Transaction& tx) -> Status {
        ZARVO_ASSIGN_OR_RETURN(auto row, tx.fetch_optional(kReadOwnedForSuccess, id, owner));
        // A job that is gone or held by another owner is accepted silently, so a late success
        // changes nothing. In the same situation mark_failed_or_retry returns kNotFound.
        if (!row) return ok();
        ZARVO_ASSIGN_OR_RETURN(auto video_id, row->get<std::string>("video_id"));
        ZARVO_ASSIGN_OR_RETURN(auto successor,
                               row->get<std::optional<std::string>>("next_spec_json"));
        ZARVO_ASSIGN_OR_RETURN(auto priority, row->get<std::int64_t>("priority"));
        ZARVO_ASSIGN_OR_RETURN(auto max_attempts, row->get<std::int64_t>("max_attempts"));
        // The successor was read above because this update clears next_spec_json. The row also has
        // to leave the active states before the insert, so the video doesn't have two active rows
        // at once.
        ZARVO_TRY(tx.execute(kMarkSucceeded, id, owner));
        return promote_deferred_successor_if_present(tx, video_id, successor, priority,
                                                     max_attempts);
      });
}

Result<QueueFailureReport> IngestionQueueStore::mark_failed_or_retry(
    std::string_view job_id, std::string_view lease_owner, std::string_view error_text,
    std::int64_t retry_cap_secs, records::QueueFailureDisposition disposition) const {
  // Copied outside the transaction because the event after it needs both values again.
  const std::string id(job_id);
  const std::string error(error_text);
  auto settled = db_.write_tx(
      "queue.mark_failed_or_retry", kSettleLimit,
      [id, owner = std::string(lease_owner), error, retry_cap_secs,
       disposition](Transaction& tx) -> Result<QueueFailureReport> {
        ZARVO_ASSIGN_OR_RETURN(auto row, tx.fetch_optional(kReadOwnedForFailure, id, owner));
        if (!row) {
          return make_errorf(ErrorKind::kNotFound,
                             "queue job not found or lease owner mismatch id={}", id);
        }
        QueueFailureReport report;
        ZARVO_ASSIGN_OR_RETURN(report.outcome.attempts, row->get<std::int64_t>("attempts"));
        ZARVO_ASSIGN_OR_RETURN(report.outcome.max_attempts,
                               row->get<std::int64_t>("max_attempts"));
        ZARVO_ASSIGN_OR_RETURN(report.video_id, row->get<std::string>("video_id"));
        ZARVO_ASSIGN_OR_RETURN(auto priority, row->get<std::int64_t>("priority"));
        ZARVO_ASSIGN_OR_RETURN(auto successor,
                               row->get<std::optional<std::string>>("next_spec_json"));
        // The claim already counted the current attempt. With a limit of 3, failures at attempts 1
        // and 2 are retried and the one at 3 is final; a terminal failure is final at any count.
        const bool final = disposition == records::QueueFailureDisposition::kTerminal ||
                           report.outcome.attempts >= report.outcome.max_attempts;
        if (final) {
          ZARVO_TRY(tx.execute(kMarkFailed, error, id, owner));
          // Deferred work is promoted only on this final path. On a retry it stays in the row and
          // waits for the job to end.
          ZARVO_TRY(promote_deferred_successor_if_present(tx, report.video_id, successor,
                                                          priority, report.outcome.max_attempts));
          report.outcome.resolution = records::QueueFailureResolution::kFailed;
          return report;
        }
        const std::int64_t delay = retry_delay_secs(report.outcome.attempts, retry_cap_secs);
        ZARVO_TRY(tx.execute(kScheduleRetry, error, delay, id, owner));
        report.outcome.retry_delay_secs = delay;
        report.outcome.resolution = records::QueueFailureResolution::kRetrying;
        return report;
      });
  // A failed settlement records no event, and there is no outcome to describe in one.
  if (!settled) return settled;
  // The settlement stands whether or not its event is recorded.
  (void)record_operational_event(
      db_, failure_event(id, settled->video_id, error, disposition, settled->outcome));
  return settled;
}

Result<records::QueueJobState> IngestionQueueStore::settle_user_abort(std::string_view job_id,
                                                             std::string_view lease_owner) const {
  return db_.write_tx(
      "queue.settle_user_abort", kShortWriteLimit,
      [id = std::string(job_id),
       owner = std::string(lease_owner)](Transaction& tx) -> Result<records::QueueJobState> {
        // Read by id alone, without the owner, so that a caller who has lost the job still gets an
        // answer. The updates below run only for the holder.
        ZARVO_ASSIGN_OR_RETURN(auto row, tx.fetch_optional(kReadForAbort, id));
        // A row that no longer exists has nothing to settle and is reported as canceled.
        if (!row) return records::QueueJobState::kCanceled;
        ZARVO_ASSIGN_OR_RETURN(auto state, row->get<std::string>("state"));
        ZARVO_ASSIGN_OR_RETURN(auto pause_requested, row->get<bool>("pause_requested"));
        ZARVO_ASSIGN_OR_RETURN(auto holder, row->get<std::optional<std::string>>("lease_owner"));
        const bool held_by_caller =
            (state == "leased" || state == "running") && holder && *holder == owner;
        // A requested pause takes precedence over cancelling: the holder's row is parked as paused
        // and can be resumed with its spec intact.
        if (pause_requested) {
          if (held_by_caller) ZARVO_TRY(tx.execute(kAbortToPaused, id, owner));
          return records::QueueJobState::kPaused;
        }
        // Covers a paused row whose pause_requested flag is not set; without this check it would
        // be reported as canceled.
        if (state == "paused") return records::QueueJobState::kPaused;
        // A row the caller doesn't hold is left untouched, and the result is still kCanceled.
        if (held_by_caller) ZARVO_TRY(tx.execute(kAbortToCanceled, id, owner));
        return records::QueueJobState::kCanceled;
      });
}

// A lease runs out only when its worker stopped heartbeating, mostly because
// the job killed it. The claim already counted the attempt, so recovery
// settles it as a failed one: otherwise a video that crashes the worker would
// be claimed on every start, forever, ahead of everything behind it.
Result<std::uint64_t> IngestionQueueStore::recover_stale_jobs(std::int64_t retry_cap_secs, bool by_dead_owners,
                                                             std::vector<std::string>* retaken_videos) const {
  // Each candidate ends up paused, queued again or failed, or is skipped, and the result counts
  // the rows changed. An error in one row rolls back the whole pass. With by_dead_owners false,
  // only the lease expiry matters.
  return db_.write_tx(
      "queue.recover_stale_jobs", kShortWriteLimit,
      [retry_cap_secs, by_dead_owners, retaken_videos](Transaction& tx) -> Result<std::uint64_t> {
        if (retaken_videos) retaken_videos->clear();  // a retried transaction starts over
        ZARVO_ASSIGN_OR_RETURN(auto rows, tx.fetch_all(select_stale_statement()));
        std::uint64_t changed = 0;
        for (const auto& row : rows) {
          ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::string>("id"));
          ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>("video_id"));
          ZARVO_ASSIGN_OR_RETURN(auto pause_requested, row.get<bool>("pause_requested"));
          ZARVO_ASSIGN_OR_RETURN(auto ran_out, row.get<bool>("lease_ran_out"));
          ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::optional<std::string>>("lease_process"));
          // A live worker keeps its unexpired lease; a dead one's job is
          // taken back now and due at once, for the start that found it.
          const bool owner_died = by_dead_owners && !ran_out && process && !may_be_live(*process);
          // Skips rows that were selected only because their worker's process is known. An
          // unexpired lease is broken solely when by_dead_owners is set and that process can't be
          // live any more.
          if (!ran_out && !owner_died) continue;
          // Checked before the attempt limit, so a job with a requested pause becomes paused
          // rather than failed even when its attempts are used up.
          if (pause_requested) {
            ZARVO_ASSIGN_OR_RETURN(auto n, tx.execute(kStaleToPaused, id));
            changed += n;
            continue;
          }
          records::QueueFailureOutcome outcome;
          ZARVO_ASSIGN_OR_RETURN(outcome.attempts, row.get<std::int64_t>("attempts"));
          ZARVO_ASSIGN_OR_RETURN(outcome.max_attempts, row.get<std::int64_t>("max_attempts"));
          if (outcome.attempts < outcome.max_attempts) {
            // A cap of zero or less means retry at once. It has to be handled here, because
            // retry_delay_secs would raise the cap to 1 second. Otherwise the usual backoff
            // applies: attempt 2 with a cap of 60 waits 10 seconds.
            const std::int64_t delay = retry_cap_secs <= 0 || owner_died
                                           ? 0
                                           : retry_delay_secs(outcome.attempts, retry_cap_secs);
            ZARVO_ASSIGN_OR_RETURN(auto n,
                                   tx.execute(kStaleToRetry, kStaleLeaseError, delay, id));
            changed += n;
            // Lists only videos that were queued again because their worker died. Jobs that were
            // paused, failed or merely expired are left out.
            if (owner_died && n > 0 && retaken_videos) retaken_videos->push_back(video_id);
            continue;
          }
          ZARVO_ASSIGN_OR_RETURN(auto priority, row.get<std::int64_t>("priority"));
          ZARVO_ASSIGN_OR_RETURN(auto successor,
                                 row.get<std::optional<std::string>>("next_spec_json"));
          // No attempts are left. The successor was read just before, because this update clears
          // it from the row.
          ZARVO_ASSIGN_OR_RETURN(auto n, tx.execute(kStaleToFailed, kStaleLeaseError, id));
          changed += n;
          // The video's own row is marked as failed too, in the same transaction, so it can't
          // disagree with the job's state.
          ZARVO_TRY(tx.execute(kVideoFailed,
                               fmt::format("Failed: the worker stopped during this video's job on each of "
                                           "its {} attempts ({})",
                                           outcome.attempts, kStaleLeaseError),
                               video_id));
          ZARVO_TRY(promote_deferred_successor_if_present(tx, video_id, successor, priority,
                                                          outcome.max_attempts));
          outcome.resolution = records::QueueFailureResolution::kFailed;
          // Appended inside the transaction, unlike the event of mark_failed_or_retry: if it can't
          // be stored, the recovery is rolled back with it. No retry delay is set in the outcome,
          // so the event carries null for it.
          ZARVO_TRY(append_operational_event(
              tx, failure_event(id, video_id, std::string(kStaleLeaseError),
                                records::QueueFailureDisposition::kRetryable, outcome)));
        }
        return changed;
      });
}

Result<bool> IngestionQueueStore::release_for_stop(std::string_view job_id,
                                                   std::string_view lease_owner) const {
  return db_.write_tx("queue.release_for_stop", kShortWriteLimit,
                      [id = std::string(job_id),
                       owner = std::string(lease_owner)](Transaction& tx) -> Result<bool> {
                        ZARVO_ASSIGN_OR_RETURN(auto n, tx.execute(kReleaseForStop, id, owner));
                        // False when the caller no longer holds the job; in that case no attempt
                        // is given back.
                        return n > 0;
                      });
}

Result<records::QueueStats> IngestionQueueStore::get_stats(db::DbPool& pool) const {
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so fetch_one
  // finds a row there too. The query goes to the pool passed in, not to db_.
  ZARVO_ASSIGN_OR_RETURN(auto row, pool.fetch_one(kStats));
  records::QueueStats stats;
  ZARVO_ASSIGN_OR_RETURN(stats.queued, row.get<std::int64_t>("queued"));
  ZARVO_ASSIGN_OR_RETURN(stats.paused, row.get<std::int64_t>("paused"));
  ZARVO_ASSIGN_OR_RETURN(stats.leased, row.get<std::int64_t>("leased"));
  ZARVO_ASSIGN_OR_RETURN(stats.running, row.get<std::int64_t>("running"));
  ZARVO_ASSIGN_OR_RETURN(stats.retrying, row.get<std::int64_t>("retrying"));
  ZARVO_ASSIGN_OR_RETURN(stats.failed_recent, row.get<std::int64_t>("failed_recent"));
  // Empty when no job is queued, which differs from an age of 0 for a job queued this second.
  ZARVO_ASSIGN_OR_RETURN(stats.oldest_queued_age_seconds,
                         row.get<std::optional<std::int64_t>>("oldest_queued_age_seconds"));
  return stats;
}

}  // namespace zarvo::queue
