#include "vector/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/uuid.h"
#include "db/sqlite/errors.h"
#include "vector/store/store_state.h"
#include "vector/store/vector_file.h"

namespace zarvo::vector::store {
namespace {

constexpr std::string_view kLogTarget = "zarvo::vector::store";

constexpr std::string_view kCatalogSql = R"sql(
CREATE TABLE IF NOT EXISTS vector_tables (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  schema TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vector_indexes (
  table_id INTEGER NOT NULL REFERENCES vector_tables(id) ON DELETE CASCADE,
  column_index INTEGER NOT NULL,
  kind TEXT NOT NULL,
  distance TEXT NOT NULL,
  file TEXT NOT NULL,
  num_partitions INTEGER NOT NULL,
  num_sub_vectors INTEGER NOT NULL,
  indexed_max_rid INTEGER NOT NULL,
  indexed_rows INTEGER NOT NULL,
  stale_rows INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (table_id, column_index)
);
CREATE TABLE IF NOT EXISTS vector_files (
  table_id INTEGER NOT NULL REFERENCES vector_tables(id) ON DELETE CASCADE,
  column_index INTEGER NOT NULL,
  file TEXT NOT NULL,
  records INTEGER NOT NULL,
  PRIMARY KEY (table_id, column_index)
);
)sql";

std::string_view sql_type(DataType type) {
  switch (type) {
    case DataType::kUtf8: return "TEXT";
    case DataType::kFloat64:
    case DataType::kFloat32: return "REAL";
    case DataType::kFloat32List: return "BLOB";
  }
  return "BLOB";
}

// Column names in SQL are positional ("c0", "c1", ...): the schema's own
// names never appear in a statement.
std::string row_table_ddl(std::int64_t id, const Schema& schema) {
  std::string ddl = fmt::format("CREATE TABLE {} (rid INTEGER PRIMARY KEY AUTOINCREMENT",
                                row_table_sql_name(id));
  for (std::size_t i = 0; i < schema.size(); ++i) {
    const Field& f = schema.field(i);
    ddl += fmt::format(", c{} {}{}", i, sql_type(f.type), f.nullable ? "" : " NOT NULL");
  }
  ddl += ");\n";
  return ddl + fmt::format("CREATE TABLE {} (rid INTEGER PRIMARY KEY)", deleted_table_sql_name(id));
}

// Names a vector file for each vector column of a new table; the files
// themselves appear with the first append.
Status add_vector_files(db::sqlite::Connection& c, std::int64_t id, const Schema& schema) {
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema.field(i).type != DataType::kFloat32List) continue;
    ZARVO_TRY(c.execute("INSERT INTO vector_files (table_id, column_index, file, records) VALUES (?, ?, ?, 0)",
                        id, i, new_vector_file_name(id, i)));
  }
  return ok();
}

// Scans read the rows through a memory map of the file instead of copying
// each page into SQLite's cache: the map costs address space, not heap, and
// SQLite clamps it to its compile-time ceiling.
constexpr const char* kMmapSize = "17179869184";

Result<std::unique_ptr<db::sqlite::Connection>> open_connection(const std::filesystem::path& file) {
  db::sqlite::ConnectionOptions options;
  // Rows hold whole vectors (3 KiB at 768 floats): 16 KiB pages take five
  // where 4 KiB pages take one, so an append writes and logs a fifth of the
  // pages and a scan turns a fifth as many.
  options.page_size = 16384;
  options.journal_mode = "WAL";
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.pragmas = {{"synchronous", "NORMAL"}, {"mmap_size", kMmapSize}};
  return db::sqlite::Connection::open(file, options);
}

