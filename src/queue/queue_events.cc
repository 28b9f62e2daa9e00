/*
 * Turns an operational event into an event-log row and writes it either inside a transaction the
 * caller already has open or in one of its own. Both ways build the row with the same helper, so
 * they store an event alike.
 */
#include "queue/queue_events.h"

#include <chrono>

#include "base/time.h"
#include "queue/queue_text.h"

namespace zarvo::queue {
namespace {

constexpr std::chrono::seconds kRecordEventLimit{5};

}  // namespace

namespace {

db::ObservabilityEventRow to_row(const OperationalEvent& event) {
  db::ObservabilityEventRow row;
  // Unix milliseconds of any real clock fit the signed range.
  row.occurred_at_ms = event.occurred_at_ms.value_or(static_cast<std::int64_t>(base::now_ms()));
  row.category = event.category;
  row.severity = event.severity;
  row.event_type = event.event_type;
  row.source_id = event.source_id;
  row.video_id = event.video_id;
  row.message = event.message;
  row.details_json = db::stored_details_json(event.details);
  return row;
}

}  // namespace

Status append_operational_event(db::sqlite::Transaction& tx, const OperationalEvent& event) {
  return db::append_observability_event(tx, to_row(event));
}

Status record_operational_event(const db::DbState& db, const OperationalEvent& event) {
  // The row is built before the transaction and moved into the closure, so an absent time is
  // stamped when the call is made, not when the write runs.
  return db.write_tx("zarvo_ingestion.queue.record_event", kRecordEventLimit,
                     [row = to_row(event)](db::sqlite::Transaction& tx) -> Status {
                       return db::append_observability_event(tx, row);
                     });
}

}  // namespace zarvo::queue
