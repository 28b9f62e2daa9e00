// What one queued ingestion request asks for (stored as canonical compact
// JSON in the queue's rows) and the small enumerations of the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::records {

enum class IngestionResetPolicy : std::uint8_t { kFresh, kResume };
enum class IngestionSubmissionMode : std::uint8_t { kEnqueue, kAfterCurrent, kRestartNow };
enum class IngestionRequestSource : std::uint8_t {
  kManual,
  kSourceResync,
  kSourcePolicy,
  kSourceRecovery,
  kMaintenance,
  kResume,
};

std::string_view json_text(IngestionResetPolicy policy);
std::string_view json_text(IngestionSubmissionMode mode);
std::string_view json_text(IngestionRequestSource source);
std::string_view debug_name(IngestionResetPolicy policy);  // "Fresh", "Resume"

json::ReadStatus read_json(json::ValueReader& v, IngestionResetPolicy& out);
json::ReadStatus read_json(json::ValueReader& v, IngestionSubmissionMode& out);
json::ReadStatus read_json(json::ValueReader& v, IngestionRequestSource& out);

struct IngestionJobSpec {
  std::string file_path;
  std::string options_json;  // options as text, read only when the job runs
  IngestionResetPolicy reset_policy = IngestionResetPolicy::kResume;
  IngestionSubmissionMode submission_mode = IngestionSubmissionMode::kEnqueue;
  IngestionRequestSource request_source = IngestionRequestSource::kManual;
  std::int64_t requested_at_ms = 0;

  // Compact JSON, six keys in fixed order: the queue's canonical form.
  std::string serialize() const;
  friend bool operator==(const IngestionJobSpec&, const IngestionJobSpec&) = default;
};

// All six keys required; unknown keys skipped; repeated keys refused.
json::ReadStatus read_json(json::ValueReader& v, IngestionJobSpec& out);
Result<IngestionJobSpec> parse_job_spec(std::string_view text);

enum class QueueJobState : std::uint8_t {
  kQueued,
  kLeased,
  kRunning,
  kPaused,
  kSucceeded,
  kFailed,
  kCanceled,
};
std::string_view text_of(QueueJobState state);     // "queued", ...
std::string_view debug_name(QueueJobState state);  // "Queued", ...
std::optional<QueueJobState> parse_queue_job_state(std::string_view text);

enum class QueueSubmitOutcome : std::uint8_t { kInserted, kUpdatedQueued, kUpdatedDeferred, kAlreadyActive };
std::string_view debug_name(QueueSubmitOutcome outcome);

enum class QueueFailureDisposition : std::uint8_t { kRetryable, kTerminal };
std::string_view debug_name(QueueFailureDisposition disposition);  // "Retryable"
std::string_view event_text(QueueFailureDisposition disposition);  // "retryable"

enum class QueueFailureResolution : std::uint8_t { kRetrying, kFailed, kCanceled };
std::string_view debug_name(QueueFailureResolution resolution);

// One row of ingestion_jobs as the queue reads it.
struct QueueJob {
  std::string id;
  std::string video_id;
  std::string file_path;
  std::string spec_json;
  std::optional<std::string> next_spec_json;
  std::string state;
  std::int64_t priority = 0;
  bool pause_requested = false;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::int64_t run_after_ts = 0;
  std::optional<std::string> lease_owner;
  std::optional<std::int64_t> lease_expires_ts;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  friend bool operator==(const QueueJob&, const QueueJob&) = default;
};

struct QueueClaimResult {
  QueueJob job;
};

struct QueueFailureOutcome {
  std::optional<std::int64_t> retry_delay_secs;  // only when requeued
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  QueueFailureResolution resolution = QueueFailureResolution::kFailed;
};

struct QueueStats {
  std::int64_t queued = 0;
  std::int64_t paused = 0;
  std::int64_t leased = 0;
  std::int64_t running = 0;
  std::int64_t retrying = 0;
  std::int64_t failed_recent = 0;
  std::optional<std::int64_t> oldest_queued_age_seconds;
};

// The "ingestion-queue-stats" payload: camelCase keys, null age when absent.
nlohmann::ordered_json to_json_value(const QueueStats& stats);

}  // namespace zarvo::records
