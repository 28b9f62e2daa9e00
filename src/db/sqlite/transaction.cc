#include "db/sqlite/transaction.h"

namespace zarvo::db::sqlite {
namespace {

const char* begin_sql(TransactionMode mode) {
  return mode == TransactionMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
}

}  // namespace

Transaction::Transaction(Connection* connection, std::unique_ptr<ConnectionLease> lease)
    : lease_(std::move(lease)), connection_(connection) {}

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  ZARVO_TRY(connection.execute_script(begin_sql(mode)));
  return Transaction(&connection, nullptr);
}

Result<Transaction> Transaction::begin(std::unique_ptr<ConnectionLease> lease,
                                       TransactionMode mode) {
  Connection& connection = lease->connection();
  ZARVO_TRY(connection.execute_script(begin_sql(mode)));
  return Transaction(&connection, std::move(lease));
}

Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::move(other.lease_)), connection_(other.connection_), active_(other.active_) {
  other.active_ = false;
}

Transaction::~Transaction() {
  // An abandoned transaction has no caller left to tell; a rollback that
  // fails leaves the connection to the pool's health check.
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  if (!active_) return make_error("transaction is no longer active", ErrorKind::kInternal);
  Status status = connection_->execute_script("COMMIT");
  if (!status) {
    // A refused COMMIT leaves the transaction open; end it here so the
    // connection goes back clean.
    (void)rollback();
    return status;
  }
  active_ = false;
  return ok();
}

Status Transaction::rollback() {
  if (!active_) return ok();
  active_ = false;
  // An interrupted connection refuses new statements; the rollback must
  // still run, so it bypasses that check.
  if (!connection_->in_transaction()) return ok();
  bool was_interrupted = connection_->interrupted();
  if (was_interrupted) connection_->clear_interrupt();
  Status status = connection_->execute_script("ROLLBACK");
  if (was_interrupted) connection_->interrupt();
  return status;
}

}  // namespace zarvo::db::sqlite
