#include "vector/store/store_state.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace zarvo::vector::store {

std::string row_table_sql_name(std::int64_t table_id) { return fmt::format("t{}", table_id); }

Result<WriteScope> WriteScope::begin(StoreState& state) {
  if (state.connection->in_transaction()) return WriteScope(state, std::nullopt);
  state.remove_after_commit.clear();
  state.index_locks.clear();
  ZARVO_ASSIGN_OR_RETURN(auto txn, db::sqlite::Transaction::begin(
                                       *state.connection, db::sqlite::TransactionMode::kImmediate));
  return WriteScope(state, std::move(txn));
}

WriteScope::~WriteScope() {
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
