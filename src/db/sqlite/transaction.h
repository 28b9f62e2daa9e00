// A transaction on one connection (RAII): BEGIN IMMEDIATE for writes, commit
// on request, and rollback when dropped uncommitted.
#pragma once

#include <memory>

#include "base/result.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/query_methods.h"

namespace zarvo::db::sqlite {

// Something that holds a connection for as long as it lives (a pooled
// connection); a transaction may own one so the connection outlives it.
class ConnectionLease {
 public:
  virtual ~ConnectionLease() = default;
  virtual Connection& connection() = 0;
};

enum class TransactionMode {
  kDeferred,   // read snapshot; takes the write lock on the first write
  kImmediate,  // takes the write lock at once, so writers queue on busy_timeout
};

class Transaction : public QueryMethods<Transaction> {
 public:
  // Begins on `connection`, which must outlive the transaction.
  static Result<Transaction> begin(Connection& connection,
                                   TransactionMode mode = TransactionMode::kImmediate);
  // Begins on the leased connection and keeps the lease until destruction.
  static Result<Transaction> begin(std::unique_ptr<ConnectionLease> lease,
                                   TransactionMode mode = TransactionMode::kImmediate);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status commit();
  Status rollback();
  bool active() const { return active_; }
  Connection& connection() { return *connection_; }

  // QueryMethods hook.
  template <typename Fn>
  auto with_connection(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    if (!active_) return make_error("transaction is no longer active", ErrorKind::kInternal);
    return fn(*connection_);
  }

 private:
  Transaction(Connection* connection, std::unique_ptr<ConnectionLease> lease);

  std::unique_ptr<ConnectionLease> lease_;
  Connection* connection_;
  bool active_ = true;
};

}  // namespace zarvo::db::sqlite
