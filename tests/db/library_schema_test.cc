// Opens a new library database with the compiled-in migration list through
// the real runtime, as a workspace does on first use.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/migration.h"
#include "db/runtime.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using testing::ScratchDir;

// The outcome of one opening with the console text it produced, kept so that a failing assertion
// can print both. The runtime lives as long as this struct, which is how a test decides when the
// database is dropped.
struct Opened {
  Result<DbRuntime> runtime;
  std::string out;
  std::string err;
};

// The capture has to exist before the runtime is made, and its text is copied out while it is
// still in place.
Opened open_library(const std::filesystem::path& path) {
  base::ScopedConsoleCapture console;
  auto runtime = init_db_runtime_from_path(path);
  std::string out = console.out();
  std::string err = console.err();
  return {std::move(runtime), std::move(out), std::move(err)};
}

TEST(LibrarySchemaTest, ListRunsFromOneTo124WithoutVersion52) {
  auto embedded = embedded_migrations();
  ASSERT_TRUE(embedded) << embedded.error().message();
  const MigrationList& list = *embedded;
  ASSERT_EQ(list.size(), 123u);
  std::int64_t expected = 1;
  for (const Migration& m : list) {
    // After 51 the counter steps over 52, so the next entry must be 53: 51 entries up to there and
    // 72 from 53 to 124 give the 123 asserted above.
    if (expected == 52) ++expected;
    EXPECT_EQ(m.version, expected) << m.description;
    ++expected;
  }
  EXPECT_EQ(list.front().description, "initial");
}

TEST(LibrarySchemaTest, NewDatabaseAppliesEveryMigrationAndPassesStartupChecks) {
  ScratchDir dir;
  const auto path = dir / "zarvo.db";
  Opened first = open_library(path);
  ASSERT_TRUE(first.runtime) << first.runtime.error().message() << "\n" << first.out << first.err;
  EXPECT_NE(first.out.find("[DB] Schema initialized successfully\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(first.err.find("WARNING"), std::string::npos) << first.err;

  auto& pool = first.runtime->read_pool;
  auto applied = pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM schema_migrations WHERE success = 1");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, 123);
  auto fk = pool.fetch_all("PRAGMA foreign_key_check");
  ASSERT_TRUE(fk);
  EXPECT_TRUE(fk->empty());
  auto fk_on = pool.fetch_scalar<std::int64_t>("PRAGMA foreign_keys");
  ASSERT_TRUE(fk_on);
  EXPECT_EQ(*fk_on, 1) << "foreign keys must be back on after migrating";
}

TEST(LibrarySchemaTest, SecondOpenAppliesNothing) {
  ScratchDir dir;
  const auto path = dir / "zarvo.db";
  {
    Opened first = open_library(path);
    ASSERT_TRUE(first.runtime) << first.runtime.error().message();
  }
  // Opened straight after the first runtime is dropped, while its writer
  // thread may still be closing its connection.
  Opened second = open_library(path);
  ASSERT_TRUE(second.runtime) << second.runtime.error().message() << second.out << second.err;
  auto& pool = second.runtime->read_pool;
  // Unlike the first-open test, this count has no filter on success, so an extra row of either
  // kind would show.
  auto rows = pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM schema_migrations");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 123);
}

}  // namespace
}  // namespace zarvo::db
