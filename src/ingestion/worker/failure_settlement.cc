/*
 * Settles a failed job in the database first and tells the user interface afterwards, so a write
 * that fails returns its error before a notice or progress event goes out. The text of the error
 * picks the path: it is matched against known phrases, and for a source-unavailable text the
 * source's root directory is probed as well. Video rows are written through two small helpers that
 * each run one statement in its own write transaction. The job row is settled separately, guarded
 * by its lease, and nothing here ties the two writes together.
 */
#include "ingestion/worker/failure_settlement.h"

#include <array>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/console.h"
#include "records/user_notice.h"
#include "runtime/source_status.h"

namespace zarvo::ingestion::worker {
namespace {

using db::sqlite::Transaction;
using std::chrono::seconds;

constexpr seconds kVideoWriteLimit{15};
constexpr seconds kTerminalWriteLimit{10};

// Placeholders are bound in the order error, job id, owner. The WHERE clause sees the owner as it
// was before SET clears it, so a repeated call with the same owner finds no row and leaves the
// first error and finish time alone.
constexpr const char* kMarkTerminal =
    "UPDATE ingestion_jobs\n"
    "                         SET state = 'failed',\n"
    "                             lease_owner = NULL,\n"
    "                             lease_expires_ts = NULL,\n"
    "                             last_error = ?,\n"
    "                             finished_at = unixepoch(),\n"
    "                             updated_at = unixepoch()\n"
    "                         WHERE id = ? AND lease_owner = ?";

Status set_video_status(const WorkerServices& services, std::string_view label, const char* sql,
                        std::string_view video_id) {
  return services.db.write_tx(label, kVideoWriteLimit,
                              [sql, id = std::string(video_id)](Transaction& tx) -> Status {
                                ZARVO_TRY(tx.execute(sql, id));
                                return ok();
                              });
}

// Every failure keeps its cause with the video: the row is what a user, or
// a later start, reads to learn why it is 'failed'.
Status set_video_failed(const WorkerServices& services, std::string_view label, const char* sql,
                        std::string_view video_id, std::string_view cause) {
  // The message is bound before the id, so a statement passed here needs its status_message
  // placeholder ahead of the one for the id.
  return services.db.write_tx(label, kVideoWriteLimit,
                              [sql, id = std::string(video_id), message = std::string(cause)](Transaction& tx) -> Status {
                                ZARVO_TRY(tx.execute(sql, message, id));
                                return ok();
                              });
}

// A missing row and a NULL column both come back as an empty optional; only a failed query is an
// error.
Result<std::optional<std::string>> read_optional_text(const WorkerServices& services,
                                                      const char* sql, std::string_view key) {
  ZARVO_ASSIGN_OR_RETURN(auto row, services.pool.fetch_optional(sql, std::string(key)));
  if (!row) return std::optional<std::string>();
  return row->get<std::optional<std::string>>(std::size_t{0});
}

// Where the file went missing because its volume did, the video is not
// unreadable: the source must be marked so recovery requeues it later.
Result<bool> source_root_unreachable(const WorkerServices& services, std::string_view video_id,
                                     std::optional<std::string>* source_id) {
  ZARVO_ASSIGN_OR_RETURN(
      *source_id,
      read_optional_text(services, "SELECT source_id FROM videos WHERE id = ?", video_id));
  // A video with no source has no root to lose, so it counts as reachable and the caller gets an
  // empty source_id.
  if (!*source_id) return false;
  ZARVO_ASSIGN_OR_RETURN(
      auto path,
      read_optional_text(services, "SELECT path FROM sources WHERE id = ?", **source_id));
  // A source row that is gone or has no path counts as unreachable, the same as a directory that
  // cannot be listed.
  return !(path && is_directory_readable(*path));
}

void mark_disconnected(const WorkerServices& services, const std::string& source_id,
                       std::string_view video_id) {
  // The source's own status write reports its failure in its event; the
  // job's settlement goes on either way.
  (void)runtime::mark_source_disconnected(
      services.pool, source_id, "queue worker detected source path unavailable", services.app);
  base::print_console_line(
      fmt::format("[QueueWorker] Marked source {} as disconnected due to unavailable file {}",
                  source_id, video_id));
}

}  // namespace

bool is_source_unavailable_error(std::string_view message) {
  // The message is lower-cased before the search, so a marker must be lower case to match. "Open
  // failed: No such file or directory" matches the second one.
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "input file unavailable", "no such file or directory",         "input/output error",
      "stale file handle",      "network share may be disconnected", "source drive"};
  const std::string lower = base::to_ascii_lower(message);
  for (std::string_view marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_directory_readable(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec) || ec) return false;
  // Opening the listing is the real test, since metadata may still read when the contents do not.
  // An empty directory passes. The error_code overloads report failure through ec instead of
  // throwing.
  std::filesystem::directory_iterator listing(path, ec);
  return !ec;
}

