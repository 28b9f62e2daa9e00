/*
 * Exercises the thin layer over SQLite on real files: values bound and read back, errors told
 * apart by kind, transactions, interruption and the options applied when a connection opens. The
 * fixture tests share one small table with a column for each storage type. The open tests make
 * their own connections, because they compare what different options do to the files on disk.
 * Several of them close one connection before opening the next, since SQLite settles page size and
 * WAL contents in the file itself.
 */
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/sqlite/connection.h"
#include "db/sqlite/errors.h"
#include "db/sqlite/transaction.h"
#include "test_support.h"

namespace zarvo::db::sqlite {
namespace {

using testing::ScratchDir;

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path,
                                            ConnectionOptions options = {}) {
  auto connection = Connection::open(path, options);
  EXPECT_TRUE(connection.has_value()) << connection.error().message();
  return std::move(*connection);
}

// dir_ is declared before db_, so on destruction the connection closes before the scratch folder
// object goes.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_connection(dir_ / "t.db");
    ASSERT_TRUE(db_->execute_script("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB)"));
  }
  ScratchDir dir_;
  std::unique_ptr<Connection> db_;
};

TEST_F(SqliteTest, BoundValuesReadBackByNameWithTheirTypes) {
  // The zero byte would cut the value short if it were handled as a C string, and 255 would change
  // if bytes were treated as signed.
  const Blob bytes = {0, 1, 255};
  // The quote and the semicolon stay data because the text is bound and never pasted into the SQL.
  ZARVO_EXPECT_OK(db_->execute("INSERT INTO t VALUES (?, ?, ?, ?)", std::int64_t{-7}, 2.5,
                               "it's; DROP TABLE t; --", bytes));
  // true is stored as an integer and read back as bool. Both std::nullopt and an empty optional
  // bind NULL, while an empty Blob must read back as an empty Blob without an optional.
  ZARVO_EXPECT_OK(db_->execute("INSERT INTO t VALUES (?, ?, ?, ?)", true, std::nullopt,
                               std::optional<std::string>(), Blob{}));
  ZARVO_ASSERT_OK_AND_ASSIGN(auto rows, db_->fetch_all("SELECT i, r, s, b FROM t ORDER BY rowid"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::int64_t>("i").value(), -7);
  EXPECT_EQ(rows[0].get<double>("r").value(), 2.5);
  EXPECT_EQ(rows[0].get<std::string>("s").value(), "it's; DROP TABLE t; --");
  EXPECT_EQ(rows[0].get<Blob>("b").value(), bytes);
  EXPECT_EQ(rows[1].get<bool>("i").value(), true);
  EXPECT_EQ(rows[1].get<std::optional<double>>("r").value(), std::nullopt);
  EXPECT_EQ(rows[1].get<std::optional<std::string>>("s").value(), std::nullopt);
  EXPECT_EQ(rows[1].get<Blob>("b").value(), Blob{});
  EXPECT_EQ(db_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 2);
}

TEST_F(SqliteTest, MissingColumnIsToldApartFromTypeMismatch) {
  ZARVO_EXPECT_OK(db_->execute("INSERT INTO t (i, s) VALUES (1, 'x')"));
  // r is left out of the insert, so it is NULL and serves as the null case below.
  ZARVO_ASSERT_OK_AND_ASSIGN(auto row, db_->fetch_one("SELECT i, s, r FROM t"));

  auto missing = row.get<std::int64_t>("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_column_not_found(missing.error()));
  EXPECT_FALSE(is_type_mismatch(missing.error()));

  struct Case {
    const char* what;
    Result<std::int64_t> result;
  };
  for (auto& c : {Case{"text as integer", row.get<std::int64_t>("s")},
                  Case{"null as integer", row.get<std::int64_t>("r")}}) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_TRUE(is_type_mismatch(c.result.error())) << c.what;
    EXPECT_FALSE(is_column_not_found(c.result.error())) << c.what;
  }
  // 300 does not fit in eight bits, whose largest value is 255. It has to be reported as a
  // mismatch and not wrapped round to 44.
  auto narrow = db_->fetch_one("SELECT 300 AS big")->get<std::uint8_t>("big");
  ASSERT_FALSE(narrow);
  EXPECT_TRUE(is_type_mismatch(narrow.error()));
}

TEST_F(SqliteTest, FetchOneWithoutRowsIsRowNotFound) {
  // The table is empty, so no value could match. fetch_one treats that as an error, while
  // fetch_optional succeeds and holds no value.
  auto row = db_->fetch_one("SELECT i FROM t WHERE i = ?", 42);
  ASSERT_FALSE(row);
  EXPECT_TRUE(is_row_not_found(row.error()));
  EXPECT_EQ(row.error().message(),
            "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(db_->fetch_optional("SELECT i FROM t").value(), std::nullopt);
}

TEST_F(SqliteTest, TransactionRollsBackWhenDroppedAndCommitsOnRequest) {
  {
    // This transaction leaves its scope without a commit, and its destructor has to roll it back;
    // otherwise the next begin on the same connection would fail.
    ZARVO_ASSERT_OK_AND_ASSIGN(auto tx, Transaction::begin(*db_));
    ZARVO_EXPECT_OK(tx.execute("INSERT INTO t (i) VALUES (1)"));
  }
  EXPECT_FALSE(db_->in_transaction());
  {
    ZARVO_ASSERT_OK_AND_ASSIGN(auto tx, Transaction::begin(*db_));
    ZARVO_EXPECT_OK(tx.execute("INSERT INTO t (i) VALUES (2)"));
    ZARVO_EXPECT_OK(tx.commit());
  }
  // Only the committed 2 remains. If the first insert had survived, the sum would be 3.
  EXPECT_EQ(db_->fetch_scalar<std::int64_t>("SELECT SUM(i) FROM t").value(), 2);
}

TEST_F(SqliteTest, ImmediateTransactionTakesTheWriteLockAtBegin) {
  ConnectionOptions no_wait;
  // With no busy timeout the second begin fails at once and does not wait for the lock.
  no_wait.busy_timeout = std::chrono::milliseconds(0);
  auto other = open_connection(dir_ / "t.db", no_wait);
  // No statement runs inside this transaction, so the lock that stops the other connection must
  // come from begin itself. With a deferred begin, both calls would succeed and the conflict would
  // surface only at a later write.
  ZARVO_ASSERT_OK_AND_ASSIGN(auto tx, Transaction::begin(*db_));
  auto second = Transaction::begin(*other);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrorKind::kBusy)) << second.error().message();
}

