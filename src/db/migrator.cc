#include "db/migrator.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/log.h"

namespace zarvo::db {
namespace {

constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "  version BIGINT PRIMARY KEY,\n"
    "  description TEXT NOT NULL,\n"
    "  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  success BOOLEAN NOT NULL,\n"
    "  checksum BLOB NOT NULL,\n"
    "  execution_time BIGINT NOT NULL\n"
    ")";

Error runner_error(std::string message) { return Error(std::move(message), ErrorKind::kDatabase); }

Status check_no_partial(sqlite::Connection& conn) {
  ZARVO_ASSIGN_OR_RETURN(
      auto dirty, conn.fetch_optional("SELECT version FROM schema_migrations WHERE success = 0 "
                                      "ORDER BY version LIMIT 1"));
  if (!dirty) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto version, dirty->get<std::int64_t>("version"));
  return std::unexpected(runner_error(fmt::format(
      "migration {} is partially applied; repair the database and delete its ledger row",
      version)));
}

Result<std::map<std::int64_t, sqlite::Blob>> applied_versions(sqlite::Connection& conn) {
  ZARVO_ASSIGN_OR_RETURN(
      auto rows, conn.fetch_all("SELECT version, checksum FROM schema_migrations ORDER BY version"));
  std::map<std::int64_t, sqlite::Blob> applied;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto version, row.get<std::int64_t>("version"));
    ZARVO_ASSIGN_OR_RETURN(auto checksum, row.get<sqlite::Blob>("checksum"));
    applied.emplace(version, std::move(checksum));
  }
  return applied;
}

Error modified_error(std::int64_t version) {
  return runner_error(fmt::format("migration {} was previously applied but has been modified", version));
}

// Applies `migration` unless the ledger already holds it; false when it did.
// Another process opening the same library runs the same list at the same
// time: the version is looked up again inside the migration's write
// transaction (BEGIN IMMEDIATE), so whichever takes the lock second finds
// the first one's row and does not run the script a second time.
Result<bool> apply(sqlite::Connection& conn, const Migration& migration) {
  const auto start = std::chrono::steady_clock::now();
  {
    ZARVO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(conn, sqlite::TransactionMode::kImmediate));
    ZARVO_ASSIGN_OR_RETURN(auto row, tx.fetch_optional("SELECT checksum FROM schema_migrations WHERE version = ?",
                                                       migration.version));
    if (row) {
      ZARVO_ASSIGN_OR_RETURN(auto checksum, row->get<sqlite::Blob>("checksum"));
      if (checksum != migration.checksum) return std::unexpected(modified_error(migration.version));
      return false;
    }
    ZARVO_TRY(tx.connection().execute_script(migration.sql));
    ZARVO_TRY(tx.execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, 1, ?, -1)",
        migration.version, migration.description, migration.checksum));
    ZARVO_TRY(tx.commit());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  ZARVO_TRY(conn.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                         static_cast<std::int64_t>(elapsed), migration.version));
  return true;
}

// Foreign keys stay off while migrations run: table rebuilds and renames
// would otherwise fire ON DELETE actions and clear or cascade rows that the
// migration means to keep. The pragma is a no-op inside a transaction, so it
// is switched around the whole run and put back on every path.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(sqlite::Connection& conn) : conn_(conn) {}
  Status begin() {
    ZARVO_ASSIGN_OR_RETURN(auto on, conn_.fetch_scalar<std::int64_t>("PRAGMA foreign_keys"));
    was_on_ = on != 0;
    if (was_on_) ZARVO_TRY(conn_.execute("PRAGMA foreign_keys = OFF"));
    return ok();
  }
  // A connection left without foreign keys would write unchecked rows for
  // the rest of its life: a failure here is worth an error in the log.
  ~ForeignKeysOff() {
    if (!was_on_) return;
    if (auto restored = conn_.execute("PRAGMA foreign_keys = ON"); !restored) {
      ZARVO_ERROR("zarvo_db::db", "could not turn foreign keys back on: {}",
                  restored.error().message());
    }
  }

 private:
  sqlite::Connection& conn_;
  bool was_on_ = false;
};

// After the run, every reference must resolve again.
Status check_foreign_keys(sqlite::Connection& conn) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, conn.fetch_all("PRAGMA foreign_key_check"));
  if (rows.empty()) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto table, rows.front().get<std::string>("table"));
  ZARVO_ASSIGN_OR_RETURN(auto parent, rows.front().get<std::string>("parent"));
  return std::unexpected(runner_error(fmt::format(
      "foreign key check failed after migrations: {} row(s) violate; first in {} referencing {}",
      rows.size(), table, parent)));
}

}  // namespace

Migrator::Migrator(MigrationList migrations) : migrations_(std::move(migrations)) {
  std::stable_sort(migrations_.begin(), migrations_.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
}

const Migration* Migrator::find(std::int64_t version) const {
  auto it = std::lower_bound(migrations_.begin(), migrations_.end(), version,
                             [](const Migration& m, std::int64_t v) { return m.version < v; });
  if (it == migrations_.end() || it->version != version) return nullptr;
  return &*it;
}

Status Migrator::run(DbPool& pool) const {
  ZARVO_ASSIGN_OR_RETURN(auto lease, pool.acquire());
  sqlite::Connection& conn = lease.connection();
  ZARVO_TRY(conn.execute(kCreateLedger));
  ZARVO_TRY(check_no_partial(conn));
  ZARVO_ASSIGN_OR_RETURN(auto applied, applied_versions(conn));
  for (const auto& [version, checksum] : applied) {
    if (!has_version(version)) {
      return std::unexpected(runner_error(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version)));
    }
  }
  ForeignKeysOff foreign_keys_off(conn);
  ZARVO_TRY(foreign_keys_off.begin());
  bool applied_any = false;
  for (const Migration& migration : migrations_) {
    auto it = applied.find(migration.version);
    if (it == applied.end()) {
      ZARVO_ASSIGN_OR_RETURN(bool ran, apply(conn, migration));
      applied_any = applied_any || ran;
    } else if (it->second != migration.checksum) {
      return std::unexpected(modified_error(migration.version));
    }
  }
  if (applied_any) ZARVO_TRY(check_foreign_keys(conn));
  return ok();
}

Result<bool> migration_ledger_exists(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(
      auto count, pool.fetch_scalar<std::int64_t>(
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                      kMigrationLedgerTable));
  return count > 0;
}

}  // namespace zarvo::db
