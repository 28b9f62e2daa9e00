/*
 * Runs the migration list against the database after first adjusting ledger rows that would make
 * the run refuse. Each repair reads schema_migrations, checks that the row and the real schema fit
 * a known case, and only then moves or deletes the row; a mismatch it cannot explain becomes a
 * database error. Deleting a row makes the migrator treat that version as not applied. If the run
 * still fails with one of two known messages, the matching repair and the run are tried once more.
 */
#include "db/init_schema.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/console.h"

namespace zarvo::db {
namespace {

constexpr std::string_view kLegacyDescription = "add highlight tags";
constexpr std::int64_t kLegacyVersion = 57;
constexpr std::int64_t kRemappedVersion = 61;

// Searched for inside the migrator's error text, so both must stay word for word what
// Migrator::run produces for versions 66 and 88; otherwise init_schema returns the error without a
// retry.
constexpr std::string_view kModified66 =
    "migration 66 was previously applied but has been modified";
constexpr std::string_view kMissing88 =
    "migration 88 was previously applied but is missing in the resolved migrations";

Result<bool> table_exists(DbPool& pool, std::string_view name) {
  ZARVO_ASSIGN_OR_RETURN(
      auto count, pool.fetch_scalar<std::int64_t>(
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name));
  return count > 0;
}

// The checksum is read through SQLite's hex(), which gives upper-case digits; upper_hex brings a
// migration's own checksum to the same form for comparison.
Result<std::optional<sqlite::Row>> ledger_row(DbPool& pool, std::int64_t version) {
  return pool.fetch_optional(
      "SELECT version, description, hex(checksum) AS checksum_hex, success "
      "FROM schema_migrations WHERE version = ? LIMIT 1",
      version);
}

Status delete_ledger_row(DbPool& pool, std::int64_t version) {
  ZARVO_TRY(pool.execute("DELETE FROM schema_migrations WHERE version = ?", version));
  return ok();
}

// Bytes 0x0a 0xff give "0AFF"; digits 0-9 pass unchanged.
std::string upper_hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex = base::to_hex(bytes);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

Error repair_error(std::string_view message) {
  return Error(std::string(message), ErrorKind::kDatabase);
}

}  // namespace

// Without the move, the old row 57 would be checked against the script that now holds 57 and fail
// as modified. After it, 61 counts as applied and the migrator finds 57 absent and applies it. A
// missing ledger, a missing row or another description means there is nothing to do.
Status reconcile_legacy_migration_version_collision(DbPool& pool, const Migrator& migrator) {
  ZARVO_ASSIGN_OR_RETURN(bool ledger, migration_ledger_exists(pool));
  if (!ledger) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto row, ledger_row(pool, kLegacyVersion));
  if (!row) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto description, row->get<std::string>("description"));
  if (description != kLegacyDescription) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto success, row->get<std::int64_t>("success"));
  if (success != 1) {
    return std::unexpected(
        repair_error("legacy migration 57 ('add highlight tags') is marked unsuccessful"));
  }
  ZARVO_ASSIGN_OR_RETURN(auto checksum_hex, row->get<std::string>("checksum_hex"));
  const Migration* target = migrator.find(kRemappedVersion);
  // The description alone is not proof: the stored checksum must equal that of the current script
  // 61, or the moved row would fail the migrator's own check.
  if (target == nullptr || checksum_hex != upper_hex(target->checksum)) {
    return std::unexpected(
        repair_error("legacy migration 57 checksum mismatch for 'add highlight tags'"));
  }
  // version is the ledger's primary key, so two rows cannot both be 61; an existing one is
  // reported here with a clear message rather than as a constraint failure.
  ZARVO_ASSIGN_OR_RETURN(auto existing, ledger_row(pool, kRemappedVersion));
  if (existing) {
    return std::unexpected(
        repair_error("cannot remap legacy migration 57 because version 61 already exists"));
  }
  ZARVO_TRY(pool.execute("UPDATE schema_migrations SET version = ? WHERE version = ?",
                         kRemappedVersion, kLegacyVersion));
  base::print_console_line("[DB] Remapped legacy migration 57 ('add highlight tags') to version 61");
  return ok();
}

