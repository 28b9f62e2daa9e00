// Recording operational events from the runtime's services (source status,
// repairs): the input they build and the two ways to write it, on a pool or
// through the single writer. The table, its texts, redaction and trimming
// belong to db/event_log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/event_log.h"
#include "db/pool.h"
#include "db/writer.h"

namespace zarvo::runtime {

using db::ObservabilityEventCategory;
using db::ObservabilityEventSeverity;
using db::stored_details_json;
using db::stored_text;

inline constexpr std::int64_t kOperationalEventRetention = db::kObservabilityEventsKept;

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

// Inserts the event and prunes to the newest 10000 rows in one transaction
// on `pool`; the error is the database layer's text.
Status record_operational_event_with_pool(const db::DbPool& pool, OperationalEventInput input);
// The same through the single database writer.
Status record_operational_event(const db::DbWriterHandle& writer, OperationalEventInput input);

}  // namespace zarvo::runtime