// Stores written before vectors had files of their own hold them as BLOBs
// in the row tables: each such table gets its files (and its list of
// deleted rows) in one transaction, its BLOBs replaced by the empty marker.
Status move_inline_vectors(StoreState& state) {
  auto& c = *state.connection;
  ZARVO_ASSIGN_OR_RETURN(auto tables, c.fetch_all("SELECT id, schema FROM vector_tables"));
  for (const auto& table : tables) {
    ZARVO_ASSIGN_OR_RETURN(auto id, table.get<std::int64_t>("id"));
    ZARVO_ASSIGN_OR_RETURN(auto has_list, c.fetch_optional(
                                              "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                              deleted_table_sql_name(id)));
    if (has_list) continue;
    ZARVO_ASSIGN_OR_RETURN(auto text, table.get<std::string>("schema"));
    ZARVO_ASSIGN_OR_RETURN(auto schema, Schema::from_json(text));
    ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(state));
    state.index_locks.push_back(IndexFolderLock::shared(state));
    ZARVO_TRY(c.execute_script(
        fmt::format("CREATE TABLE {} (rid INTEGER PRIMARY KEY)", deleted_table_sql_name(id))));
    for (std::size_t i = 0; i < schema.size(); ++i) {
      const Field& field = schema.field(i);
      if (field.type != DataType::kFloat32List) continue;
      const std::string file = new_vector_file_name(id, i);
      ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(fmt::format(
                                            "SELECT rid, c{} FROM {} WHERE c{} IS NOT NULL ORDER BY rid", i,
                                            row_table_sql_name(id), i)));
      std::vector<std::int64_t> rids;
      std::vector<float> vectors;
      std::size_t written = 0;
      const std::size_t bytes = static_cast<std::size_t>(field.list_size) * sizeof(float);
      auto flush = [&]() -> Status {
        ZARVO_TRY(write_vector_records(state.vector_dir() / file, field.list_size, written, rids, vectors));
        written += rids.size();
        rids.clear();
        vectors.clear();
        return ok();
      };
      while (true) {
        ZARVO_ASSIGN_OR_RETURN(bool has_row, stmt.step());
        if (!has_row) break;
        const std::span<const std::uint8_t> blob = stmt.column_blob(1);
        if (blob.size() != bytes) {
          return make_errorf(ErrorKind::kDatabase, "stored vector has {} bytes, expected {} floats",
                             blob.size(), field.list_size);
        }
        rids.push_back(stmt.column_int64(0));
        const std::size_t at = vectors.size();
        vectors.resize(at + static_cast<std::size_t>(field.list_size));
        std::memcpy(vectors.data() + at, blob.data(), bytes);
        if (rids.size() == 8192) ZARVO_TRY(flush());
      }
      if (!rids.empty() || written == 0) ZARVO_TRY(flush());
      ZARVO_TRY(c.execute("INSERT INTO vector_files (table_id, column_index, file, records) VALUES (?, ?, ?, ?)",
                          id, i, file, written));
      ZARVO_TRY(c.execute(fmt::format("UPDATE {} SET c{} = X'' WHERE c{} IS NOT NULL",
                                      row_table_sql_name(id), i, i)));
    }
    ZARVO_TRY(scope.commit());
    ZARVO_INFO(kLogTarget, "Moved the vectors of table {} into vector files", id);
  }
  return ok();
}

// Removes what crashes between writing an index or vector file and
// committing its catalogue row left behind: every file of the index and
// vector folders that no row names (the store keeps nothing else there).
// Skipped while a writer holds the folders; a later open catches up.
Status sweep_unnamed_files(StoreState& state) {
  const auto lock = IndexFolderLock::try_exclusive(state);
  if (!lock) return ok();
  for (const auto& [folder, sql] :
       {std::pair{state.index_dir(), "SELECT file FROM vector_indexes"},
        std::pair{state.vector_dir(), "SELECT file FROM vector_files"}}) {
    ZARVO_ASSIGN_OR_RETURN(auto rows, state.connection->fetch_all(sql));
    std::set<std::string> named;
    for (const auto& row : rows) {
      ZARVO_ASSIGN_OR_RETURN(auto file, row.get<std::string>("file"));
      named.insert(std::move(file));
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      std::error_code type_ec;
      if (it->is_directory(type_ec) || named.contains(path.filename().string())) continue;
      std::error_code remove_ec;
      if (std::filesystem::remove(path, remove_ec)) {
        ZARVO_INFO(kLogTarget, "Removed file {}, which no catalogue entry names", path.string());
      } else if (remove_ec) {
        ZARVO_WARN(kLogTarget, "Cannot remove unnamed file {}: {}", path.string(), remove_ec.message());
      }
    }
    if (ec) ZARVO_WARN(kLogTarget, "Cannot list folder {}: {}", folder.string(), ec.message());
  }
  return ok();
}

// A reader's connection: never a writer, so never the last connection that
// checkpoints the WAL into the file as it closes.
db::sqlite::ConnectionOptions read_only_options() {
  db::sqlite::ConnectionOptions options;
  options.create_if_missing = false;
  options.read_only = true;
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.foreign_keys = false;
  options.pragmas = {{"mmap_size", kMmapSize}};
  return options;
}

// The catalogue of a store that has none on disk: an empty one in memory, so
// a store read before anything was written (or after its catalogue was
// lost) lists no tables instead of failing, and nothing is created for it.
Result<std::unique_ptr<db::sqlite::Connection>> empty_catalogue() {
  db::sqlite::ConnectionOptions options;
  options.foreign_keys = false;
  ZARVO_ASSIGN_OR_RETURN(auto connection, db::sqlite::Connection::open(":memory:", options));
  ZARVO_TRY(connection->execute_script(kCatalogSql));
  return connection;
}

