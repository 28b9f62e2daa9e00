/*
 * Keeps the controller's state in the database, one row per source and domain, and reads it back
 * together with the autotune settings. Saving goes through the DbState writer, while loading runs
 * on a pool the caller passes in. The stored rows also serve a second purpose: the lowest recent
 * concurrency within a domain caps the number of jobs recommended for that domain.
 */
#include "queue/nas_autotune_store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "base/time.h"

namespace zarvo::queue {
namespace {

constexpr std::chrono::seconds kSaveLimit{15};

// SQLite accepts this conflict target only if a unique index or primary key covers source_id and
// domain. The excluded prefix names the values of the row that could not be inserted, so a second
// save overwrites the first.
constexpr const char* kUpsertState =
    "INSERT INTO nas_autotune_source_state (source_id, domain, state, current_concurrency, "
    "target_concurrency, files_per_sec, prepare_latency_ms, retry_rate, timeout_rate, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(source_id, domain) DO UPDATE SET state = excluded.state, "
    "current_concurrency = excluded.current_concurrency, "
    "target_concurrency = excluded.target_concurrency, files_per_sec = excluded.files_per_sec, "
    "prepare_latency_ms = excluded.prepare_latency_ms, retry_rate = excluded.retry_rate, "
    "timeout_rate = excluded.timeout_rate, updated_at = excluded.updated_at";

constexpr const char* kSelectState =
    "SELECT source_id, domain, state, current_concurrency, target_concurrency, files_per_sec, "
    "prepare_latency_ms, retry_rate, timeout_rate, updated_at FROM nas_autotune_source_state "
    "WHERE domain = ? AND source_id = ? LIMIT 1";

constexpr const char* kSelectSettings =
    "SELECT key, value FROM app_settings "
    "WHERE key IN ('nas_autotune_enabled', 'nas_autotune_aggressiveness')";

constexpr const char* kSelectRecentMinimum =
    "SELECT MIN(current_concurrency)\n"
    "FROM nas_autotune_source_state\n"
    "WHERE domain = ?\n"
    "AND updated_at >= ?";

// SQLite integers are signed 64-bit, so a value above that range is stored as 1 instead of turning
// negative.
std::int64_t stored_concurrency(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? 1
             : static_cast<std::int64_t>(value);
}

// An unreadable or negative value counts as 1. A stored 0 passes through, and
// restore_from_persisted later clamps it to the controller's minimum.
std::uint64_t loaded_concurrency(const db::sqlite::Row& row, std::string_view column) {
  auto value = row.get<std::int64_t>(column);
  if (!value || *value < 0) return 1;
  return static_cast<std::uint64_t>(*value);
}

double loaded_rate(const db::sqlite::Row& row, std::string_view column) {
  return row.get<double>(column).value_or(0.0);
}

}  // namespace

Status save_persisted_state(const db::DbState& db, std::string_view domain,
                            std::string_view source_id, const NasAutotuneDecision& snapshot) {
  // Taken before the write is handed over, so any wait for the writer does not make the
  // measurement look newer than it is.
  const std::int64_t now = base::current_epoch_secs();
  return db.write("nas_autotune.save_persisted_state", kSaveLimit,
                  [domain = std::string(domain), source = std::string(source_id), snapshot,
                   now](db::DbPool& pool) -> Status {
                    ZARVO_TRY(pool.execute(
                        kUpsertState, source, domain, text_of(snapshot.state),
                        stored_concurrency(snapshot.current_concurrency),
                        stored_concurrency(snapshot.target_concurrency), snapshot.files_per_sec,
                        snapshot.prepare_latency_ms, snapshot.retry_rate, snapshot.timeout_rate,
                        now));
                    return ok();
                  });
}

Result<std::optional<NasAutotunePersistedState>> load_persisted_state(
    db::DbPool& pool, std::string_view domain, std::string_view source_id) {
  ZARVO_ASSIGN_OR_RETURN(auto row, pool.fetch_optional(kSelectState, domain, source_id));
  if (!row) return std::optional<NasAutotunePersistedState>();
  auto state_text = row->get<std::string>("state");
  auto source = row->get<std::string>("source_id");
  auto row_domain = row->get<std::string>("domain");
  // A row without a readable state or identity counts as no stored state, so the caller starts
  // afresh instead of getting an error. Numeric columns are treated more mildly below, each
  // falling back to its own default.
  if (!state_text || !source || !row_domain) return std::optional<NasAutotunePersistedState>();
  NasAutotunePersistedState state;
  state.source_id = std::move(*source);
  state.domain = std::move(*row_domain);
  state.state = parse_nas_autotune_state(*state_text);
  state.current_concurrency = loaded_concurrency(*row, "current_concurrency");
  state.target_concurrency = loaded_concurrency(*row, "target_concurrency");
  state.files_per_sec = loaded_rate(*row, "files_per_sec");
  state.prepare_latency_ms = loaded_rate(*row, "prepare_latency_ms");
  state.retry_rate = loaded_rate(*row, "retry_rate");
  state.timeout_rate = loaded_rate(*row, "timeout_rate");
  state.updated_at = row->get<std::int64_t>("updated_at").value_or(0);
  return std::optional<NasAutotunePersistedState>(std::move(state));
}

// A key with no row keeps the default of NasAutotuneSettings. Unlike in load_persisted_state, an
// unreadable column here ends the load with an error.
Result<NasAutotuneSettings> load_nas_autotune_settings(db::DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all(kSelectSettings));
  NasAutotuneSettings settings;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto key, row.get<std::string>("key"));
    ZARVO_ASSIGN_OR_RETURN(auto value, row.get<std::string>("value"));
    if (key == "nas_autotune_enabled") {
      settings.enabled = parse_boolish(value);
    } else if (key == "nas_autotune_aggressiveness") {
      settings.aggressiveness = parse_nas_autotune_aggressiveness(value);
    }
  }
  return settings;
}

Result<std::optional<std::int64_t>> min_recent_domain_concurrency(db::DbPool& pool,
                                                                  std::string_view domain) {
  const std::int64_t since = base::current_epoch_secs() - kRecentAutotuneWindowSecs;
  // An aggregate without GROUP BY yields exactly one row even when nothing matches, so fetch_one
  // fits; MIN is then NULL, which the optional carries as empty.
  ZARVO_ASSIGN_OR_RETURN(auto row, pool.fetch_one(kSelectRecentMinimum, domain, since));
  return row.get<std::optional<std::int64_t>>(std::size_t{0});
}

// The source with the lowest recent limit decides for its whole domain. With 8 configured jobs, a
// minimum of 3 gives 3, 12 gives 8 and 0 gives 1.
std::uint64_t recommended_domain_limit(db::DbPool& pool, std::string_view domain,
                                       std::uint64_t configured_jobs) {
  if (configured_jobs <= 1) return 1;
  auto minimum = min_recent_domain_concurrency(pool, domain);
  // A failed query, no recent row and a negative minimum all fall back to the configured number,
  // so a database error never lowers the limit or reaches the caller.
  if (!minimum || !*minimum || **minimum < 0) return configured_jobs;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(**minimum), 1, configured_jobs);
}

}  // namespace zarvo::queue
