/*
 * Lends SQLite connections from one state block that pool handles and leases share, guarded by a
 * single mutex. acquire() queues a ticket, and only the front ticket may take an idle connection
 * or claim a slot for a new one. When a lease is destroyed, release() either keeps its connection
 * as idle or closes it, then wakes the waiters. open_count covers idle, lent and still opening
 * connections, which keeps the limit exact while a file is opened outside the lock.
 */
#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace zarvo::db {

using Clock = std::chrono::steady_clock;

// created_at travels with the connection through every lease, while idle_since starts afresh at
// each return.
struct IdleConnection {
  std::unique_ptr<sqlite::Connection> connection;
  Clock::time_point created_at;
  Clock::time_point idle_since;
};

struct PoolState {
  std::filesystem::path path;
  sqlite::ConnectionOptions connection_options;
  PoolOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<IdleConnection> idle;
  std::deque<std::uint64_t> waiters;  // tickets in arrival order
  std::uint64_t next_ticket = 0;
  std::size_t open_count = 0;
  // Holds lent connections as well as idle ones, so that an interrupt also reaches statements that
  // are running.
  std::unordered_set<sqlite::Connection*> live;
  bool interrupted = false;

  // Either limit is enough. With the default options, a connection opened 700 s ago and idle for
  // 600 s is expired although its lifetime allows 1800 s.
  bool expired(Clock::time_point created_at, Clock::time_point idle_since,
               Clock::time_point now) const {
    return now - created_at >= options.max_lifetime || now - idle_since >= options.idle_timeout;
  }

  // Caller holds mu. Closes a connection the pool counted as open.
  void discard(std::unique_ptr<sqlite::Connection> connection) {
    // Erased before the connection is destroyed, so live never holds a dangling pointer.
    live.erase(connection.get());
    connection.reset();
    --open_count;
  }

  // Caller holds mu. A connection left inside a transaction is rolled back;
  // one that cannot be is not handed out again.
  bool healthy(sqlite::Connection& connection) {
    if (!connection.in_transaction()) return true;
    // An interrupted connection would refuse the ROLLBACK too, so the interrupt is lifted for that
    // one statement and then restored.
    bool was_interrupted = connection.interrupted();
    connection.clear_interrupt();
    bool rolled_back = connection.execute_script("ROLLBACK").has_value();
    if (was_interrupted) connection.interrupt();
    return rolled_back && !connection.in_transaction();
  }

  // The caller has already counted this connection in open_count and must not hold mu, which is
  // locked here once the slow opening is over. A failure gives the slot back and wakes the
  // waiters, since one of them may now use it.
  Result<std::unique_ptr<sqlite::Connection>> open_new() {
    auto connection = sqlite::Connection::open(path, connection_options);
    std::lock_guard lock(mu);
    if (!connection) {
      --open_count;
      cv.notify_all();
      return std::unexpected(connection.error());
    }
    live.insert(connection->get());
    // An interrupt_all() that ran during the opening could not find this connection in live; the
    // flag passes the interrupt on.
    if (interrupted) (*connection)->interrupt();
    return std::move(*connection);
  }

  void release(std::unique_ptr<sqlite::Connection> connection, Clock::time_point created_at) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (!healthy(*connection) || now - created_at >= options.max_lifetime) {
      discard(std::move(connection));
    } else {
      idle.push_back({std::move(connection), created_at, now});
    }
    // Wakes all waiters because only the front ticket can proceed, and a single wake-up might
    // reach another one.
    cv.notify_all();
  }
};

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool,
                                   std::unique_ptr<sqlite::Connection> connection,
                                   Clock::time_point created_at)
    : pool_(std::move(pool)), connection_(std::move(connection)), created_at_(created_at) {}

PooledConnection::~PooledConnection() {
  // A moved-from lease holds null pointers and returns nothing, so each connection goes back once.
  if (connection_ && pool_) pool_->release(std::move(connection_), created_at_);
}

Result<DbPool> DbPool::create(std::filesystem::path path, sqlite::ConnectionOptions connection,
                              PoolOptions options) {
  auto state = std::make_shared<PoolState>();
  state->path = std::move(path);
  state->connection_options = std::move(connection);
  state->options = options;
  // Claims the slot that open_new() expects to be counted already.
  state->open_count = 1;
  ZARVO_ASSIGN_OR_RETURN(auto first, state->open_new());
  DbPool pool(state);
  // Hand the first connection back so the pool starts with it idle.
  { PooledConnection lease(state, std::move(first), Clock::now()); }
  return pool;
}

Result<PooledConnection> DbPool::acquire() const {
  PoolState& s = *state_;
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  std::unique_lock lock(s.mu);
  const std::uint64_t ticket = s.next_ticket++;
  s.waiters.push_back(ticket);
  while (true) {
    if (s.waiters.front() == ticket) {
      const auto now = Clock::now();
      while (!s.idle.empty()) {
        // Takes the most recently returned connection first.
        IdleConnection entry = std::move(s.idle.back());
        s.idle.pop_back();
        if (s.expired(entry.created_at, entry.idle_since, now) ||
            (s.options.test_before_acquire && !s.healthy(*entry.connection))) {
          // Each discard frees a slot. With a limit of 4 and four expired idle connections, the
          // loop brings open_count from 4 to 0, and the code below then opens one new connection.
          s.discard(std::move(entry.connection));
          continue;
        }
        s.waiters.pop_front();
        s.cv.notify_all();
        return PooledConnection(state_, std::move(entry.connection), entry.created_at);
      }
      if (s.open_count < s.options.max_connections) {
        // The slot is claimed before the lock is released, so concurrent callers cannot open more
        // than max_connections.
        ++s.open_count;
        s.waiters.pop_front();
        s.cv.notify_all();
        lock.unlock();
        const auto created_at = Clock::now();
        ZARVO_ASSIGN_OR_RETURN(auto connection, s.open_new());
        return PooledConnection(state_, std::move(connection), created_at);
      }
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A ticket that gives up may stand anywhere in the queue. Left behind, it would reach the
      // front and block every later caller.
      s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), ticket));
      s.cv.notify_all();
      return std::unexpected(sqlite::pool_timed_out_error());
    }
  }
}

Result<sqlite::Transaction> DbPool::begin(sqlite::TransactionMode mode) const {
  ZARVO_ASSIGN_OR_RETURN(auto lease, acquire());
  return sqlite::Transaction::begin(std::make_unique<PooledConnection>(std::move(lease)), mode);
}

Status DbPool::execute_script(std::string_view sql) const {
  ZARVO_ASSIGN_OR_RETURN(auto lease, acquire());
  return lease->execute_script(sql);
}

void DbPool::interrupt_all() const {
  std::lock_guard lock(state_->mu);
  state_->interrupted = true;
  // Holding mu keeps discard() from destroying a connection during this loop.
  for (sqlite::Connection* connection : state_->live) connection->interrupt();
}

void DbPool::clear_interrupts() const {
  std::lock_guard lock(state_->mu);
  state_->interrupted = false;
  for (sqlite::Connection* connection : state_->live) connection->clear_interrupt();
}

const std::filesystem::path& DbPool::path() const { return state_->path; }
const PoolOptions& DbPool::options() const { return state_->options; }

std::size_t DbPool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->open_count;
}

std::size_t DbPool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

std::size_t DbPool::waiter_count() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace zarvo::db
