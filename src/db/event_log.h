// The operational event log: the one writer of observability_events. Each
// event is one row, its free text redacted of user paths and its details of
// face embeddings, and every insert trims the table to its newest 10000 rows
// in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/transaction.h"

namespace zarvo::db {

inline constexpr std::int64_t kObservabilityEventsKept = 10000;

enum class ObservabilityEventCategory : std::uint8_t { kIngestion, kScanner, kSearch, kSystem };
enum class ObservabilityEventSeverity : std::uint8_t { kInfo, kWarning, kError, kCritical };

// "ingestion", "scanner", "search", "system".
std::string_view stored_text(ObservabilityEventCategory category);
// "info", "warning", "error", "critical".
std::string_view stored_text(ObservabilityEventSeverity severity);
// "Ingestion", ... and "Info", ...: the names as written in logs.
std::string_view debug_name(ObservabilityEventCategory category);
std::string_view debug_name(ObservabilityEventSeverity severity);

// One event exactly as it is stored.
struct ObservabilityEventRow {
  std::int64_t occurred_at_ms = 0;
  ObservabilityEventCategory category = ObservabilityEventCategory::kSystem;
  ObservabilityEventSeverity severity = ObservabilityEventSeverity::kInfo;
  std::string event_type;
  std::optional<std::string> source_id;
  std::optional<std::string> video_id;
  std::string message;                      // redacted by the log
  std::optional<std::string> details_json;  // as stored_details_json gives it
};

// Unix milliseconds as stored: above the signed 64-bit range is clamped.
std::int64_t stored_event_time(std::uint64_t unix_ms);

// The compact details text: "embedding" members removed at every depth (a
// log table is no place for biometric vectors), then paths redacted. Object
// keys keep the value's own order. None when the value cannot be written.
std::optional<std::string> stored_details_json(const nlohmann::json& details);
std::optional<std::string> stored_details_json(const nlohmann::ordered_json& details);

// Inserts the row (message redacted) and trims the table to its newest
// kObservabilityEventsKept rows, within `tx`.
Status append_observability_event(sqlite::Transaction& tx, const ObservabilityEventRow& row);

// The same in a transaction of its own on `pool`; nothing of the event
// remains when any step fails.
Status append_observability_event(const DbPool& pool, const ObservabilityEventRow& row);

}  // namespace zarvo::db
