/*
 * Names row tables and vector files, maps a column's committed vectors, and ties file clean-up to
 * the SQLite transaction that makes it valid. The catalogue row decides which file a column reads
 * and how many of its records count. WriteScope::begin starts with empty clean-up and lock lists,
 * table operations fill them, and the outermost commit or destructor empties them. The folder
 * locks keep a sweep away from files whose rows are not committed yet.
 */
#include "vector/store/store_state.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/uuid.h"

namespace zarvo::vector::store {

std::string row_table_sql_name(std::int64_t table_id) { return fmt::format("t{}", table_id); }

std::string deleted_table_sql_name(std::int64_t table_id) {
  return fmt::format("t{}_deleted", table_id);
}

// The UUID keeps a rewritten file apart from the one readers still map: table 7, column 2 gives
// "t7_c2_", the UUID, then the extension.
std::string new_vector_file_name(std::int64_t table_id, std::size_t column) {
  return fmt::format("t{}_c{}_{}{}", table_id, column, base::uuid_v4_simple(), kVectorFileExtension);
}

Result<VectorRecords> committed_vector_records(StoreState& state, std::int64_t table_id,
                                               std::size_t column, std::int32_t dim) {
  ZARVO_ASSIGN_OR_RETURN(auto row, state.connection->fetch_optional(
                                       "SELECT file, records FROM vector_files "
                                       "WHERE table_id = ? AND column_index = ?",
                                       table_id, column));
  if (!row) {
    return make_errorf(ErrorKind::kDatabase, "table {} has no vector file for column {}", table_id,
                       column);
  }
  ZARVO_ASSIGN_OR_RETURN(auto file, row->get<std::string>("file"));
  ZARVO_ASSIGN_OR_RETURN(auto records, row->get<std::uint64_t>("records"));
  if (records == 0) return VectorRecords();
  // Sized from the catalogue's count, because an append writes past the committed records before
  // its transaction commits.
  const std::size_t needed = static_cast<std::size_t>(records) * vector_record_bytes(dim);
  auto& cached = state.vector_maps[{table_id, column}];
  // A mapping that covers 150 records also serves a snapshot counting 100; a renamed file or a
  // larger count needs a new one.
  if (cached.first != file || !cached.second || cached.second->mapped_bytes() < needed) {
    cached = {};  // unmap before mapping again
    // If this fails the entry stays empty, so the next call maps again.
    ZARVO_ASSIGN_OR_RETURN(auto map, VectorFileMap::shared(state.vector_dir() / file, needed));
    cached = {file, std::move(map)};
  }
  return VectorRecords(cached.second, dim, static_cast<std::size_t>(records));
}

Status check_writable(const StoreState& state) {
  if (!state.read_only) return ok();
  return make_errorf(ErrorKind::kInvalidInput, "the vector store in {} is open for reading only",
                     state.dir.string());
}

Result<WriteScope> WriteScope::begin(StoreState& state) {
  ZARVO_TRY(check_writable(state));
  // A joining scope must leave both lists alone: they already hold the outer transaction's
  // entries.
  if (state.connection->in_transaction()) return WriteScope(state, std::nullopt);
  state.remove_after_commit.clear();
  state.index_locks.clear();
  // Taking the write lock up front keeps row ids and record counts read inside the scope from
  // going stale before they are written.
  ZARVO_ASSIGN_OR_RETURN(auto txn, db::sqlite::Transaction::begin(
                                       *state.connection, db::sqlite::TransactionMode::kImmediate));
  return WriteScope(state, std::move(txn));
}

WriteScope::~WriteScope() {
  // Without a commit the catalogue still names the listed files, so they are forgotten, not
  // removed.
  if (txn_ && !committed_) {
    state_->remove_after_commit.clear();
    state_->index_locks.clear();
  }
}

Status WriteScope::commit() {
  if (!txn_) {
    committed_ = true;
    return ok();
  }
  ZARVO_TRY(txn_->commit());
  committed_ = true;
  state_->index_locks.clear();
  for (const auto& file : state_->remove_after_commit) {
    std::error_code ec;
    std::filesystem::remove(file, ec);  // an orphan file only costs space
  }
  state_->remove_after_commit.clear();
  return ok();
}

namespace {

// Locks the index folder itself, so the store keeps no lock file of its own.
// An empty descriptor when the lock is held elsewhere (LOCK_NB) or the file
// system cannot lock (some network file systems): then neither writers nor
// the sweep hold it, and the sweep never runs.
platform::process::UniqueFd lock_index_folder(const StoreState& state, int operation) {
  // A flock belongs to the open file description, so opening afresh makes locks conflict within
  // one process too.
  platform::process::UniqueFd fd(
      ::open(state.index_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fd;
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return platform::process::UniqueFd();
  }
  return fd;
}

}  // namespace

IndexFolderLock IndexFolderLock::shared(const StoreState& state) {
  return IndexFolderLock(lock_index_folder(state, LOCK_SH));
}

std::optional<IndexFolderLock> IndexFolderLock::try_exclusive(const StoreState& state) {
  auto fd = lock_index_folder(state, LOCK_EX | LOCK_NB);
  if (!fd) return std::nullopt;
  return IndexFolderLock(std::move(fd));
}

}  // namespace zarvo::vector::store
