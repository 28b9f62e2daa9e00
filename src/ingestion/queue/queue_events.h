// The queue's operational event log: one row in observability_events per
// failure decision, redacted of file paths, with the table kept to its
// newest 10000 rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/state.h"
#include "ingestion/model/job_spec.h"

namespace zarvo::ingestion::queue {

inline constexpr std::int64_t kObservabilityEventsKept = 10000;

struct OperationalEvent {
  model::ObservabilityEventCategory category = model::ObservabilityEventCategory::kIngestion;
  model::ObservabilityEventSeverity severity = model::ObservabilityEventSeverity::kInfo;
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

}  // namespace zarvo::ingestion::queue
