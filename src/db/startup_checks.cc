/*
 * Inspects and updates a database through its pool, with one independent function per concern. A
 * missing view or unsuitable connection settings come back as errors, while missing indexes are
 * only printed. The face and embedding functions keep their versions in app_settings, so that
 * table must exist before they run. The face check can delete data, and the embedding check also
 * sets a value for the whole process.
 */
#include "db/startup_checks.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/debug_text.h"
#include "base/console.h"

namespace zarvo::db {
namespace {


}  // namespace

Status verify_schema_strict(DbPool& pool) {
  // COUNT(*) yields a row even when nothing matches, so a missing view arrives here as 0 and a
  // failed query as an error.
  ZARVO_ASSIGN_OR_RETURN(
      auto count,
      pool.fetch_scalar<std::int64_t>(
          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'view' AND name = 'videos_unified'"));
  if (count == 0) {
    return make_error(
        "SchemaMismatch: required view videos_unified is missing (run migrations / upgrade Zarvo)",
        ErrorKind::kDatabase);
  }
  return ok();
}

Status verify_performance_indexes(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(
      auto rows,
      pool.fetch_all("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"));
  std::set<std::string> present;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto name, row.get<std::string>("name"));
    present.insert(std::move(name));
  }
  std::vector<std::string_view> missing;
  for (std::string_view name : kExpectedPerformanceIndexes) {
    // The set is keyed by std::string and has no lookup by string_view, hence the temporary
    // string.
    if (!present.contains(std::string(name))) missing.push_back(name);
  }
  if (missing.empty()) {
    base::print_console_line(fmt::format("[DB] All performance indexes verified successfully ({} indexes found)",
                              kExpectedPerformanceIndexes.size()));
    return ok();
  }
  base::print_console_error_line("[DB] WARNING: Missing performance indexes:");
  for (std::string_view name : missing) base::print_console_error_line(fmt::format("[DB]   - {}", name));
  base::print_console_error_line("[DB] Consider running migration 0016_add_performance_indexes.sql manually");
  return ok();
}

Status check_face_model_version(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row,
      pool.fetch_optional("SELECT value FROM app_settings WHERE key = 'face_pipeline_version'"));
  // Stays empty both when the row is absent and when its value is NULL. Either case counts as a
  // changed version, so a database without the setting goes through the deletes below and then
  // gets the current version.
  std::optional<std::string> stored;
  if (row) {
    ZARVO_ASSIGN_OR_RETURN(stored, row->get<std::optional<std::string>>("value"));
  }
  if (stored && *stored == kFacePipelineVersion) {
    base::print_console_line(fmt::format("[DB] Face pipeline version unchanged ({})", *stored));
    return ok();
  }
  base::print_console_line(fmt::format("[DB] Face pipeline version changed: {} -> {}. Invalidating face data...",
                            base::debug_option(stored), kFacePipelineVersion));
  ZARVO_ASSIGN_OR_RETURN(auto appearances, pool.execute("DELETE FROM face_appearances"));
  ZARVO_ASSIGN_OR_RETURN(auto clusters, pool.execute("DELETE FROM faces"));
  // The version is stored last. A delete that fails returns before this point, so the old version
  // stays in place and the next call deletes again.
  ZARVO_TRY(pool.execute(
      "INSERT OR REPLACE INTO app_settings (key, value, created_at) "
      "VALUES ('face_pipeline_version', ?, strftime('%s', 'now'))",
      kFacePipelineVersion));
  base::print_console_line(fmt::format(
      "[DB] Face data invalidated: {} appearances, {} clusters removed. Videos will need to be "
      "re-ingested for face detection.",
      appearances, clusters));
  return ok();
}

Status sync_embedding_index_version(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(auto row, pool.fetch_optional("SELECT value FROM app_settings WHERE key = ?",
                                                       "embedding_index_version"));
  // Version 1 is the fallback for an absent row, a NULL value and text that does not parse.
  std::uint32_t version = 1;
  if (row) {
    ZARVO_ASSIGN_OR_RETURN(auto value, row->get<std::optional<std::string>>("value"));
    if (value) version = parse_embedding_index_version(*value).value_or(1);
  }
  // Set before the insert below, so the process has its version even if that write fails.
  set_embedding_index_version(version);
  // Tests the row, not its value: a row holding NULL or unreadable text is left as it is, and only
  // an absent one is created.
  if (!row) {
    ZARVO_TRY(pool.execute(
        "INSERT OR IGNORE INTO app_settings (key, value, created_at) "
        "VALUES ('embedding_index_version', '1', strftime('%s', 'now'))"));
  }
  return ok();
}

Status log_effective_pragmas(DbPool& pool) {
  // The three settings are read through one lease, so they describe the same connection. The
  // synchronous level and busy timeout belong to a connection, not to the database file.
  ZARVO_ASSIGN_OR_RETURN(auto lease, pool.acquire());
  sqlite::Connection& connection = lease.connection();
  // A failed read is not returned as its own error. It becomes a fallback that the checks below
  // refuse: "unknown" is not "wal", synchronous 0 is not 1, and a timeout of 0 is under 5000.
  const std::string journal_mode =
      connection.fetch_scalar<std::string>("PRAGMA journal_mode").value_or("unknown");
  const std::int64_t synchronous =
      connection.fetch_scalar<std::int64_t>("PRAGMA synchronous").value_or(0);
  const std::int64_t busy_timeout =
      connection.fetch_scalar<std::int64_t>("PRAGMA busy_timeout").value_or(0);
  // Printed ahead of the checks, so all three values are visible even when the first check fails.
  base::print_console_line(fmt::format("[DB] Effective PRAGMAs => journal_mode={}, synchronous={}, "
                            "busy_timeout_ms={}",
                            journal_mode, synchronous, busy_timeout));
  if (base::to_ascii_lower(journal_mode) != "wal") {
    return make_errorf(ErrorKind::kDatabase, "[DB] expected WAL journal mode but got {}",
                       journal_mode);
  }
  // The floor is inclusive: 5000 passes and 4999 fails.
  if (busy_timeout < 5000) {
    return make_errorf(ErrorKind::kDatabase, "[DB] busy_timeout below expected floor ({}ms)",
                       busy_timeout);
  }
  // Needs an exact match, so the stricter level 2 (FULL) is refused as well as 0 (OFF).
  if (synchronous != 1) {
    return make_errorf(ErrorKind::kDatabase, "[DB] expected synchronous=NORMAL (1) but got {}",
                       synchronous);
  }
  return ok();
}

}  // namespace zarvo::db
