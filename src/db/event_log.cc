/*
 * Turns event values into their stored form and writes them to observability_events. Details lose
 * their embeddings, are serialised and then redacted before a caller puts them in a row, while the
 * message is redacted at the insert. The pool overload opens a transaction, hands it to the
 * transaction overload for insert and trim, then commits or rolls back.
 */
#include "db/event_log.h"

#include <array>
#include <exception>
#include <limits>

#include "base/json/dump.h"
#include "base/path_redaction.h"

namespace zarvo::db {
namespace {

// Indexed by enumerator value, so the order must follow the enum declaration; the same holds for
// the three tables below.
constexpr std::array<std::string_view, 4> kCategoryTexts = {"ingestion", "scanner", "search",
                                                            "system"};
constexpr std::array<std::string_view, 4> kCategoryNames = {"Ingestion", "Scanner", "Search",
                                                            "System"};
constexpr std::array<std::string_view, 4> kSeverityTexts = {"info", "warning", "error",
                                                            "critical"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"Info", "Warning", "Error",
                                                            "Critical"};

// A value past the table, such as 4 from a cast, gets the first name instead of reading out of
// bounds.
template <typename E>
std::string_view name_in(const std::array<std::string_view, 4>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : names[0];
}

constexpr const char* kInsertEvent =
    "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, "
    "source_id, video_id, message, details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Rows of equal time are told apart by id, so the newest insert is kept.
constexpr const char* kTrimEvents =
    "DELETE FROM observability_events WHERE id NOT IN ("
    "SELECT id FROM observability_events ORDER BY occurred_at_ms DESC, id DESC LIMIT ?)";

// Erases before walking, so the loop does not descend into a removed vector:
// {"a":[{"embedding":[1],"id":3}]} becomes {"a":[{"id":3}]}.
template <typename Json>
void drop_embeddings(Json& value) {
  if (value.is_object()) {
    value.erase("embedding");
    for (auto& [key, member] : value.items()) drop_embeddings(member);
  } else if (value.is_array()) {
    for (auto& element : value) drop_embeddings(element);
  }
}

template <typename Json>
std::optional<std::string> details_text(const Json& details) {
  try {
    // Works on a copy, leaving the caller's value whole. Redaction comes last because it takes the
    // serialised text.
    Json kept = details;
    drop_embeddings(kept);
    return base::redact_sensitive_paths(json::dump(kept));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view stored_text(ObservabilityEventCategory category) {
  return name_in(kCategoryTexts, category);
}
std::string_view stored_text(ObservabilityEventSeverity severity) {
  return name_in(kSeverityTexts, severity);
}
std::string_view debug_name(ObservabilityEventCategory category) {
  return name_in(kCategoryNames, category);
}
std::string_view debug_name(ObservabilityEventSeverity severity) {
  return name_in(kSeverityNames, severity);
}

std::int64_t stored_event_time(std::uint64_t unix_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Compared while still unsigned: 2^63 becomes 9223372036854775807, where a bare cast would give
  // a negative time.
  return static_cast<std::int64_t>(unix_ms > kMax ? kMax : unix_ms);
}

std::optional<std::string> stored_details_json(const nlohmann::json& details) {
  return details_text(details);
}
std::optional<std::string> stored_details_json(const nlohmann::ordered_json& details) {
  return details_text(details);
}

// Leaves commit and rollback to the caller: if the trim fails, the inserted row is still pending
// in `tx`. details_json is written as given, so redaction must have happened before.
Status append_observability_event(sqlite::Transaction& tx, const ObservabilityEventRow& row) {
  ZARVO_TRY(tx.execute(kInsertEvent, row.occurred_at_ms, std::string(stored_text(row.category)),
                       std::string(stored_text(row.severity)), row.event_type, row.source_id,
                       row.video_id, base::redact_sensitive_paths(row.message),
                       row.details_json));
  // Trimming goes by event time, so with 10000 later events present, a late-arriving old one is
  // deleted right after its insert.
  ZARVO_TRY(tx.execute(kTrimEvents, kObservabilityEventsKept));
  return ok();
}

Status append_observability_event(const DbPool& pool, const ObservabilityEventRow& row) {
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  if (auto written = append_observability_event(tx, row); !written) {
    // The failure being reported is the write's; a failed rollback only
    // means the connection already dropped the transaction.
    (void)tx.rollback();
    return written;
  }
  return tx.commit();
}

}  // namespace zarvo::db
