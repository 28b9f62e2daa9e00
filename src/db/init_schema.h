// Brings the schema to the current version at every opening: the migration
// run, with the repairs of three known disagreements between ledgers written
// by earlier builds and the current list (versions 57/61, 66 and 88).
#pragma once

#include "base/result.h"
#include "db/migration.h"
#include "db/migrator.h"
#include "db/pool.h"

namespace zarvo::db {

// The body of the "db.init_schema" start-up job, on the write pool.
Status init_schema(DbPool& pool, const MigrationList& migrations);

// Earlier builds numbered "add highlight tags" 57; it is 61 now and 57 is
// "create ingestion jobs". Moves such a ledger row to 61.
Status reconcile_legacy_migration_version_collision(DbPool& pool, const Migrator& migrator);

// Drops ledger row 66 so the guarded migration is applied again with the
// current checksum, once the table it made is confirmed (or missing).
Status reconcile_modified_observability_migration_66_if_needed(DbPool& pool);

// For a list without version 88: drops ledger row 88 once the table that
// migration made is confirmed and its indexes are in place.
Status reconcile_missing_video_moment_review_migration_88_if_needed(DbPool& pool,
                                                                    const Migrator& migrator);

}  // namespace zarvo::db
