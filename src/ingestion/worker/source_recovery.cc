/*
 * Returns a disconnected source to active once one of its files opens again, then queues its
 * failed videos whose latest failed job blamed an unavailable source. The checks run from cheap to
 * specific: the file, the video's source, that source's status, its root directory; a check that
 * does not hold ends the call with ok and no write. After the status change the failed videos are
 * walked page by page, and each match goes through requeue_candidate, which validates its options,
 * updates the video row and enqueues a job. A database error ends the walk and reaches the caller,
 * while videos already requeued stay queued.
 */
#include "ingestion/worker/source_recovery.h"

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/console.h"
#include "base/time.h"
#include "ingestion/worker/failure_settlement.h"
#include "ingestion/worker/options_warning.h"
#include "queue/ingestion_queue_store.h"
#include "queue/queue_text.h"
#include "records/job_spec.h"
#include "records/options_loader.h"
#include "runtime/operational_events.h"
#include "runtime/source_status.h"

namespace zarvo::ingestion::worker {
namespace {

using db::sqlite::Transaction;

constexpr std::chrono::seconds kWriteLimit{15};
constexpr std::int64_t kRequeuePriority = 100;
constexpr std::int64_t kRequeueMaxAttempts = 5;
// Must not exceed the LIMIT in kCandidates: the walk ends at the first page shorter than this, so
// a value of 100 against LIMIT 64 would stop after one full page.
constexpr std::size_t kCandidatePage = 64;

// Keyset pages in the order the first page would list them. A candidate that
// is requeued leaves the set; one that is skipped or failed again stays in it
// (with a new updated_at), so the ids already seen are remembered.
constexpr const char* kCandidates =
    "SELECT v.id, v.file_path, v.ingestion_options,\n"
    "                (\n"
    "                    SELECT j.last_error\n"
    "                    FROM ingestion_jobs j\n"
    "                    WHERE j.video_id = v.id\n"
    "                      AND j.state = 'failed'\n"
    "                    ORDER BY j.updated_at DESC\n"
    "                    LIMIT 1\n"
    "                ) AS last_error, COALESCE(CAST(v.updated_at AS TEXT), '') AS page_updated_at\n"
    "         FROM videos v\n"
    "         WHERE v.source_id = ?\n"
    "           AND v.status = 'failed'\n"
    "           AND v.ingestion_options IS NOT NULL\n"
    "           AND NOT EXISTS (\n"
    "             SELECT 1 FROM ingestion_jobs q\n"
    "             WHERE q.video_id = v.id\n"
    "               AND q.state IN ('queued', 'leased', 'running', 'paused')\n"
    "           )\n"
    "           AND (COALESCE(CAST(v.updated_at AS TEXT), '') > ?\n"
    "             OR (COALESCE(CAST(v.updated_at AS TEXT), '') = ? AND v.id > ?))\n"
    "         ORDER BY COALESCE(CAST(v.updated_at AS TEXT), '') ASC, v.id ASC\n"
    "         LIMIT 64";

// One row of kCandidates. last_error is empty both when the video has no failed job and when its
// newest failed job stored no error.
struct Candidate {
  std::string id;
  std::string file_path;
  std::optional<std::string> options;
  std::optional<std::string> last_error;
};

// Folds a missing row and a NULL column into the same nullopt, so callers need one test for both.
// The statement must take one parameter and select the text as its first column.
Result<std::optional<std::string>> read_text(const WorkerServices& services, const char* sql,
                                             const std::string& key) {
  ZARVO_ASSIGN_OR_RETURN(auto row, services.pool.fetch_optional(sql, key));
  if (!row) return std::optional<std::string>();
  return row->get<std::optional<std::string>>(std::size_t{0});
}

// Returns whether the candidate was requeued.
Result<bool> requeue_candidate(const WorkerServices& services, const Candidate& candidate) {
  auto [options, context] =
      records::load_and_validate_job_options(candidate.id, candidate.options, "source_recovery");
  log_options_parse_warning_once(context);
  // Falling back to defaults means the stored options were not usable as they stood. The job is
  // then failed rather than run with settings that were not the stored ones, and false keeps it
  // out of the requeued count.
  if (context.used_defaults) {
    ZARVO_TRY(fail_job_for_invalid_options(services, candidate.id, context));
    return false;
  }
  // Serialized once from the validated options, so the video row and the job spec carry identical
  // text.
  const std::string options_json = records::to_json_text(options);
  records::IngestionJobSpec spec;
  spec.file_path = candidate.file_path;
  spec.options_json = options_json;
  spec.reset_policy = records::IngestionResetPolicy::kResume;
  spec.submission_mode = records::IngestionSubmissionMode::kEnqueue;
  spec.request_source = records::IngestionRequestSource::kSourceRecovery;
  spec.requested_at_ms = base::now_ms_i64();
  const std::string status(claimed_video_status(options));
  // Moves the row to the status derived from its options and stores the validated text in the same
  // transaction. The lambda owns copies of its values.
  ZARVO_TRY(
      services.db.write_tx("queue_worker.recover_source.requeue_video_status", kWriteLimit,
                           [status, options_json, id = candidate.id](Transaction& tx) -> Status {
                             ZARVO_TRY(
                                 tx.execute("UPDATE videos SET status = ?, ingestion_options = ?, "
                                            "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                                            status, options_json, id));
                             return ok();
                           }));
  queue::IngestionQueueStore store(services.db);
  ZARVO_ASSIGN_OR_RETURN(auto outcome,
                         store.enqueue_or_merge(candidate.id, candidate.file_path, spec.serialize(),
                                                kRequeuePriority, kRequeueMaxAttempts));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = "Job queued - source recovered";
  payload["phase"] = "queued";
  payload["progress"] = 0.0;
  payload["queueOutcome"] = std::string(records::debug_name(outcome));
  payload["videoId"] = candidate.id;
  emit_ignoring_failure(services.app, "processing-progress", payload);
  return true;
}

}  // namespace

// True only for a regular file that can also be opened for reading, since a file may be visible
// yet refuse to open. The error_code overload reports a lost volume as false instead of throwing.
bool is_video_path_accessible(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

// The trigger video only shows that the source may be back; it is not requeued here.
Status recover_source_and_requeue_from_queue_state(const WorkerServices& services,
                                                   std::string_view trigger_video_id,
                                                   std::string_view file_path) {
  if (!is_video_path_accessible(std::filesystem::path(std::string(file_path)))) return ok();
  const std::string trigger(trigger_video_id);
  ZARVO_ASSIGN_OR_RETURN(auto source_id,
                         read_text(services, "SELECT source_id FROM videos WHERE id = ?", trigger));
  if (!source_id) return ok();
  ZARVO_ASSIGN_OR_RETURN(
      auto status, read_text(services, "SELECT status FROM sources WHERE id = ?", *source_id));
  // A missing status compares unequal too. Once a call has set the source active, later calls stop
  // here until it is disconnected again.
  if (status != std::optional<std::string>("disconnected")) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto root,
                         read_text(services, "SELECT path FROM sources WHERE id = ?", *source_id));
  // One readable file is not enough: the source's root directory must be readable as well.
  if (!root || !is_directory_readable(*root)) return ok();

  // Comes before the requeueing, so if the transition fails no video has been touched.
  ZARVO_TRY(services.db.write("queue_worker.recover_source.active", kWriteLimit,
                              [id = *source_id](db::DbPool& pool) -> Status {
                                return runtime::transition_source_status(pool, id, "active");
                              }));
  runtime::OperationalEventInput event;
  event.category = db::ObservabilityEventCategory::kScanner;
  event.severity = db::ObservabilityEventSeverity::kInfo;
  event.event_type = "source.recovered";
  event.source_id = *source_id;
  event.message = fmt::format("Source {} recovered and queue retries resumed", *source_id);
  event.details = nlohmann::json{{"sourceId", *source_id}, {"triggerVideoId", trigger}};
  // The recovery stands without its record.
  (void)runtime::record_operational_event_with_pool(services.pool, std::move(event));
  base::print_console_line(fmt::format(
      "[QueueWorker] Source {} is reachable again. Re-enabling queued retries.", *source_id));

  std::uint64_t requeued = 0;
  std::set<std::string> seen;
  std::string after_updated_at;  // sorts before every stored timestamp
  std::string after_id;
  for (;;) {
    // Pages continue from the last row seen, not from an offset, because requeued rows leave the
    // set: if 10 of the first 64 left, OFFSET 64 would skip 10 unseen videos.
    ZARVO_ASSIGN_OR_RETURN(auto rows,
                           services.pool.fetch_all(kCandidates, *source_id, after_updated_at,
                                                   after_updated_at, after_id));
    for (const auto& row : rows) {
      Candidate candidate;
      ZARVO_ASSIGN_OR_RETURN(candidate.id, row.get<std::string>(std::size_t{0}));
      ZARVO_ASSIGN_OR_RETURN(candidate.file_path, row.get<std::string>(std::size_t{1}));
      ZARVO_ASSIGN_OR_RETURN(candidate.options,
                             row.get<std::optional<std::string>>(std::size_t{2}));
      ZARVO_ASSIGN_OR_RETURN(candidate.last_error,
                             row.get<std::optional<std::string>>(std::size_t{3}));
      // The cursor moves before the row is judged, so skipped rows advance it as well. Otherwise a
      // full page of skipped rows would be fetched again without end.
      ZARVO_ASSIGN_OR_RETURN(after_updated_at, row.get<std::string>(std::size_t{4}));
      after_id = candidate.id;
      // A video failed again for its options may return on a later page under its new updated_at;
      // this keeps it from being handled twice.
      if (!seen.insert(candidate.id).second) continue;
      if (candidate.id == trigger || !candidate.last_error ||
          !is_source_unavailable_error(*candidate.last_error)) {
        continue;
      }
      ZARVO_ASSIGN_OR_RETURN(bool done, requeue_candidate(services, candidate));
      if (done && requeued < std::numeric_limits<std::uint64_t>::max()) ++requeued;
    }
    // With 150 unchanging candidates the pages hold 64, 64 and 22 rows and the third ends the
    // walk; with exactly 128, an empty third page does.
    if (rows.size() < kCandidatePage) break;
  }
  if (requeued > 0) {
    base::print_console_line(fmt::format(
        "[QueueWorker] Requeued {} failed video(s) for recovered source {}", requeued, *source_id));
  }
  return ok();
}

}  // namespace zarvo::ingestion::worker
