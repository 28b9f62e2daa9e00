// The queue's image of one ingestion_jobs row: the eighteen columns it
// selects and returns, and the reader that decodes them by name.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/sqlite/row.h"
#include "records/job_spec.h"

namespace zarvo::queue {

// Column list in QueueJob member order; `blocked_reason` is not the queue's.
inline constexpr std::string_view kQueueJobColumns =
    "id, video_id, file_path, spec_json, next_spec_json, state, priority, pause_requested, "
    "attempts, max_attempts, run_after_ts, lease_owner, lease_expires_ts, last_error, "
    "created_at, updated_at, started_at, finished_at";

// A value that does not decode fails with the SQL layer's error naming its
// column.
Result<records::QueueJob> read_queue_job(const db::sqlite::Row& row);

}  // namespace zarvo::queue
