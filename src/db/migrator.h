// Applies numbered migrations in ascending order, each with its ledger row in
// one transaction, and refuses a ledger that disagrees with the list
// (partial, modified or unknown versions).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "db/migration.h"
#include "db/pool.h"

namespace zarvo::db {

// The ledger: one row per applied version.
inline constexpr std::string_view kMigrationLedgerTable = "schema_migrations";

class Migrator {
 public:
  explicit Migrator(MigrationList migrations);

  bool has_version(std::int64_t version) const { return find(version) != nullptr; }
  const Migration* find(std::int64_t version) const;
  const MigrationList& migrations() const { return migrations_; }

  // Creates the ledger when missing, checks it against the list and applies
  // every version it lacks. Errors:
  //   "migration {v} is partially applied; ..." (lowest unsuccessful row),
  //   "migration {v} was previously applied but is missing in the resolved
  //    migrations" (checked before anything is applied),
  //   "migration {v} was previously applied but has been modified",
  //   or the error of the failing migration (its transaction rolled back).
  Status run(DbPool& pool) const;

 private:
  MigrationList migrations_;  // ascending versions
};

// True when the ledger table exists.
Result<bool> migration_ledger_exists(DbPool& pool);

}  // namespace zarvo::db
