#include "vector/store/store_state.h"

#include <system_error>

#include <fmt/format.h>

namespace zarvo::vector::store {

std::string row_table_sql_name(std::int64_t table_id) { return fmt::format("t{}", table_id); }

Result<WriteScope> WriteScope::begin(StoreState& state) {
  if (state.connection->in_transaction()) return WriteScope(state, std::nullopt);
  state.remove_after_commit.clear();
  ZARVO_ASSIGN_OR_RETURN(auto txn, db::sqlite::Transaction::begin(
                                       *state.connection, db::sqlite::TransactionMode::kImmediate));
  return WriteScope(state, std::move(txn));
}

WriteScope::~WriteScope() {
  if (txn_ && !committed_) state_->remove_after_commit.clear();
}

Status WriteScope::commit() {
  if (!txn_) {
    committed_ = true;
    return ok();
  }
  ZARVO_TRY(txn_->commit());
  committed_ = true;
  for (const auto& file : state_->remove_after_commit) {
    std::error_code ec;
    std::filesystem::remove(file, ec);  // an orphan file only costs space
  }
  state_->remove_after_commit.clear();
  return ok();
}

}  // namespace zarvo::vector::store
