/*
 * Runs small migration lists against scratch SQLite databases and checks what is left: ledger
 * rows, tables, error texts and console lines. The runner's own rules are tested mostly through
 * Migrator, the repairs of old ledgers through init_schema, which mends the ledger and gets the
 * list applied. The repair tests with case tables share one path: point pool_ at a new database,
 * forge a ledger row, create a table if the case needs one, open, then compare. That order
 * matters, because the fixture's helpers work on whatever database pool_ holds at the moment.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/init_schema.h"
#include "db/migrator.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using testing::open_pool;
using testing::ScratchDir;

Migration m(std::int64_t version, std::string description, std::string sql) {
  return make_migration(version, std::move(description), std::move(sql));
}

// Written without a closing semicolon, which the tests use: adding one changes the script's text
// but not its effect, and text after it becomes a second statement. The name goes in unquoted and
// has to be a plain identifier.
std::string table_sql(const std::string& name) {
  return "CREATE TABLE IF NOT EXISTS " + name + " (id INTEGER)";
}

class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = open_pool(dir_ / "zarvo.db", 1); }

  bool has_table(const std::string& name) {
    return pool_->fetch_scalar<std::int64_t>(
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name)
               .value() > 0;
  }
  // Renders the ledger as one string, such as "1:initial;2:second;". Rows are sorted by version,
  // so the order of insertion doesn't show, and neither do success and checksum; tests that care
  // about those query them.
  std::string ledger() {
    auto rows = pool_->fetch_all("SELECT version, description FROM schema_migrations ORDER BY version");
    std::string out;
    for (const auto& row : rows.value()) {
      out += std::to_string(row.get<std::int64_t>("version").value()) + ":" +
             row.get<std::string>("description").value() + ";";
    }
    return out;
  }
  // Forges a ledger row without running its script, so the table that goes with it doesn't exist
  // unless the test creates it. A failed ASSERT here leaves this helper, not the test that called
  // it.
  void ledger_row(std::int64_t version, const std::string& description,
                  const std::vector<std::uint8_t>& checksum, int success = 1) {
    // Running an empty list creates schema_migrations. It must not run again once a row is forged:
    // the empty list would be refused for lacking an applied version.
    if (!migration_ledger_exists(*pool_).value()) {
      ASSERT_TRUE(Migrator({}).run(*pool_));
    }
    auto inserted = pool_->execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, ?, ?, 0)",
        version, description, success, checksum);
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  ScratchDir dir_;
  std::optional<DbPool> pool_;
};

TEST_F(MigratorTest, NewDatabaseGetsEveryMigrationAndItsLedgerRow) {
  // Version 2 stands first, so list[0] is the entry compared with row 2 below, and the run has to
  // cope with an unsorted list.
  MigrationList list = {m(2, "second", table_sql("b")), m(1, "initial", table_sql("a"))};
  base::ScopedConsoleCapture console;
  Status status = init_schema(*pool_, list);
  std::string out = console.out();
  ZARVO_EXPECT_OK(status);
  EXPECT_EQ(out, "[DB] Schema initialized successfully\n");
  EXPECT_EQ(ledger(), "1:initial;2:second;");
  auto row = pool_->fetch_one(
      "SELECT success, checksum, execution_time FROM schema_migrations WHERE version = 2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::int64_t>("success").value(), 1);
  EXPECT_EQ(row->get<sqlite::Blob>("checksum").value(), list[0].checksum);
  EXPECT_EQ(list[0].checksum.size(), 48u);
  EXPECT_GE(row->get<std::int64_t>("execution_time").value(), 0);
  // A second opening has nothing to do.
  ZARVO_EXPECT_OK(Migrator(list).run(*pool_));
}

TEST_F(MigratorTest, LedgerThatDisagreesWithTheListStopsTheRun) {
  const MigrationList applied = {m(1, "initial", table_sql("a")), m(2, "second", table_sql("b")),
                                 m(3, "third", table_sql("c"))};
  struct Case {
    const char* name;
    MigrationList list;
    std::string error;
  };
  // The modified case adds just a semicolon to script 2, which would build the same table; the
  // runner still refuses, because it goes by the script's text and not its effect. In the missing
  // case, version 2 is in the ledger but not in the list.
  const Case cases[] = {
      {"modified",
       {applied[0], m(2, "second", table_sql("b") + ";"), applied[2]},
       "migration 2 was previously applied but has been modified"},
      {"missing",
       {applied[0], applied[2]},
       "migration 2 was previously applied but is missing in the resolved migrations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    DbPool pool = open_pool(dir / "zarvo.db", 1);
    ASSERT_TRUE(Migrator(applied).run(pool));
    Status status = Migrator(c.list).run(pool);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST_F(MigratorTest, PartiallyAppliedRowStopsTheRun) {
  // Version 5 is also absent from the list run next, so the expected text shows that a partial row
  // is reported ahead of a missing version. Table a must not exist afterwards: the ledger is
  // checked before scripts run.
  ledger_row(5, "half done", make_migration(5, "half done", "").checksum, /*success=*/0);
  Status status = Migrator({m(1, "initial", table_sql("a"))}).run(*pool_);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("migration 5 is partially applied"), std::string::npos)
      << status.error().message();
  EXPECT_FALSE(has_table("a"));
}