TEST_F(SqliteTest, InterruptedConnectionRefusesStatementsUntilCleared) {
  // Nothing is running at this moment. SQLite's own interrupt would have no effect on a later
  // statement, so the connection has to remember the request until clear_interrupt.
  db_->interrupt();
  auto refused = db_->execute("INSERT INTO t (i) VALUES (1)");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kCancelled));
  db_->clear_interrupt();
  ZARVO_EXPECT_OK(db_->execute("INSERT INTO t (i) VALUES (1)"));
}

TEST(SqliteOpenTest, FileNamesAreNeverReadAsUris) {
  ScratchDir dir;
  // Read as a URI, the first name would lose everything after '?' and ask for read-only access.
  // Both the write and the check for the literal file name would then fail.
  for (const std::string name : {"odd?mode=ro#x%20y.db", "file:plain.db"}) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    auto db = open_connection(path);
    ASSERT_NE(db, nullptr);
    ZARVO_EXPECT_OK(db->execute_script("CREATE TABLE x (a)"));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

// An immutable open goes through a URI: the name's own '?', '#' and '%' must
// stay part of the file name, and nothing may appear beside the file.
TEST(SqliteOpenTest, ImmutableOpensReadTheNamedFileAndCreateNothing) {
  ScratchDir dir;
  for (const std::string name : {"odd?mode=rwc#x%20y.db", "file:plain.db", "a b.db"}) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    {
      // This connection must close before the immutable open. Closing the last WAL connection
      // moves the log into the main file and removes the side files; an immutable open ignores a
      // log, so it would miss the row if it were still there.
      ConnectionOptions options;
      options.journal_mode = "WAL";
      auto db = open_connection(path, options);
      ASSERT_NE(db, nullptr);
      ZARVO_EXPECT_OK(db->execute_script("CREATE TABLE x (a); INSERT INTO x VALUES (7)"));
    }
    // Counted after the writer has closed, so the later count would reveal any -wal, -shm or stray
    // file made by the immutable open.
    const auto files = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    ConnectionOptions options;
    options.read_only = true;
    options.immutable = true;
    options.create_if_missing = false;
    auto db = open_connection(path, options);
    ASSERT_NE(db, nullptr);
    // Reading 7 shows that the intended file was opened, not another one named by a misread part
    // of the path.
    EXPECT_EQ(db->fetch_scalar<std::int64_t>("SELECT a FROM x").value_or(0), 7);
    EXPECT_FALSE(db->execute_script("INSERT INTO x VALUES (8)"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), files);
  }
}

