#include "vector/store/store_state.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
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
// An empty descriptor when LOCK_NB meets a holder.
Result<platform::process::UniqueFd> lock_index_folder(const StoreState& state, int operation) {
  platform::process::UniqueFd fd(
      ::open(state.index_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return make_errorf(ErrorKind::kIo, "cannot open index folder {}: {}", state.index_dir().string(),
                       std::strerror(errno));
  }
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && (operation & LOCK_NB)) return platform::process::UniqueFd();
    return make_errorf(ErrorKind::kIo, "cannot lock index folder {}: {}", state.index_dir().string(),
                       std::strerror(errno));
  }
  return fd;
}

}  // namespace

Result<IndexFolderLock> IndexFolderLock::shared(const StoreState& state) {
  ZARVO_ASSIGN_OR_RETURN(auto fd, lock_index_folder(state, LOCK_SH));
  return IndexFolderLock(std::move(fd));
}

Result<std::optional<IndexFolderLock>> IndexFolderLock::try_exclusive(const StoreState& state) {
  ZARVO_ASSIGN_OR_RETURN(auto fd, lock_index_folder(state, LOCK_EX | LOCK_NB));
  if (!fd) return std::optional<IndexFolderLock>();
  return std::optional<IndexFolderLock>(IndexFolderLock(std::move(fd)));
}

}  // namespace zarvo::vector::store