TEST_F(MigratorTest, MissingLowerVersionIsAppliedAfterHigherOnes) {
  const auto a = m(1, "initial", table_sql("a"));
  const auto b = m(2, "second", table_sql("b"));
  const auto c = m(3, "third", table_sql("c"));
  // Puts version 3 in the ledger before 2 turns up. The next run has to fill the gap, which a
  // comparison with the highest applied version would miss.
  ASSERT_TRUE(Migrator({a, c}).run(*pool_));
  EXPECT_FALSE(has_table("b"));
  ZARVO_EXPECT_OK(Migrator({a, b, c}).run(*pool_));
  EXPECT_TRUE(has_table("b"));
  EXPECT_EQ(ledger(), "1:initial;2:second;3:third;");
}

TEST_F(MigratorTest, FailingMigrationLeavesNoTraceAndKeepsEarlierOnes) {
  // Script 2 creates table b, then fails on its second statement. Neither b nor a row 2 may
  // remain, so the whole script is undone, while version 1, finished earlier, stays and version 3
  // is not applied.
  MigrationList list = {m(1, "initial", table_sql("a")),
                        m(2, "broken", table_sql("b") + "; INSERT INTO nowhere VALUES (1)"),
                        m(3, "third", table_sql("c"))};
  Status status = Migrator(list).run(*pool_);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("no such table: nowhere"), std::string::npos);
  EXPECT_EQ(ledger(), "1:initial;");
  EXPECT_TRUE(has_table("a"));
  EXPECT_FALSE(has_table("b"));
  EXPECT_FALSE(has_table("c"));
}

// The list shape the repairs know: 57 and 61 swapped places once, 66 is
// re-applied at every start.
const std::string kObservabilitySql =
    "CREATE TABLE IF NOT EXISTS observability_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "occurred_at_ms INTEGER NOT NULL, category TEXT NOT NULL, severity TEXT NOT NULL, "
    "event_type TEXT NOT NULL, source_id TEXT, video_id TEXT, message TEXT NOT NULL, "
    "details_json TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()))";

// Tests address these entries by position: 0 is version 57, 1 is 61, 2 is 66. Version 88 is left
// out, which the test of its repair relies on.
MigrationList repair_list() {
  return {m(57, "create ingestion jobs", table_sql("ingestion_jobs")),
          m(61, "add highlight tags", table_sql("highlight_tags")),
          m(66, "add observability events", kObservabilitySql)};
}

