/*
 * Checks how a DbPool behaves over a scratch database file: the settings its connections carry,
 * what callers see when no connection is free, and what becomes of a transaction left open or
 * committed. Most cases use a pool of one connection, so a single lease or open transaction is
 * enough to block other callers. A lease gives its connection back when it goes out of scope, so
 * the inner blocks decide when the next acquire can succeed. The ScratchDir is declared before the
 * pool, so the pool closes before the directory object goes.
 */
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/runtime.h"
#include "db/sqlite/errors.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using testing::open_pool;
using testing::ScratchDir;

TEST(PoolTest, EveryConnectionCarriesTheLibrarySettings) {
  ScratchDir dir;
  DbPool pool = open_pool(dir / "zarvo.db", kReadPoolSize);
  // Hold all four at once so each is a separate connection.
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < kReadPoolSize; ++i) {
    ZARVO_ASSERT_OK_AND_ASSIGN(auto lease, pool.acquire());
    held.push_back(std::move(lease));
  }
  EXPECT_EQ(pool.size(), kReadPoolSize);
  // Several of these settings belong to a connection rather than to the database file, so finding
  // them on one connection proves nothing about the others.
  const std::pair<const char*, std::string> expected[] = {
      {"PRAGMA journal_mode", "wal"},    {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA foreign_keys", "1"},      {"PRAGMA cache_size", "-65536"},
      {"PRAGMA mmap_size", "1073741824"}, {"PRAGMA temp_store", "2"},
      {"PRAGMA synchronous", "1"},       {"PRAGMA journal_size_limit", "0"},
  };
  for (std::size_t i = 0; i < held.size(); ++i) {
    for (const auto& [pragma, value] : expected) {
      auto row = held[i]->fetch_one(pragma);
      ASSERT_TRUE(row) << row.error().message();
      const auto& v = row->value(0);
      // journal_mode comes back as text and the numeric settings as integers; turning both into
      // text lets one table hold all the expected values.
      std::string text = std::holds_alternative<std::string>(v)
                             ? std::get<std::string>(v)
                             : std::to_string(std::get<std::int64_t>(v));
      EXPECT_EQ(text, value) << "connection " << i << ": " << pragma;
    }
  }
}

TEST(PoolTest, ExhaustedPoolTimesOutWithItsOwnError) {
  ScratchDir dir;
  PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(20);
  DbPool pool = open_pool(dir / "zarvo.db", 1, options);
  ZARVO_ASSERT_OK_AND_ASSIGN(auto held, pool.acquire());
  auto second = pool.acquire();
  ASSERT_FALSE(second);
  EXPECT_TRUE(sqlite::is_pool_timed_out(second.error())) << second.error().message();
  // The pool's own execute also needs a connection, so with the only one still held it fails in
  // the same way.
  auto statement = pool.execute("SELECT 1");
  ASSERT_FALSE(statement);
  EXPECT_TRUE(sqlite::is_pool_timed_out(statement.error()));
}

TEST(PoolTest, WaitersAreServedInArrivalOrder) {
  ScratchDir dir;
  DbPool pool = open_pool(dir / "zarvo.db", 1);
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    waiters.emplace_back([&, i] {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease);
      // The lease is still held during this push. The next waiter cannot get the connection before
      // the push is done, so the vector shows the order of hand-over.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each waiter queues before the next starts.
    ASSERT_TRUE(testing::eventually([&] { return pool.waiter_count() >= static_cast<std::size_t>(i + 1); }));
  }
  { auto release = std::move(*held); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PoolTest, ConnectionReturnedInsideATransactionComesBackClean) {
  ScratchDir dir;
  DbPool pool = open_pool(dir / "zarvo.db", 1);
  ZARVO_EXPECT_OK(pool.execute("CREATE TABLE t (a)"));
  {
    ZARVO_ASSERT_OK_AND_ASSIGN(auto lease, pool.acquire());
    ZARVO_EXPECT_OK(lease->execute_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  // The block above returned the connection with BEGIN IMMEDIATE still open. A count of 0 below
  // shows that its insert was rolled back.
  ZARVO_ASSERT_OK_AND_ASSIGN(auto lease, pool.acquire());
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(lease->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
}

TEST(PoolTest, PoolTransactionHoldsItsConnectionUntilItEnds) {
  ScratchDir dir;
  PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(20);
  DbPool pool = open_pool(dir / "zarvo.db", 1, options);
  ZARVO_EXPECT_OK(pool.execute("CREATE TABLE t (a)"));
  {
    ZARVO_ASSERT_OK_AND_ASSIGN(auto tx, pool.begin());
    ZARVO_EXPECT_OK(tx.execute("INSERT INTO t VALUES (?)", 1));
    EXPECT_FALSE(pool.acquire());
    ZARVO_EXPECT_OK(tx.commit());
  }
  EXPECT_EQ(pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 1);
}

TEST(PoolTest, CreatingAPoolOnANonDatabaseFileFails) {
  ScratchDir dir;
  const auto path = dir / "zarvo.db";
  // The temporary stream is destroyed at the end of this statement, so the bytes are on file
  // before the pool opens it. The content matters: SQLite takes an empty file for a new database.
  std::ofstream(path) << std::string(512, 'x');
  auto pool = DbPool::create(path, library_connection_options(), library_pool_options(4));
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message().find("file is not a database"), std::string::npos)
      << pool.error().message();
}

}  // namespace
}  // namespace zarvo::db
