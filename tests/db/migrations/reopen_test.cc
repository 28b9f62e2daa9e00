// Reopening a library database through the runtime: the ledger row of the
// observability migration is dropped and written again at every start, and
// nothing else in the database moves.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/migrations/data_step_case.h"
#include "db/runtime.h"
#include "db/test_support.h"

namespace zarvo::db::testing {
namespace {

// Values copied out of the database, so the first reading outlives the runtime it came from and
// can be compared after the second opening.
struct LedgerRow66 {
  std::int64_t rowid = 0;
  std::int64_t max_rowid = 0;
  sqlite::Blob checksum;
  std::int64_t execution_time = 0;
};

// Opens the library with console output captured. The text is handed over before the runtime is
// returned, on failure as well, so callers can print it next to the error.
Result<DbRuntime> open_quietly(const std::filesystem::path& path, std::string* out) {
  base::ScopedConsoleCapture console;
  auto runtime = init_db_runtime_from_path(path);
  *out = console.out();
  return runtime;
}

LedgerRow66 ledger_row_66(DbPool& pool) {
  LedgerRow66 row;
  auto found = pool.fetch_one(
      "SELECT rowid, (SELECT max(rowid) FROM schema_migrations) AS max_rowid, checksum, "
      "execution_time FROM schema_migrations WHERE version = 66 AND success = 1");
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. When the
  // row is missing the caller gets the defaults, with the failure already recorded.
  EXPECT_TRUE(found.has_value()) << found.error().message();
  if (!found) return row;
  row.rowid = found->get<std::int64_t>("rowid").value_or(0);
  row.max_rowid = found->get<std::int64_t>("max_rowid").value_or(0);
  row.checksum = found->get<sqlite::Blob>("checksum").value_or(sqlite::Blob{});
  // The fallback is -1 and not 0, so an unreadable value fails the later check for at least 0.
  row.execution_time = found->get<std::int64_t>("execution_time").value_or(-1);
  return row;
}

TEST(ReopenTest, SecondOpenRestampsVersion66AndKeepsItsTable) {
  ScratchDir dir;
  const auto path = dir / "zarvo.db";
  const Migration* m66 = nullptr;
  for (const Migration& m : library_migrations()) {
    if (m.version == 66) m66 = &m;
  }
  ASSERT_NE(m66, nullptr);

  LedgerRow66 first;
  {
    std::string out;
    auto runtime = open_quietly(path, &out);
    ASSERT_TRUE(runtime) << runtime.error().message() << "\n" << out;
    // A new database has no row 66 to clear, so the first opening must stay silent about it.
    EXPECT_EQ(out.find("migration 66"), std::string::npos) << out;
    first = ledger_row_66(runtime->write_pool);
    // A marker row: if the replay dropped and rebuilt the table, it would be gone.
    auto inserted = runtime->write_pool.execute(
        "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, "
        "message) VALUES (1, 'db', 'info', 'kept', 'survives the replay')");
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  std::string out;
  auto runtime = open_quietly(path, &out);
  ASSERT_TRUE(runtime) << runtime.error().message() << "\n" << out;
  EXPECT_NE(out.find("[DB] Cleared stale migration 66 entry after confirming existing "
                     "observability_events schema.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[DB] Schema initialized successfully\n"), std::string::npos) << out;

  DbPool& pool = runtime->read_pool;
  const LedgerRow66 second = ledger_row_66(pool);
  // Deleted and inserted again: the row is now the newest in the ledger.
  EXPECT_GT(second.rowid, first.rowid);
  // SQLite gives a new row the highest rowid plus one. With rows written in list order, 66 is the
  // 65th of 123; deleted and inserted again it gets 124, the new maximum.
  EXPECT_EQ(second.rowid, second.max_rowid);
  EXPECT_EQ(first.checksum, m66->checksum);
  EXPECT_EQ(second.checksum, m66->checksum);
  EXPECT_GE(second.execution_time, 0);

  auto ledger = pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM schema_migrations WHERE success = 1");
  ASSERT_TRUE(ledger);
  // Versions 1 to 124 without 52; the rewritten row replaces the old one and adds none.
  EXPECT_EQ(*ledger, 123);
  auto kept = pool.fetch_all("SELECT event_type, message FROM observability_events");
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].get<std::string>("message").value_or(""), "survives the replay");
  auto indexes = pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
      "'observability_events' AND name LIKE 'idx_%'");
  ASSERT_TRUE(indexes);
  EXPECT_EQ(*indexes, 2);
}

}  // namespace
}  // namespace zarvo::db::testing