TEST_F(MigratorTest, LegacyVersion57IsRemappedTo61) {
  const auto list = repair_list();
  const auto& tags = list[1];
  struct Case {
    const char* name;
    std::string description;
    std::vector<std::uint8_t> checksum;
    int success;
    bool row_61_too;
    std::string error;  // empty: the opening succeeds
  };
  // Each refused case has one flaw and is otherwise fit for remapping, so its error points to one
  // check. The description decides whether the repair applies at all: a row named "create
  // ingestion jobs" stays where it is.
  const Case cases[] = {
      {"row belongs to the current 57", "create ingestion jobs", list[0].checksum, 1, false, ""},
      {"unsuccessful", "add highlight tags", tags.checksum, 0, false,
       "legacy migration 57 ('add highlight tags') is marked unsuccessful"},
      {"checksum of another script", "add highlight tags", list[0].checksum, 1, false,
       "legacy migration 57 checksum mismatch for 'add highlight tags'"},
      {"61 already there", "add highlight tags", tags.checksum, 1, true,
       "cannot remap legacy migration 57 because version 61 already exists"},
      {"remapped", "add highlight tags", tags.checksum, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    pool_ = open_pool(dir / "zarvo.db", 1);
    ledger_row(57, c.description, c.checksum, c.success);
    if (c.row_61_too) ledger_row(61, tags.description, tags.checksum);
    const std::string before = ledger();
    base::ScopedConsoleCapture console_2;
    Status status = init_schema(*pool_, list);
    const std::string out = console_2.out();
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_EQ(ledger(), before);
      continue;
    }
    ZARVO_EXPECT_OK(status);
    // Both successful cases end here by different routes: the current 57 keeps its row while 61
    // and 66 are applied, or the legacy row moves to 61 while 57 and 66 are applied.
    EXPECT_EQ(ledger(), "57:create ingestion jobs;61:add highlight tags;66:add observability events;");
    const bool remapped = c.description == "add highlight tags";
    EXPECT_EQ(out.find("[DB] Remapped legacy migration 57 ('add highlight tags') to version 61\n") !=
                  std::string::npos,
              remapped);
    // After a remap 57 is applied afresh; the current 57 was applied before.
    EXPECT_EQ(has_table("ingestion_jobs"), remapped);
  }
}

TEST_F(MigratorTest, Version66IsClearedAndReplayedOnceItsTableIsConfirmed) {
  const auto list = repair_list();
  struct Case {
    const char* name;
    std::string table;  // SQL run before the opening, or empty
    std::string line;
    std::string error;
  };
  // An extra column and absent constraints are accepted, a missing column is not. A missing table
  // is no error, since the list holds the script that creates it and the replay runs that script.
  const Case cases[] = {
      {"all ten columns and more",
       "CREATE TABLE observability_events (id INTEGER, occurred_at_ms INTEGER, category TEXT, "
       "severity TEXT, event_type TEXT, source_id TEXT, video_id TEXT, message TEXT, "
       "details_json TEXT, created_at INTEGER, extra TEXT)",
       "[DB] Cleared stale migration 66 entry after confirming existing observability_events "
       "schema.\n",
       ""},
      {"table missing", "",
       "[DB] Cleared stale migration 66 entry because observability_events table was missing; "
       "replaying migration.\n",
       ""},
      {"details_json missing",
       "CREATE TABLE observability_events (id INTEGER, occurred_at_ms INTEGER, category TEXT, "
       "severity TEXT, event_type TEXT, source_id TEXT, video_id TEXT, message TEXT, "
       "created_at INTEGER)",
       "",
       "cannot auto-heal migration 66 checksum mismatch: observability_events schema does not "
       "match expected columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    pool_ = open_pool(dir / "zarvo.db", 1);
    // Filler of 48 bytes, the length of a real checksum, so the row is wrong in content and not in
    // size.
    ledger_row(66, "add observability events", std::vector<std::uint8_t>(48, 0xAB));
    if (!c.table.empty()) {
      ASSERT_TRUE(pool_->execute(c.table));
    }
    base::ScopedConsoleCapture console_3;
    Status status = init_schema(*pool_, list);
    const std::string out = console_3.out();
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_EQ(ledger(), "66:add observability events;");
      continue;
    }
    ZARVO_EXPECT_OK(status);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(has_table("observability_events"));
    auto checksum = pool_->fetch_scalar<sqlite::Blob>(
        "SELECT checksum FROM schema_migrations WHERE version = 66");
    // Shows that the row was written anew from the list and not merely kept: the filler has given
    // way to the current checksum.
    EXPECT_EQ(checksum.value(), list[2].checksum);
  }
}

