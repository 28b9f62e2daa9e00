/*
 * Writes a source's status to the database and announces a disconnection. The row is updated
 * first, and a failure there returns before any event is recorded or sent. The two later steps are
 * best effort and do not change the result.
 */
#include "runtime/source_status.h"

#include <fmt/format.h>

#include "base/time.h"
#include "runtime/operational_events.h"

namespace zarvo::runtime {

Status transition_source_status(const db::DbPool& pool, std::string_view source_id,
                                std::string_view status) {
  const std::string now = base::now_rfc3339();
  // The third bound value is a boolean computed here. For "active" it is true, and last_seen_at
  // gets the same instant as updated_at; for "disconnected" it is false, and the row keeps its old
  // last_seen_at.
  ZARVO_TRY(db::DbPool(pool).execute(
      "UPDATE sources SET status = ?, updated_at = ?, "
      "last_seen_at = CASE WHEN ? THEN ? ELSE last_seen_at END WHERE id = ?",
      status, now, status != "disconnected", now, source_id));
  return ok();
}

Status mark_source_disconnected(const db::DbPool& pool, std::string_view source_id,
                                std::string_view reason,
                                const std::optional<platform::shell::AppHandle>& app) {
  ZARVO_TRY(transition_source_status(pool, source_id, "disconnected"));
  OperationalEventInput event;
  event.category = ObservabilityEventCategory::kScanner;
  event.severity = ObservabilityEventSeverity::kError;
  event.event_type = "source.disconnected";
  event.source_id = std::string(source_id);
  event.message = fmt::format("Source {} disconnected: {}", source_id, reason);
  event.details = nlohmann::json{{"reason", reason}, {"sourceId", source_id}};
  // The status change stands whether or not its event is recorded.
  (void)record_operational_event_with_pool(pool, std::move(event));
  if (app) emit_source_disconnected_event(*app, source_id, reason);
  return ok();
}

void emit_source_disconnected_event(const platform::shell::AppHandle& app,
                                    std::string_view source_id, std::string_view reason) {
  // The ordered variant keeps the keys in the order they are added, where plain nlohmann::json
  // would sort them by name.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["at"] = base::now_rfc3339();
  payload["reason"] = reason;
  payload["sourceId"] = source_id;
  // A notification nobody can receive is not the caller's failure.
  (void)app.emit("source-disconnected", payload);
}

}  // namespace zarvo::runtime
