// A blocking pool of SQLite connections to one database file: bounded size,
// first-come-first-served acquisition with a time limit, connection lifetime
// and idle limits, and a health check before each hand-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/query_methods.h"
#include "db/sqlite/transaction.h"

namespace zarvo::db {

struct PoolOptions {
  std::size_t max_connections = 4;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  bool test_before_acquire = true;
};

struct PoolState;

// A connection on loan from a pool; returned when destroyed.
class PooledConnection final : public sqlite::ConnectionLease {
 public:
  PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<sqlite::Connection> connection,
                   std::chrono::steady_clock::time_point created_at);
  ~PooledConnection() override;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;

  sqlite::Connection& connection() override { return *connection_; }
  sqlite::Connection* operator->() { return connection_.get(); }
  sqlite::Connection& operator*() { return *connection_; }

 private:
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<sqlite::Connection> connection_;
  std::chrono::steady_clock::time_point created_at_;
};

// Copies share one pool. Every statement shorthand takes a connection for
// the one statement and returns it, so each such statement commits alone.
class DbPool : public sqlite::QueryMethods<DbPool> {
 public:
  // Opens one connection at once (so a file that cannot be opened fails
  // here) and keeps it in the pool.
  static Result<DbPool> create(std::filesystem::path path, sqlite::ConnectionOptions connection,
                               PoolOptions options);

  // Waits in arrival order for a connection, at most acquire_timeout; then
  // fails with the pool time-out error (sqlite::is_pool_timed_out).
  Result<PooledConnection> acquire() const;

  // A transaction on a connection of its own, returned to the pool when the
  // transaction ends.
  Result<sqlite::Transaction> begin(
      sqlite::TransactionMode mode = sqlite::TransactionMode::kImmediate) const;

  // Runs a script of statements without parameters on one connection.
  Status execute_script(std::string_view sql) const;

  // Interrupts every open connection of the pool (the running statement and
  // all later ones) until clear_interrupts().
  void interrupt_all() const;
  void clear_interrupts() const;

  const std::filesystem::path& path() const;
  const PoolOptions& options() const;
  // Connections open now (in use or idle) and idle now.
  std::size_t size() const;
  std::size_t idle_count() const;
  // Callers waiting in acquire() now.
  std::size_t waiter_count() const;

  template <typename Fn>
  auto with_connection(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
    auto lease = acquire();
    if (!lease) return std::unexpected(lease.error());
    return fn(lease->connection());
  }

 private:
  explicit DbPool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<PoolState> state_;
};

}  // namespace zarvo::db