// Connections keep no process-wide memory statistics: those sit behind one
// global mutex that every allocation of every connection would take.
TEST(SqliteOpenTest, KeepsNoProcessWideMemoryStatistics) {
  ScratchDir dir;
  auto db = open_connection(dir / "m.db");
  ASSERT_NE(db, nullptr);
  // Storing a value of 100000 bytes forces real allocations, so counters that were switched on
  // could not stay at zero.
  ZARVO_EXPECT_OK(db->execute_script("CREATE TABLE x (a); INSERT INTO x VALUES (randomblob(100000));"));
  // SQLite accepts this setting only before it is initialized, so it must be made ahead of the
  // first connection in the process. The argument 0 reads the high-water mark without resetting
  // it.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// The page size takes effect in a WAL database this open creates; a file
// made earlier keeps its own.
TEST(SqliteOpenTest, PageSizeAppliesToNewFilesOnly) {
  ScratchDir dir;
  // Failures give -1, which is no valid page size, so they show up as a mismatch in the
  // comparisons.
  auto page_size = [](Connection& db) {
    auto row = db.fetch_one("PRAGMA page_size");
    EXPECT_TRUE(row.has_value());
    return row ? row->get<std::int64_t>(std::size_t{0}).value_or(-1) : -1;
  };
  ConnectionOptions options;
  options.journal_mode = "WAL";
  auto old_file = open_connection(dir / "old.db", options);
  ZARVO_EXPECT_OK(old_file->execute_script("CREATE TABLE x (a)"));
  EXPECT_EQ(page_size(*old_file), 4096);
  // The file is closed first, so the next open meets an existing database and not one still in
  // use.
  old_file.reset();
  options.page_size = 16384;
  auto reopened = open_connection(dir / "old.db", options);
  EXPECT_EQ(page_size(*reopened), 4096);
  // SQLite cannot change the page size once a database is in WAL mode, so the open has to set the
  // size before the journal mode. In the other order this file would also end up with 4096.
  auto new_file = open_connection(dir / "new.db", options);
  ZARVO_EXPECT_OK(new_file->execute_script("CREATE TABLE x (a)"));
  EXPECT_EQ(page_size(*new_file), 16384);
}

TEST(SqliteOpenTest, NonDatabaseFileIsRefusedAtOpen) {
  ScratchDir dir;
  const auto path = dir / "notes.db";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // open. It is longer than the 100-byte header SQLite reads.
  std::ofstream(path) << "these are not the pages of an SQLite database, just some text "
                         "long enough to fill the header that SQLite checks first.";
  ConnectionOptions options;
  options.journal_mode = "WAL";
  // SQLite by itself opens a file without reading it, so a refusal here depends on the open
  // running a statement that touches the header, as setting the journal mode does.
  auto db = Connection::open(path, options);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("file is not a database"), std::string::npos)
      << db.error().message();
}

}  // namespace
}  // namespace zarvo::db::sqlite
