// The migrated library schema against the schema its design states, and the
// comparison's own diff on deliberately altered schemas.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/conformance/expected_schema.h"
#include "db/conformance/migrated_library.h"
#include "db/conformance/schema_shape.h"

namespace zarvo::db::conformance {
namespace {

using ::testing::IsEmpty;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Each call migrates a fresh library, so an alteration in one case can't reach another. An empty
// alteration leaves the schema as migrated.
std::vector<std::string> diff_after(const std::string& alteration) {
  MigratedLibrary library;
  if (!alteration.empty()) {
    auto altered = library.db().execute_script(alteration);
    // EXPECT is used because the function returns a value, and the ASSERT macros only compile in
    // functions returning void. The message after << is evaluated only on failure, so error() is
    // not called on a successful result.
    EXPECT_TRUE(altered) << altered.error().message();
  }
  auto actual = read_schema(library.db());
  EXPECT_TRUE(actual) << actual.error().message();
  // Stops before the failed result is dereferenced. The placeholder line also makes the caller's
  // own comparison fail, as it matches neither an empty diff nor a listed one.
  if (!actual) return {"(unreadable)"};
  // The migration ledger belongs to the runner, whose own tests hold its shape.
  std::erase_if(actual->tables, [](const TableShape& t) { return t.name == "schema_migrations"; });
  return diff_schema(expected_library_schema(), *actual);
}

TEST(SchemaConformanceTest, FreshlyMigratedDatabaseMatchesTheDesign) {
  auto diff = diff_after("");
  EXPECT_THAT(diff, IsEmpty()) << joined(diff);
}

TEST(SchemaConformanceTest, ExpectedSchemaCoversEveryKindOfObject) {
  SchemaShape expected = expected_library_schema();
  // The table and index counts are lower bounds, so the schema may grow without touching them. The
  // trigger and view column counts are exact and must change together with the expected schema.
  EXPECT_GT(expected.tables.size(), 130u);
  EXPECT_GT(expected.indexes.size(), 250u);
  EXPECT_EQ(expected.triggers.size(), 67u);
  // ASSERT ends the test here when there is no view, since the next line reads views[0].
  ASSERT_EQ(expected.views.size(), 1u);
  EXPECT_EQ(expected.views[0].columns.size(), 59u);
}

// `diff` holds the complete output in the order diff_schema emits it, so a case also fails when
// its alteration causes an additional difference.
struct AlteredCase {
  const char* name;
  const char* alteration;
  std::vector<std::string> diff;
};

class AlteredSchemaTest : public ::testing::TestWithParam<AlteredCase> {};

TEST_P(AlteredSchemaTest, DiffNamesTheChange) {
  auto diff = diff_after(GetParam().alteration);
  EXPECT_EQ(diff, GetParam().diff) << joined(diff);
}

// A script that drops an index and creates it again under the same name yields one "~" entry,
// because indexes are matched by name. The final lambda turns each case name into the test suffix,
// so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Changes, AlteredSchemaTest,
    ::testing::Values(
        AlteredCase{"AddedColumn",
                    "ALTER TABLE sources ADD COLUMN colour TEXT DEFAULT 'red'",
                    {"+ column sources.colour: TEXT DEFAULT 'red'"}},
        AlteredCase{"DroppedColumn", "ALTER TABLE highlights DROP COLUMN end_time",
                    {"- column highlights.end_time: REAL NOT NULL"}},
        AlteredCase{"ChangedIndexColumns",
                    "DROP INDEX idx_chapters_timestamp;"
                    "CREATE INDEX idx_chapters_timestamp ON chapters(video_id, timestamp DESC)",
                    {"~ index idx_chapters_timestamp:\n"
                     "    expected: INDEX idx_chapters_timestamp ON chapters(video_id, timestamp)\n"
                     "    actual:   INDEX idx_chapters_timestamp ON chapters(video_id, timestamp "
                     "DESC)"}},
        AlteredCase{"LostPartialCondition",
                    "DROP INDEX idx_ingestion_jobs_one_active_per_video;"
                    "CREATE UNIQUE INDEX idx_ingestion_jobs_one_active_per_video "
                    "ON ingestion_jobs(video_id) WHERE state IN ('queued', 'running')",
                    {"~ index idx_ingestion_jobs_one_active_per_video:\n"
                     "    expected: UNIQUE INDEX idx_ingestion_jobs_one_active_per_video ON "
                     "ingestion_jobs(video_id) WHERE state IN ('queued', 'leased', 'running', "
                     "'paused')\n"
                     "    actual:   UNIQUE INDEX idx_ingestion_jobs_one_active_per_video ON "
                     "ingestion_jobs(video_id) WHERE state IN ('queued', 'running')"}},
        AlteredCase{"DroppedIndex", "DROP INDEX idx_videos_phash",
                    {"- index idx_videos_phash: INDEX idx_videos_phash ON videos(phash)"}},
        AlteredCase{"DroppedTrigger", "DROP TRIGGER scenes_au_fts",
                    {"- trigger scenes_au_fts: AFTER UPDATE ON scenes"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SchemaShapeTest, NormalisesSqlLayoutAndDefaults) {
  // The blank after "(" and the one before "," go, and one is added after the comma. Nothing is
  // inserted around "*".
  EXPECT_EQ(normalise_sql("CAST(ROUND( start_time ,1)*10 AS INTEGER)"),
            "CAST(ROUND(start_time, 1)*10 AS INTEGER)");
  EXPECT_EQ(normalise_sql("state IN ('a',\n    'b')"), "state IN ('a', 'b')");
  EXPECT_EQ(normalise_default("CURRENT_TIMESTAMP"), "now-text");
  EXPECT_EQ(normalise_default("(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"), "now-iso");
  EXPECT_EQ(normalise_default("(unixepoch())"), "now-epoch");
  // Compares two normalised results, so the test doesn't depend on how a number is printed.
  EXPECT_EQ(normalise_default("0.0"), normalise_default("0"));
  EXPECT_EQ(normalise_default("'x'"), "'x'");
}

}  // namespace
}  // namespace zarvo::db::conformance
