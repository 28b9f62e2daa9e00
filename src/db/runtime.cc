#include "db/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "db/chat/init_chat_table.h"
#include "base/console.h"
#include "db/init_schema.h"
#include "db/records/scene_attributes.h"
#include "db/startup_checks.h"

namespace zarvo::db {
namespace {

void ensure_parent_directory(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  const auto status = std::filesystem::status(parent, ec);
  if (!ec && std::filesystem::exists(status)) return;
  base::print_console_line(fmt::format("[DB] Creating parent directory: {}", base::debug_path(parent)));
  // A failure shows up as the connection error that follows.
  std::filesystem::create_directories(parent, ec);
}

Result<DbPool> create_pool(const std::filesystem::path& path, std::size_t size) {
  return DbPool::create(path, library_connection_options(), library_pool_options(size));
}

using StartupJob = std::function<Status(DbPool&)>;

Status run_startup_job(const DbWriterHandle& writer, std::string_view label, StartupJob job) {
  return writer.write(label, std::nullopt, [job = std::move(job)](DbPool& pool) mutable {
    return job(pool);
  });
}

Status run_startup_jobs(const DbWriterHandle& writer, DbInitOptions& options) {
  MigrationList migrations;
  if (options.migrations) {
    migrations = std::move(*options.migrations);
  } else {
    ZARVO_ASSIGN_OR_RETURN(migrations, embedded_migrations());
  }
  ZARVO_TRY(run_startup_job(writer, "db.init_schema", [&migrations](DbPool& pool) {
    return init_schema(pool, migrations);
  }));
  ZARVO_TRY(run_startup_job(writer, "db.verify_schema_strict", verify_schema_strict));
  ZARVO_TRY(run_startup_job(writer, "db.verify_performance_indexes", verify_performance_indexes));
  ZARVO_TRY(run_startup_job(writer, "db.check_face_model_version", check_face_model_version));
  ZARVO_TRY(
      run_startup_job(writer, "db.sync_embedding_index_version", sync_embedding_index_version));
  // The backfill reports its own failure; the opening goes on regardless.
  StartupJob backfill = options.backfill_scene_attributes
                            ? std::move(options.backfill_scene_attributes)
                            : StartupJob(backfill_scene_attributes_if_needed);
  (void)run_startup_job(writer, "db.backfill_scene_attributes_if_needed", std::move(backfill));
  ZARVO_TRY(run_startup_job(writer, "db.chat.init_chat_table", chat::init_chat_table));
  ZARVO_TRY(run_startup_job(writer, "db.log_effective_pragmas", log_effective_pragmas));
  return ok();
}

// The pools, the writer and the schema of the library at `path`.
Result<DbRuntime> open_runtime(const std::filesystem::path& path, DbInitOptions& options) {
  ZARVO_ASSIGN_OR_RETURN(auto read_pool, create_pool(path, kReadPoolSize));
  ZARVO_ASSIGN_OR_RETURN(auto write_pool, create_pool(path, kWritePoolSize));
  ZARVO_ASSIGN_OR_RETURN(auto writer, DbWriter::start(write_pool));
  DbWriterHandle handle = writer.handle();
  DbRuntime runtime{std::move(read_pool), std::move(write_pool), std::move(handle),
                    std::move(writer)};
  base::print_console_line("[DB] Runtime initialized (read_pool=4, write_pool=1 + writer actor)");
  base::print_console_line(
      "[DB] Performance PRAGMAs (cache_size=-65536, mmap_size=1073741824, temp_store=MEMORY, "
      "synchronous=NORMAL) are applied to every connection through the connection settings");

  // On failure the runtime is dropped here, which stops the writer.
  ZARVO_TRY(run_startup_jobs(runtime.writer, options));
  return runtime;
}

// A library this opening made and could not finish (a disk that filled
// while its schema was written) holds nothing of the user's. Its files go:
// its last connection could not fold the write-ahead log into a database
// that had no room to grow, so the log and its index would otherwise stay
// on the full disk, and the next opening makes the library afresh anyway.
void remove_unmade_library(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
    std::filesystem::path file = path;
    file += suffix;
    std::error_code ec;
    if (!std::filesystem::remove(file, ec) && ec) {
      base::print_console_line(fmt::format("[DB] Could not remove {} of the unfinished library: {}",
                                           base::debug_path(file), ec.message()));
    }
  }
}

}  // namespace

sqlite::ConnectionOptions library_connection_options() {
  sqlite::ConnectionOptions options;
  options.create_if_missing = true;
  options.journal_mode = "WAL";
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.foreign_keys = true;
  options.pragmas = {
      {"cache_size", "-65536"},
      {"mmap_size", "1073741824"},
      {"temp_store", "MEMORY"},
      // Once checkpointed, nothing in the write-ahead log is needed: the file
      // is cut back then rather than kept at its largest size, which would
      // hold that room on the library's disk for good (and, on a disk that
      // filled up, leave it full after the run).
      {"journal_size_limit", "0"},
      {"synchronous", "NORMAL"},
  };
  return options;
}

PoolOptions library_pool_options(std::size_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  return options;
}

Result<DbRuntime> init_db_runtime_from_path(const std::filesystem::path& path,
                                            DbInitOptions options) {
  base::print_console_line(fmt::format("[DB] Resolving database path to: {}", base::debug_path(path)));
  ensure_parent_directory(path);
  // The address is only shown: the file is opened by name, so characters
  // such as '?', '#' and '%' in the path keep their plain meaning.
  base::print_console_line(fmt::format("[DB] Connecting to sqlite://{}?mode=rwc",
                            base::from_utf8_lossy(path.string())));

  struct stat before {};
  const bool made_here = ::lstat(path.c_str(), &before) != 0 && errno == ENOENT;
  Result<DbRuntime> runtime = open_runtime(path, options);
  // Every connection is closed once `runtime` holds an error.
  if (!runtime && made_here) remove_unmade_library(path);
  return runtime;
}

}  // namespace zarvo::db