// No checksum is compared here: row 66 goes whenever the table is absent or has the expected
// columns. The script of version 66 must therefore be able to run over an existing table.
Status reconcile_modified_observability_migration_66_if_needed(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(bool ledger, migration_ledger_exists(pool));
  if (!ledger) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto row, ledger_row(pool, 66));
  if (!row) return ok();
  ZARVO_ASSIGN_OR_RETURN(bool table, table_exists(pool, "observability_events"));
  if (!table) {
    ZARVO_TRY(delete_ledger_row(pool, 66));
    base::print_console_line(
        "[DB] Cleared stale migration 66 entry because observability_events table was missing; "
        "replaying migration.");
    return ok();
  }
  ZARVO_ASSIGN_OR_RETURN(
      auto columns,
      pool.fetch_scalar<std::int64_t>(
          "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name IN ('id', 'occurred_at_ms', "
          "'category', 'severity', 'event_type', 'source_id', 'video_id', 'message', "
          "'details_json', 'created_at')",
          "observability_events"));
  // Counts how many of the ten listed names exist, so extra columns do not matter but a single
  // absent one gives 9 and stops the repair with the ledger row kept.
  if (columns != 10) {
    return std::unexpected(
        repair_error("cannot auto-heal migration 66 checksum mismatch: observability_events "
                     "schema does not match expected columns"));
  }
  ZARVO_TRY(delete_ledger_row(pool, 66));
  base::print_console_line(
      "[DB] Cleared stale migration 66 entry after confirming existing observability_events "
      "schema.");
  return ok();
}

// A list that contains 88 needs no repair. For one that does not, row 88 would make Migrator::run
// fail as missing from the resolved migrations.
Status reconcile_missing_video_moment_review_migration_88_if_needed(DbPool& pool,
                                                                    const Migrator& migrator) {
  if (migrator.has_version(88)) return ok();
  ZARVO_ASSIGN_OR_RETURN(bool ledger, migration_ledger_exists(pool));
  if (!ledger) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto row, ledger_row(pool, 88));
  if (!row) return ok();
  ZARVO_ASSIGN_OR_RETURN(bool table, table_exists(pool, "video_moment_review_spans"));
  if (!table) {
    return std::unexpected(repair_error(
        "cannot auto-heal missing migration 88: video_moment_review_spans table is missing"));
  }
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all("SELECT name FROM pragma_table_info(?)",
                                                   "video_moment_review_spans"));
  std::set<std::string> present;
  for (const auto& column : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto name, column.get<std::string>("name"));
    present.insert(std::move(name));
  }
  static constexpr std::string_view kRequired[] = {
      "id",         "video_id", "start_time",       "end_time",       "span_type",   "color",
      "source",     "review_state", "action",       "reason",         "confidence",
      "inner_start_time", "inner_end_time", "fingerprint", "created_at", "updated_at"};
  // Collected in kRequired order, so the error names every absent column at once.
  std::vector<std::string_view> missing;
  for (std::string_view name : kRequired) {
    if (!present.contains(std::string(name))) missing.push_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected(repair_error(fmt::format(
        "cannot auto-heal missing migration 88: video_moment_review_spans schema is missing "
        "required columns: {}",
        fmt::join(missing, ", "))));
  }
  // The indexes are created before the ledger row is deleted: if one fails, row 88 stays and the
  // next call takes the same path again. IF NOT EXISTS lets that repeat pass over those already
  // made.
  ZARVO_TRY(pool.execute(
      "CREATE INDEX IF NOT EXISTS idx_video_moment_review_spans_video_time "
      "ON video_moment_review_spans(video_id, start_time, end_time)"));
  ZARVO_TRY(pool.execute(
      "CREATE INDEX IF NOT EXISTS idx_video_moment_review_spans_video_state "
      "ON video_moment_review_spans(video_id, review_state, updated_at DESC)"));
  // Unique per video for set fingerprints; rows with a NULL fingerprint may repeat. Existing
  // duplicates make this statement, and so the repair, fail.
  ZARVO_TRY(pool.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_video_moment_review_spans_fingerprint "
      "ON video_moment_review_spans(video_id, fingerprint) WHERE fingerprint IS NOT NULL"));
  ZARVO_TRY(delete_ledger_row(pool, 88));
  base::print_console_line(
      "[DB] Cleared stale migration 88 entry after confirming video_moment_review_spans schema.");
  return ok();
}

Status init_schema(DbPool& pool, const MigrationList& migrations) {
  Migrator migrator(migrations);
  // Repairs go before the run because the migrator stops at the first ledger row that is unknown
  // or whose checksum differs.
  ZARVO_TRY(reconcile_legacy_migration_version_collision(pool, migrator));
  ZARVO_TRY(reconcile_modified_observability_migration_66_if_needed(pool));
  ZARVO_TRY(reconcile_missing_video_moment_review_migration_88_if_needed(pool, migrator));
  Status run = migrator.run(pool);
  if (!run) {
    const std::string& text = run.error().message();
    if (text.find(kModified66) != std::string::npos) {
      ZARVO_TRY(reconcile_modified_observability_migration_66_if_needed(pool));
    } else if (text.find(kMissing88) != std::string::npos) {
      ZARVO_TRY(reconcile_missing_video_moment_review_migration_88_if_needed(pool, migrator));
    } else {
      return run;
    }
    // One retry at most: a second failure, including the same message again, is returned to the
    // caller.
    ZARVO_TRY(migrator.run(pool));
  }
  base::print_console_line("[DB] Schema initialized successfully");
  return ok();
}

}  // namespace zarvo::db
