// The state one open store shares with its tables and streams: the store
// directory, its single SQLite connection and the write-scope bookkeeping.
// Internal to the store; one thread uses a store at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "platform/process/unique_fd.h"
#include "vector/store/vector_file.h"

namespace zarvo::vector::store {

struct StoreState;

// An index file (or a new vector file) is written before the catalogue row
// naming it commits, so a crash in between leaves a file nothing names;
// Store::open removes those.
// The index folder's flock keeps that sweep off files about to be named: a
// writer holds it shared from writing its file until the row commits (or the
// file is removed again), the sweep holds it exclusively and is skipped while
// any writer, in this process or another, holds it.
// Where the file system cannot lock, neither side holds anything and the
// sweep never runs.
class IndexFolderLock {
 public:
  // Waits while a sweep runs.
  static IndexFolderLock shared(const StoreState& state);
  // None while a writer holds the lock (or it cannot be taken).
  static std::optional<IndexFolderLock> try_exclusive(const StoreState& state);

 private:
  explicit IndexFolderLock(platform::process::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::process::UniqueFd fd_;  // closing it releases the lock
};

struct StoreState {
  std::filesystem::path dir;
  std::unique_ptr<db::sqlite::Connection> connection;
  // Opened with Access::kReadOnly: every write is refused before it starts.
  bool read_only = false;
  // Index files that stop being referenced by the transaction in progress;
  // removed only once it commits, so a rollback keeps them usable.
  std::vector<std::filesystem::path> remove_after_commit;
  // Locks of index files written inside the transaction in progress: their
  // rows are not visible to a sweep until it commits.
  std::vector<IndexFolderLock> index_locks;
  // The mapping of each (table id, column) vector file last read, with the
  // file's name: one per column, replaced when compaction renames the file.
  std::map<std::pair<std::int64_t, std::size_t>,
           std::pair<std::string, std::shared_ptr<const VectorFileMap>>>
      vector_maps;

  std::filesystem::path index_dir() const { return dir / "indexes"; }
  // The vector files; the index folder's lock guards this folder too.
  std::filesystem::path vector_dir() const { return dir / "vectors"; }
};

// The row table of catalogue entry `table_id`: "t<id>".
std::string row_table_sql_name(std::int64_t table_id);
// The ids of rows deleted from "t<id>" whose records the table's vector
// files still hold: "t<id>_deleted".
std::string deleted_table_sql_name(std::int64_t table_id);

// Another connection to the database of the store in `dir`, for reads only:
// a store's own connection serves one thread, this lets another read beside
// it. It sees whatever is committed when its own transaction starts, which
// need not be what the store's connection sees.
Result<std::unique_ptr<db::sqlite::Connection>> open_read_connection(const std::filesystem::path& dir);

// A fresh name for a vector file of `column` of table `table_id`.
std::string new_vector_file_name(std::int64_t table_id, std::size_t column);

// The committed vector records of `column` of table `table_id` as the
// connection's current snapshot counts them.
Result<VectorRecords> committed_vector_records(StoreState& state, std::int64_t table_id,
                                               std::size_t column, std::int32_t dim);

// Fails on a store opened for reading only.
Status check_writable(const StoreState& state);

// A write on the store: the outermost scope runs BEGIN IMMEDIATE and commits;
// scopes opened while a transaction is in progress join it, so several table
// operations can be made atomic by an enclosing Store::write_transaction.
class WriteScope {
 public:
  static Result<WriteScope> begin(StoreState& state);
  ~WriteScope();
  WriteScope(WriteScope&& other) noexcept
      : state_(other.state_), txn_(std::move(other.txn_)), committed_(other.committed_) {
    other.txn_.reset();
  }
  WriteScope& operator=(WriteScope&&) = delete;

  Status commit();

 private:
  WriteScope(StoreState& state, std::optional<db::sqlite::Transaction> txn)
      : state_(&state), txn_(std::move(txn)) {}

  StoreState* state_;
  std::optional<db::sqlite::Transaction> txn_;  // only in the outermost scope
  bool committed_ = false;
};

}  // namespace zarvo::vector::store