// A reader of a WAL database needs the "-wal" and "-shm" files beside it and
// creates them when missing, which read-only media refuse. There, with no
// "-wal" left by a writer, the database file is all there is and nothing can
// change it: it is read as immutable.
Result<std::unique_ptr<db::sqlite::Connection>> open_read_only_connection(const std::filesystem::path& file) {
  db::sqlite::ConnectionOptions options = read_only_options();
  auto connection = db::sqlite::Connection::open(file, options);
  if (connection) return connection;
  std::error_code ec;
  const bool has_wal = std::filesystem::exists(file.string() + "-wal", ec) || ec;
  if (has_wal || ::access(file.parent_path().c_str(), W_OK) == 0) return connection;
  options.immutable = true;
  return db::sqlite::Connection::open(file, options);
}

// What a read-only open finds in the file: no catalogue, a catalogue of the
// current layout, or one only a writer can bring up to date (vectors still
// in the rows, or catalogue tables missing).
enum class CatalogueState { kNone, kCurrent, kNeedsWriter };

Result<CatalogueState> catalogue_state(db::sqlite::Connection& c) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, c.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table'"));
  std::set<std::string> tables;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto name, row.get<std::string>("name"));
    tables.insert(std::move(name));
  }
  if (!tables.contains("vector_tables")) return CatalogueState::kNone;
  if (!tables.contains("vector_indexes") || !tables.contains("vector_files")) return CatalogueState::kNeedsWriter;
  ZARVO_ASSIGN_OR_RETURN(auto ids, c.fetch_all("SELECT id FROM vector_tables"));
  for (const auto& row : ids) {
    ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::int64_t>("id"));
    if (!tables.contains(deleted_table_sql_name(id))) return CatalogueState::kNeedsWriter;
  }
  return CatalogueState::kCurrent;
}

Result<std::shared_ptr<StoreState>> open_for_reading(const std::filesystem::path& dir) {
  auto state = std::make_shared<StoreState>();
  state->dir = dir;
  state->read_only = true;
  const std::filesystem::path file = dir / kStoreFileName;
  // Only a store that is not there yet reads as empty: a path that can never
  // hold one (a file where a folder should be) fails as opening it would.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) {
    ZARVO_ASSIGN_OR_RETURN(state->connection, empty_catalogue());
    return state;
  }
  ZARVO_ASSIGN_OR_RETURN(state->connection, open_read_only_connection(file));
  ZARVO_ASSIGN_OR_RETURN(const CatalogueState found, catalogue_state(*state->connection));
  if (found == CatalogueState::kNone) {
    ZARVO_ASSIGN_OR_RETURN(state->connection, empty_catalogue());
  } else if (found == CatalogueState::kNeedsWriter) {
    return make_errorf(ErrorKind::kUnavailable,
                       "the vector store in {} has an older layout; it is brought up to date when next "
                       "opened for writing",
                       dir.string());
  }
  return state;
}

}  // namespace

Result<std::unique_ptr<db::sqlite::Connection>> open_read_connection(const std::filesystem::path& dir) {
  return db::sqlite::Connection::open(dir / kStoreFileName, read_only_options());
}

Result<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) {
    return make_errorf(ErrorKind::kInvalidInput, "not a file URI: {}", uri);
  }
  uri.remove_prefix(kScheme.size());
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() + 0 && base::hex_digit_value(uri[i + 1]) >= 0 &&
        base::hex_digit_value(uri[i + 2]) >= 0) {
      path += static_cast<char>(base::hex_digit_value(uri[i + 1]) * 16 + base::hex_digit_value(uri[i + 2]));
      i += 2;
    } else if (uri[i] == '%') {
      return make_errorf(ErrorKind::kInvalidInput, "malformed percent escape in URI: file://{}",
                         uri);
    } else {
      path += uri[i];
    }
  }
  if (path.empty() || path.front() != '/') {
    return make_errorf(ErrorKind::kInvalidInput, "file URI has no absolute path: file://{}", uri);
  }
  return std::filesystem::path(path);
}

Store::Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}
Store::~Store() = default;

const std::filesystem::path& Store::dir() const { return state_->dir; }

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& dir, Access access) {
  if (access == Access::kReadOnly) {
    ZARVO_ASSIGN_OR_RETURN(auto state, open_for_reading(dir));
    return std::unique_ptr<Store>(new Store(std::move(state)));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir / "indexes", ec);
  if (!ec) std::filesystem::create_directories(dir / "vectors", ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "cannot create vector store directory {}: {}",
                       dir.string(), ec.message());
  }
  auto state = std::make_shared<StoreState>();
  state->dir = dir;
  ZARVO_ASSIGN_OR_RETURN(state->connection, open_connection(dir / kStoreFileName));
  {
    ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state));
    ZARVO_TRY(state->connection->execute_script(kCatalogSql));
    ZARVO_TRY(scope.commit());
  }
  ZARVO_TRY(move_inline_vectors(*state));
  ZARVO_TRY(sweep_unnamed_files(*state));
  return std::unique_ptr<Store>(new Store(std::move(state)));
}