std::string build_invalid_options_log(const records::IngestionOptionsParseContext& context) {
  if (context.errors.empty()) {
    return fmt::format("Invalid ingestion options (source={}, outcome={}, payload={})",
                       context.source, context.outcome, context.payload_state);
  }
  return fmt::format("Invalid ingestion options (source={}, outcome={}, payload={}): {}",
                     context.source, context.outcome, context.payload_state,
                     fmt::join(context.errors, "; "));
}

Result<bool> is_skippable_job_failure(const WorkerServices& services, std::string_view video_id,
                                      std::string_view error_text) {
  if (!records::is_skippable_media_error(error_text)) return false;
  // The text checks come first, so the database and the disk are consulted only when a text is
  // both skippable and source-unavailable.
  if (!is_source_unavailable_error(error_text)) return true;
  std::optional<std::string> source_id;
  ZARVO_ASSIGN_OR_RETURN(bool gone, source_root_unreachable(services, video_id, &source_id));
  return !gone;
}

Status handle_job_failure(const WorkerServices& services, std::string_view video_id,
                          std::string_view error_text) {
  // A failed lookup here returns before the video row is touched, leaving its status as it was.
  ZARVO_ASSIGN_OR_RETURN(bool skip, is_skippable_job_failure(services, video_id, error_text));
  if (skip) {
    ZARVO_TRY(set_video_status(services,
                               "queue_worker.handle_job_failure.set_imported_from_skippable_error",
                               "UPDATE videos SET status = 'imported' WHERE id = ?", video_id));
    records::UserNotice notice{records::UserNoticeKind::kWarning,
                             "notices.ingestion.skipped_file_title",
                             "notices.ingestion.skipped_file_message", 1};
    emit_ignoring_failure(services.app, records::kUserNoticeEvent, records::to_json_value(notice));
    return ok();
  }
  // The failure is stored before the source is examined, so an error in the lookup below still
  // leaves the video 'failed' with its cause.
  ZARVO_TRY(set_video_failed(services, "queue_worker.handle_job_failure.set_failed",
                             "UPDATE videos SET status = 'failed', status_message = ? WHERE id = ?", video_id,
                             error_text));
  if (!is_source_unavailable_error(error_text)) return ok();
  std::optional<std::string> source_id;
  // The root is probed here because the skip decision does not hand back its source id, and for a
  // text that is not skippable it never looked at the source.
  ZARVO_ASSIGN_OR_RETURN(bool unreachable, source_root_unreachable(services, video_id, &source_id));
  if (!source_id || !unreachable) return ok();
  mark_disconnected(services, *source_id, video_id);
  return ok();
}

// The two texts have different readers: the row keeps the detailed log line, while the event
// carries the error key as "message" and the same log line as "log".
Status fail_job_for_invalid_options(const WorkerServices& services, std::string_view video_id,
                                    const records::IngestionOptionsParseContext& context) {
  const std::string key = records::invalid_ingestion_options_error_key(context);
  const std::string log = build_invalid_options_log(context);
  ZARVO_TRY(set_video_failed(
      services, "queue_worker.fail_invalid_options",
      "UPDATE videos SET status = 'failed', status_message = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      video_id, log));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["log"] = log;
  payload["message"] = key;
  payload["phase"] = "failed";
  payload["progress"] = 0.0;
  payload["videoId"] = std::string(video_id);
  emit_ignoring_failure(services.app, "processing-progress", payload);
  return ok();
}

// The number of rows changed is not examined, so an ok status does not prove that the lease was
// still held. The views are copied into strings that the closure owns.
Status mark_queue_job_failed_terminal(const WorkerServices& services, std::string_view job_id,
                                      std::string_view lease_owner, std::string_view error_text) {
  return services.db.write_tx("queue.mark_failed_terminal", kTerminalWriteLimit,
                              [error = std::string(error_text), id = std::string(job_id),
                               owner = std::string(lease_owner)](Transaction& tx) -> Status {
                                ZARVO_TRY(tx.execute(kMarkTerminal, error, id, owner));
                                return ok();
                              });
}

}  // namespace zarvo::ingestion::worker
