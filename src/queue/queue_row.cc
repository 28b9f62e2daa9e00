/*
 * Decodes one result row into a QueueJob, column by column and by name, stopping at the first
 * column that fails.
 */
#include "queue/queue_row.h"

namespace zarvo::queue {

// The order of the selected columns does not matter, but their names do: a member added here needs
// its column in kQueueJobColumns too. Each macro returns the error at once, so a half-filled job
// never reaches the caller.
Result<records::QueueJob> read_queue_job(const db::sqlite::Row& row) {
  records::QueueJob job;
  ZARVO_ASSIGN_OR_RETURN(job.id, row.get<std::string>("id"));
  ZARVO_ASSIGN_OR_RETURN(job.video_id, row.get<std::string>("video_id"));
  ZARVO_ASSIGN_OR_RETURN(job.file_path, row.get<std::string>("file_path"));
  ZARVO_ASSIGN_OR_RETURN(job.spec_json, row.get<std::string>("spec_json"));
  // Columns that may hold no value are read as std::optional, which keeps an absent successor
  // apart from an empty text.
  ZARVO_ASSIGN_OR_RETURN(job.next_spec_json, row.get<std::optional<std::string>>("next_spec_json"));
  // Kept as raw text, like the spec: this reader does not check that the state is a known name.
  ZARVO_ASSIGN_OR_RETURN(job.state, row.get<std::string>("state"));
  ZARVO_ASSIGN_OR_RETURN(job.priority, row.get<std::int64_t>("priority"));
  ZARVO_ASSIGN_OR_RETURN(job.pause_requested, row.get<bool>("pause_requested"));
  ZARVO_ASSIGN_OR_RETURN(job.attempts, row.get<std::int64_t>("attempts"));
  ZARVO_ASSIGN_OR_RETURN(job.max_attempts, row.get<std::int64_t>("max_attempts"));
  ZARVO_ASSIGN_OR_RETURN(job.run_after_ts, row.get<std::int64_t>("run_after_ts"));
  ZARVO_ASSIGN_OR_RETURN(job.lease_owner, row.get<std::optional<std::string>>("lease_owner"));
  ZARVO_ASSIGN_OR_RETURN(job.lease_expires_ts,
                         row.get<std::optional<std::int64_t>>("lease_expires_ts"));
  ZARVO_ASSIGN_OR_RETURN(job.last_error, row.get<std::optional<std::string>>("last_error"));
  ZARVO_ASSIGN_OR_RETURN(job.created_at, row.get<std::int64_t>("created_at"));
  ZARVO_ASSIGN_OR_RETURN(job.updated_at, row.get<std::int64_t>("updated_at"));
  ZARVO_ASSIGN_OR_RETURN(job.started_at, row.get<std::optional<std::int64_t>>("started_at"));
  ZARVO_ASSIGN_OR_RETURN(job.finished_at, row.get<std::optional<std::int64_t>>("finished_at"));
  return job;
}

}  // namespace zarvo::queue