Result<std::unique_ptr<Store>> Store::open_uri(std::string_view uri) {
  ZARVO_ASSIGN_OR_RETURN(auto dir, path_from_file_uri(uri));
  return open(dir);
}

Result<std::vector<std::string>> Store::table_names() {
  ZARVO_ASSIGN_OR_RETURN(auto rows,
                         state_->connection->fetch_all("SELECT name FROM vector_tables ORDER BY name"));
  std::vector<std::string> names;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto name, row.get<std::string>("name"));
    names.push_back(std::move(name));
  }
  return names;
}

Result<Table> Store::create_table(std::string_view name, const Schema& schema) {
  if (name.empty()) return make_error("table name must not be empty", ErrorKind::kInvalidInput);
  ZARVO_TRY(schema.validate());
  ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state_));
  auto& c = *state_->connection;
  ZARVO_ASSIGN_OR_RETURN(auto existing,
                         c.fetch_optional("SELECT id FROM vector_tables WHERE name = ?", name));
  if (existing) {
    return make_errorf(ErrorKind::kAlreadyExists, "Table '{}' already exists", name);
  }
  ZARVO_TRY(c.execute("INSERT INTO vector_tables (name, schema) VALUES (?, ?)", name,
                      schema.to_json()));
  const std::int64_t id = c.last_insert_rowid();
  ZARVO_TRY(c.execute_script(row_table_ddl(id, schema)));
  ZARVO_TRY(add_vector_files(c, id, schema));
  ZARVO_TRY(scope.commit());
  return Table(state_, id, std::string(name), std::make_shared<const Schema>(schema));
}

Result<Table> Store::open_table(std::string_view name) {
  ZARVO_ASSIGN_OR_RETURN(auto row, state_->connection->fetch_optional(
                                       "SELECT id, schema FROM vector_tables WHERE name = ?", name));
  if (!row) return make_errorf(ErrorKind::kNotFound, "Table '{}' was not found", name);
  ZARVO_ASSIGN_OR_RETURN(auto id, row->get<std::int64_t>("id"));
  ZARVO_ASSIGN_OR_RETURN(auto text, row->get<std::string>("schema"));
  ZARVO_ASSIGN_OR_RETURN(auto schema, Schema::from_json(text));
  return Table(state_, id, std::string(name), std::make_shared<const Schema>(std::move(schema)));
}

Status Store::drop_table(std::string_view name) {
  ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state_));
  auto& c = *state_->connection;
  ZARVO_ASSIGN_OR_RETURN(auto row,
                         c.fetch_optional("SELECT id FROM vector_tables WHERE name = ?", name));
  if (!row) return make_errorf(ErrorKind::kNotFound, "Table '{}' was not found", name);
  ZARVO_ASSIGN_OR_RETURN(auto id, row->get<std::int64_t>("id"));
  ZARVO_ASSIGN_OR_RETURN(auto files,
                         c.fetch_all("SELECT file FROM vector_indexes WHERE table_id = ?", id));
  for (const auto& f : files) {
    ZARVO_ASSIGN_OR_RETURN(auto file, f.get<std::string>("file"));
    state_->remove_after_commit.push_back(state_->index_dir() / file);
  }
  ZARVO_ASSIGN_OR_RETURN(auto vector_files,
                         c.fetch_all("SELECT file FROM vector_files WHERE table_id = ?", id));
  for (const auto& f : vector_files) {
    ZARVO_ASSIGN_OR_RETURN(auto file, f.get<std::string>("file"));
    state_->remove_after_commit.push_back(state_->vector_dir() / file);
  }
  ZARVO_TRY(c.execute("DELETE FROM vector_indexes WHERE table_id = ?", id));
  ZARVO_TRY(c.execute("DELETE FROM vector_files WHERE table_id = ?", id));
  ZARVO_TRY(c.execute("DELETE FROM vector_tables WHERE id = ?", id));
  ZARVO_TRY(c.execute_script(fmt::format("DROP TABLE {}; DROP TABLE {}", row_table_sql_name(id),
                                         deleted_table_sql_name(id))));
  ZARVO_TRY(scope.commit());
  // Let go of the removed files' mappings (their space is freed once no
  // mapping holds them).
  std::erase_if(state_->vector_maps, [id](const auto& entry) { return entry.first.first == id; });
  return ok();
}

Status Store::write_transaction(const std::function<Status()>& body) {
  ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state_));
  ZARVO_TRY(body());
  return scope.commit();
}

}  // namespace zarvo::vector::store
