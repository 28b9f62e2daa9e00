// The open library database: its read pool, its one-connection write pool
// and the handle of the single writer; and the opening that builds it and
// runs the start-up jobs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "db/migration.h"
#include "db/pool.h"
#include "db/sqlite/connection_options.h"
#include "db/writer.h"

namespace zarvo::db {

inline constexpr std::size_t kReadPoolSize = 4;
inline constexpr std::size_t kWritePoolSize = 1;

// Never changed once built. Dropping it stops the writer and joins its
// thread before it returns; handles still held elsewhere then get "db writer
// queue is closed".
struct DbRuntime {
  DbPool read_pool;
  DbPool write_pool;
  DbWriterHandle writer;
  // Declared last so it is destroyed first, while the rest still stands.
  DbWriter writer_thread;
};

// The settings every connection of both pools gets, in order: WAL, busy
// timeout 5 s, foreign keys, then the four performance PRAGMAs.
sqlite::ConnectionOptions library_connection_options();
PoolOptions library_pool_options(std::size_t max_connections);

struct DbInitOptions {
  // Migrations applied by "db.init_schema"; the compiled-in list when unset.
  std::optional<MigrationList> migrations;
  // The "db.backfill_scene_attributes_if_needed" job; its failure never
  // ends the opening. The one-time scene attribute backfill when unset.
  std::function<Status(DbPool&)> backfill_scene_attributes;
};

// Opens the database at `path` (creating its folder and file when missing),
// starts the writer and runs the eight start-up jobs through it. The error
// is the first failing step's own.
Result<DbRuntime> init_db_runtime_from_path(const std::filesystem::path& path,
                                            DbInitOptions options = {});

}  // namespace zarvo::db
