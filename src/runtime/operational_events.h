// The operational event log: a bounded journal of noteworthy happenings in the
// observability_events table, with user paths redacted from the free text and
// the table trimmed to the newest 10000 rows in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/pool.h"
#include "db/writer.h"

namespace zarvo::runtime {

inline constexpr std::int64_t kOperationalEventRetention = 10000;

enum class ObservabilityEventCategory : std::uint8_t { kIngestion, kScanner, kSearch, kSystem };
enum class ObservabilityEventSeverity : std::uint8_t { kInfo, kWarning, kError, kCritical };

// "ingestion", "scanner", "search", "system".
std::string_view stored_text(ObservabilityEventCategory category);
// "info", "warning", "error", "critical".
std::string_view stored_text(ObservabilityEventSeverity severity);

struct OperationalEventInput {
  std::optional<std::uint64_t> occurred_at_ms;  // now when absent
  ObservabilityEventCategory category = ObservabilityEventCategory::kSystem;
  ObservabilityEventSeverity severity = ObservabilityEventSeverity::kInfo;
  std::string event_type;
  std::optional<std::string> source_id;
  std::optional<std::string> video_id;
  std::string message;
  std::optional<nlohmann::json> details;
};

// Replaces Unix, drive-letter and UNC paths with "<redacted-path>".
std::string redact_sensitive_paths(std::string_view text);

// The compact details text as stored: face embeddings removed (a log table
// is no place for biometric vectors), then paths redacted. None when the
// value cannot be written.
std::optional<std::string> stored_details_json(const nlohmann::json& details);

// Inserts the event and prunes to the newest 10000 rows in one transaction
// on `pool`; the error is the database layer's text.
Status record_operational_event_with_pool(const db::DbPool& pool, OperationalEventInput input);
// The same through the single database writer.
Status record_operational_event(const db::DbWriterHandle& writer, OperationalEventInput input);

}  // namespace zarvo::runtime
