/*
 * Checks how an event becomes stored text and how its table is kept to a fixed size. The first two
 * tests call conversion functions directly, with no database: names, a clamped time and the
 * clean-up of the details JSON. The last one writes through a real pool into a scratch database
 * whose table comes from kTable, so it depends on no migration.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "db/event_log.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using testing::open_pool;
using testing::ScratchDir;

constexpr const char* kTable =
    "CREATE TABLE observability_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "occurred_at_ms INTEGER NOT NULL, category TEXT NOT NULL, severity TEXT NOT NULL, "
    "event_type TEXT NOT NULL, source_id TEXT, video_id TEXT, message TEXT NOT NULL, "
    "details_json TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()))";

TEST(EventLogTest, StoredTextsAndNames) {
  EXPECT_EQ(stored_text(ObservabilityEventCategory::kIngestion), "ingestion");
  EXPECT_EQ(stored_text(ObservabilityEventCategory::kSystem), "system");
  EXPECT_EQ(stored_text(ObservabilityEventSeverity::kCritical), "critical");
  EXPECT_EQ(debug_name(ObservabilityEventCategory::kScanner), "Scanner");
  EXPECT_EQ(debug_name(ObservabilityEventSeverity::kWarning), "Warning");
  // The result is a signed 64-bit integer, so a time above its range is held at the maximum
  // instead of wrapping to -1.
  EXPECT_EQ(stored_event_time(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(stored_event_time(12), 12);
}

// Both JSON kinds lose their embeddings at any depth and keep their own key
// order: sorted for json, insertion order for ordered_json.
TEST(EventLogTest, DetailsLoseEmbeddingsAndPathsInEitherKeyOrder) {
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["z"] = "/Users/me/a.mov";
  ordered["embedding"] = {0.5, 0.25};
  // The outermost braces make an array and the next pair an object, since its elements are pairs
  // that start with a string.
  ordered["faces"] = {{{"id", "f1"}, {"embedding", {1.0}}}};
  EXPECT_EQ(stored_details_json(ordered),
            R"({"z":"<redacted-path>","faces":[{"id":"f1"}]})");
  nlohmann::json sorted = nlohmann::json::parse(ordered.dump());
  EXPECT_EQ(stored_details_json(sorted), R"({"faces":[{"id":"f1"}],"z":"<redacted-path>"})");
}

TEST(EventLogTest, AppendTrimsToTheNewestRowsAndKeepsTheNewInsertOnATie) {
  ScratchDir dir;
  DbPool pool = open_pool(dir / "events.db");
  ASSERT_TRUE(pool.execute(kTable));
  ASSERT_TRUE(pool.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, message) "
      "SELECT 5, 'system', 'info', 'old', 'm' FROM n"));
  ObservabilityEventRow row;
  // The seeded rows have time 5 too, so time alone cannot decide which row goes; the ids can, 1 to
  // 10000 for the seeds and 10001 for this one.
  row.occurred_at_ms = 5;
  row.event_type = "new";
  row.message = "lost /tmp/x";
  ASSERT_TRUE(append_observability_event(pool, row));
  EXPECT_EQ(pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events"), 10000);
  EXPECT_EQ(pool.fetch_scalar<std::string>(
                "SELECT message FROM observability_events WHERE event_type = 'new'"),
            "lost <redacted-path>");
  // With 10001 rows there is one too many, and the lowest id has to be the one removed.
  EXPECT_EQ(pool.fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM observability_events WHERE id = 1"),
            0);
}

}  // namespace
}  // namespace zarvo::db