// Unlike 66, version 88 has no script in the list, so its row is removed and not written again,
// and no replay could rebuild the table. A missing table is therefore an error here.
TEST_F(MigratorTest, Version88IsClearedForAListWithoutIt) {
  const std::string full_table =
      "CREATE TABLE video_moment_review_spans (id TEXT, video_id TEXT, start_time REAL, "
      "end_time REAL, span_type TEXT, color TEXT, source TEXT, review_state TEXT, action TEXT, "
      "reason TEXT, confidence REAL, inner_start_time REAL, inner_end_time REAL, "
      "fingerprint TEXT, created_at TEXT, updated_at TEXT)";
  struct Case {
    const char* name;
    std::string table;
    std::string error;
  };
  const Case cases[] = {
      {"table confirmed", full_table, ""},
      {"table missing", "",
       "cannot auto-heal missing migration 88: video_moment_review_spans table is missing"},
      {"columns missing",
       "CREATE TABLE video_moment_review_spans (id TEXT, video_id TEXT, start_time REAL, "
       "end_time REAL, span_type TEXT, color TEXT, source TEXT, review_state TEXT, action TEXT, "
       "reason TEXT, confidence REAL, inner_start_time REAL, inner_end_time REAL, created_at TEXT)",
       "cannot auto-heal missing migration 88: video_moment_review_spans schema is missing "
       "required columns: fingerprint, updated_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    pool_ = open_pool(dir / "zarvo.db", 1);
    ledger_row(88, "add video moment review spans", std::vector<std::uint8_t>(48, 1));
    if (!c.table.empty()) {
      ASSERT_TRUE(pool_->execute(c.table));
    }
    base::ScopedConsoleCapture console_4;
    Status status = init_schema(*pool_, repair_list());
    const std::string out = console_4.out();
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
      continue;
    }
    ZARVO_EXPECT_OK(status);
    EXPECT_NE(out.find("[DB] Cleared stale migration 88 entry after confirming "
                       "video_moment_review_spans schema.\n"),
              std::string::npos);
    // The case's table was created without indexes and repair_list() has no script for them, so
    // the three have to come from the opening itself.
    EXPECT_EQ(pool_->fetch_scalar<std::int64_t>(
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                      "name LIKE 'idx_video_moment_review_spans_%'")
                  .value(),
              3);
    EXPECT_EQ(ledger().find("88:"), std::string::npos);
  }
}

TEST_F(MigratorTest, OtherRunnerErrorsAreReturnedWithoutRepair) {
  // 166's text must not pass for 66's.
  MigrationList list = repair_list();
  // The number ends in 66, so its error contains "66 was previously applied but has been
  // modified", and a loose text match would take it for the repairable one. The entry lands at
  // position 3, which is replaced below.
  list.push_back(m(166, "later", table_sql("later")));
  ASSERT_TRUE(init_schema(*pool_, list));
  list[3] = m(166, "later", table_sql("later") + ";");
  base::ScopedConsoleCapture console_5;
  Status status = init_schema(*pool_, list);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "migration 166 was previously applied but has been modified");
}

}  // namespace
}  // namespace zarvo::db
