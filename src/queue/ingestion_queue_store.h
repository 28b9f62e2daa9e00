// The durable queue of video ingestion jobs over the library database's
// ingestion_jobs table: submission with merge/defer, leased claims, settling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "db/state.h"
#include "records/job_spec.h"

namespace zarvo::queue {

inline constexpr std::int64_t kDefaultMaxAttempts = 5;

// The back-off cap, and the recorded error, of a job whose lease ran out.
inline constexpr std::int64_t kStaleLeaseRetryCapSecs = 300;
inline constexpr std::string_view kStaleLeaseError =
    "queue_lease_expired: worker stopped during the job";

// Wait before the next try after a failure of claim number `attempts`:
// 5 s doubled per earlier claim (at most 2^20 times), capped at `retry_cap_secs`
// (a cap below 1 counts as 1).
std::int64_t retry_delay_secs(std::int64_t attempts, std::int64_t retry_cap_secs);

// What the failure settlement did, with the video of the settled job.
struct QueueFailureReport {
  records::QueueFailureOutcome outcome;
  std::string video_id;
};

// Holds only the database slot; copies are cheap and interchangeable. Every
// change is one labelled transaction on the single writer; each settlement
// requires the caller's lease owner, so a worker whose job was recovered and
// re-leased can no longer touch it.
class IngestionQueueStore {
 public:
  explicit IngestionQueueStore(db::DbState db) : db_(std::move(db)) {}

  // Inserted, UpdatedQueued, UpdatedDeferred or AlreadyActive. An absent
  // maximum attempts stores 5, one below 1 stores 1.
  Result<records::QueueSubmitOutcome> enqueue_or_merge(std::string_view video_id,
                                              std::string_view file_path,
                                              std::string_view spec_json, std::int64_t priority,
                                              std::optional<std::int64_t> max_attempts) const;

  // The due, unpaused queued row first by priority then age, leased to
  // `lease_owner` for `lease_secs` (at least 1); none when nothing is due.
  Result<std::optional<records::QueueClaimResult>> claim_next_job(std::string_view lease_owner,
                                                         std::int64_t lease_secs) const;

  // False when the caller no longer holds the job.
  Result<bool> heartbeat(std::string_view job_id, std::string_view lease_owner,
                         std::int64_t lease_secs) const;
  Result<bool> mark_running(std::string_view job_id, std::string_view lease_owner) const;

  // Succeeds without change when the caller does not hold the job.
  Status mark_succeeded(std::string_view job_id, std::string_view lease_owner) const;

  // Requeues with back-off or fails the job; records one event either way.
  Result<QueueFailureReport> mark_failed_or_retry(std::string_view job_id,
                                                  std::string_view lease_owner,
                                                  std::string_view error_text,
                                                  std::int64_t retry_cap_secs,
                                                  records::QueueFailureDisposition disposition) const;

  // Paused when a pause was requested, else Canceled.
  Result<records::QueueJobState> settle_user_abort(std::string_view job_id,
                                          std::string_view lease_owner) const;

  // Takes back rows whose lease ran out (or that run without owner); the
  // number changed. A pause request leaves the row paused. Otherwise the
  // expired claim counts as a failed attempt (it was counted when claimed):
  // requeued after retry_delay_secs(attempts, cap) with kStaleLeaseError, a
  // cap of 0 or less requeuing at once; at max_attempts the job fails, its
  // video is set 'failed' (with the cause) and the max-attempts event
  // recorded, all in one transaction. A held row whose worker's process is
  // known to be dead (run_owners.h) is taken back the same way without
  // waiting for its lease, and is due at once, unless `by_dead_owners` is
  // false (another live process holds the library).
  // `retaken_videos`, when given, receives the videos whose job was taken
  // back from a dead owner to run again.
  Result<std::uint64_t> recover_stale_jobs(std::int64_t retry_cap_secs = kStaleLeaseRetryCapSecs,
                                           bool by_dead_owners = true,
                                           std::vector<std::string>* retaken_videos = nullptr) const;

  // For an orderly stop: hands a held job back to 'queued' (paused when a
  // pause was requested), due now, giving back the attempt its claim
  // counted. False when the caller no longer holds it.
  Result<bool> release_for_stop(std::string_view job_id, std::string_view lease_owner) const;

  // Counters of the whole table, read on `pool`.
  Result<records::QueueStats> get_stats(db::DbPool& pool) const;

 private:
  db::DbState db_;
};

}  // namespace zarvo::queue
