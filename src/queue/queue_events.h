// The queue's operational events: one row in observability_events per
// failure decision, written through the event log (db/event_log) in a write
// transaction of the queue's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/event_log.h"
#include "db/state.h"

namespace zarvo::queue {

struct OperationalEvent {
  db::ObservabilityEventCategory category = db::ObservabilityEventCategory::kIngestion;
  db::ObservabilityEventSeverity severity = db::ObservabilityEventSeverity::kInfo;
  std::string event_type;
  std::optional<std::string> source_id;
  std::optional<std::string> video_id;
  std::string message;
  nlohmann::ordered_json details;  // written compact, keys in insertion order
  // Unix milliseconds; the process's clock when absent.
  std::optional<std::int64_t> occurred_at_ms;
};

// One write transaction ("zarvo_ingestion.queue.record_event", 5 s): insert,
// then trim. Callers drop its failure.
Status record_operational_event(const db::DbState& db, const OperationalEvent& event);

// The same insert and trim inside the caller's transaction, so the event
// stands or falls with the change it describes.
Status append_operational_event(db::sqlite::Transaction& tx, const OperationalEvent& event);

}  // namespace zarvo::queue
