/*
 * Stores one operational event with file paths masked in its message and details, then trims the
 * table to its newest rows within the same write transaction.
 */
#include "ingestion/model/queue/queue_events.h"

#include <chrono>

#include "base/json/dump.h"
#include "base/time.h"
#include "ingestion/model/queue_text.h"

namespace zarvo::ingestion::model::queue {
namespace {

constexpr std::chrono::seconds kRecordEventLimit{5};

constexpr const char* kInsertEvent =
    "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, "
    "source_id, video_id, message, details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Newest is judged by occurred_at_ms, with the higher id winning a tie, not by insertion order. An
// event given an old time can thus be trimmed by its own insert when the table is full.
constexpr const char* kTrimEvents =
    "DELETE FROM observability_events WHERE id NOT IN ("
    "SELECT id FROM observability_events ORDER BY occurred_at_ms DESC, id DESC LIMIT ?)";

}  // namespace

Status record_operational_event(const db::DbState& db, const OperationalEvent& event) {
  // Unix milliseconds of any real clock fit the signed range.
  const std::int64_t occurred =
      event.occurred_at_ms.value_or(static_cast<std::int64_t>(base::now_ms()));
  std::string category(text_of(event.category));
  std::string severity(text_of(event.severity));
  std::string message = redact_sensitive_paths(event.message);
  // Masking the dumped text, not single fields, covers strings at any depth of the details.
  std::string details = redact_sensitive_paths(json::dump(event.details));
  auto source_id = event.source_id;
  auto video_id = event.video_id;
  std::string event_type = event.event_type;
  return db.write_tx(
      "zarvo_ingestion.queue.record_event", kRecordEventLimit,
      [=](db::sqlite::Transaction& tx) -> Status {
        ZARVO_TRY(tx.execute(kInsertEvent, occurred, category, severity, event_type, source_id,
                             video_id, message, details));
        // Reached only after a successful insert; a failure in either statement is returned from
        // the transaction body.
        ZARVO_TRY(tx.execute(kTrimEvents, kObservabilityEventsKept));
        return ok();
      });
}

}  // namespace zarvo::ingestion::model::queue
