#include "runtime/operational_events.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/json/dump.h"
#include "base/time.h"
#include "ingestion/model/queue_text.h"

namespace zarvo::runtime {
namespace {

// A face-embedding vector is biometric data; events keep everything else.
void drop_embeddings(nlohmann::json& value) {
  if (value.is_object()) {
    value.erase("embedding");
    for (auto& [key, member] : value.items()) drop_embeddings(member);
  } else if (value.is_array()) {
    for (auto& element : value) drop_embeddings(element);
  }
}

struct PreparedEvent {
  std::int64_t occurred_at_ms;
  std::string category;
  std::string severity;
  std::string event_type;
  std::optional<std::string> source_id;
  std::optional<std::string> video_id;
  std::string message;
  std::optional<std::string> details_json;
};

PreparedEvent prepare(OperationalEventInput input) {
  const std::uint64_t at = input.occurred_at_ms.value_or(base::now_ms());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  PreparedEvent e;
  e.occurred_at_ms = static_cast<std::int64_t>(at > kMax ? kMax : at);
  e.category = stored_text(input.category);
  e.severity = stored_text(input.severity);
  e.event_type = std::move(input.event_type);
  e.source_id = std::move(input.source_id);
  e.video_id = std::move(input.video_id);
  e.message = redact_sensitive_paths(input.message);
  if (input.details) e.details_json = stored_details_json(*input.details);
  return e;
}

template <typename Executor>
Status insert_and_prune(Executor& tx, const PreparedEvent& e) {
  ZARVO_TRY(tx.execute(
      "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, "
      "source_id, video_id, message, details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      e.occurred_at_ms, e.category, e.severity, e.event_type, e.source_id, e.video_id, e.message,
      e.details_json));
  ZARVO_TRY(tx.execute(
      "DELETE FROM observability_events WHERE id NOT IN (SELECT id FROM observability_events "
      "ORDER BY occurred_at_ms DESC LIMIT ?)",
      kOperationalEventRetention));
  return ok();
}

Status record_in_transaction(const db::DbPool& pool, const PreparedEvent& e) {
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  if (auto written = insert_and_prune(tx, e); !written) {
    (void)tx.rollback();
    return written;
  }
  return tx.commit();
}

}  // namespace

std::string_view stored_text(ObservabilityEventCategory category) {
  switch (category) {
    case ObservabilityEventCategory::kIngestion: return "ingestion";
    case ObservabilityEventCategory::kScanner: return "scanner";
    case ObservabilityEventCategory::kSearch: return "search";
    case ObservabilityEventCategory::kSystem: return "system";
  }
  return "system";
}

std::string_view stored_text(ObservabilityEventSeverity severity) {
  switch (severity) {
    case ObservabilityEventSeverity::kInfo: return "info";
    case ObservabilityEventSeverity::kWarning: return "warning";
    case ObservabilityEventSeverity::kError: return "error";
    case ObservabilityEventSeverity::kCritical: return "critical";
  }
  return "info";
}

std::string redact_sensitive_paths(std::string_view text) {
  return ingestion::model::redact_sensitive_paths(text);
}

std::optional<std::string> stored_details_json(const nlohmann::json& details) {
  try {
    nlohmann::json kept = details;
    drop_embeddings(kept);
    return redact_sensitive_paths(json::dump(kept));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status record_operational_event_with_pool(const db::DbPool& pool, OperationalEventInput input) {
  return record_in_transaction(pool, prepare(std::move(input)));
}

Status record_operational_event(const db::DbWriterHandle& writer, OperationalEventInput input) {
  return writer.write("observability.record_event", std::nullopt,
                      [event = prepare(std::move(input))](db::DbPool& pool) -> Status {
                        return record_in_transaction(pool, event);
                      });
}

}  // namespace zarvo::runtime
