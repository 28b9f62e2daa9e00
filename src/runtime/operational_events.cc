/*
 * Converts an event input into the event log's row and appends it, directly on a pool or inside a
 * job given to the writer. Both routes go through row_of, so they fill the row alike.
 */
#include "runtime/operational_events.h"

#include "base/path_redaction.h"
#include "base/time.h"

namespace zarvo::runtime {
namespace {

db::ObservabilityEventRow row_of(OperationalEventInput input) {
  db::ObservabilityEventRow row;
  row.occurred_at_ms = db::stored_event_time(input.occurred_at_ms.value_or(base::now_ms()));
  row.category = input.category;
  row.severity = input.severity;
  row.event_type = std::move(input.event_type);
  row.source_id = std::move(input.source_id);
  row.video_id = std::move(input.video_id);
  row.message = std::move(input.message);
  if (input.details) row.details_json = stored_details_json(*input.details);
  return row;
}

}  // namespace

std::string redact_sensitive_paths(std::string_view text) {
  return base::redact_sensitive_paths(text);
}

Status record_operational_event_with_pool(const db::DbPool& pool, OperationalEventInput input) {
  return db::append_observability_event(pool, row_of(std::move(input)));
}

Status record_operational_event(const db::DbWriterHandle& writer, OperationalEventInput input) {
  // The row is built before the job is handed over, so an absent time means the moment of this
  // call, not of the insert, and the closure owns its data.
  return writer.write("observability.record_event", std::nullopt,
                      [row = row_of(std::move(input))](db::DbPool& pool) -> Status {
                        return db::append_observability_event(pool, row);
                      });
}

}  // namespace zarvo::runtime
