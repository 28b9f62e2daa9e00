/*
 * Covers how operational events are cleaned, stored and pruned. Text passes through path redaction
 * and details also lose their face embeddings before a row reaches observability_events; the tests
 * then read the rows back in insertion order. Events are recorded either through a pool or through
 * the library's writer, and both routes must give the same stored details. Insert and prune form
 * one transaction, which keeps the table at 10000 rows and leaves no new row when the prune fails.
 */
#include "runtime/operational_events.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "library_db.h"

namespace zarvo::runtime {
namespace {

using testing::LibraryDb;

TEST(RedactionTest, ReplacesPathsAfterDelimitersOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A path counts only at the start of the text or after a space, quote or opening parenthesis, so
  // the slashes after '=' and in a URL stay. A space, comma, quote or closing parenthesis ends it.
  // That is why "/a(1)/b" leaves ")/b": the opening parenthesis is swallowed, the closing one ends
  // the match, and "/b" does not follow a starting delimiter. A path with a space in it is hidden
  // only up to that space.
  const Case cases[] = {
      {"Failed to open /Volumes/Media/a.mov: not found",
       "Failed to open <redacted-path>: not found"},
      {"/tmp/x missing", "<redacted-path> missing"},
      {R"((C:\Videos\a.mp4))", "(<redacted-path>)"},
      {R"(copy to \\server\share\a.mov)", "copy to <redacted-path>"},
      {"file=/tmp/a", "file=/tmp/a"},
      {"see https://example.org/a", "see https://example.org/a"},
      {"/Volumes/My Drive/a.mov", "<redacted-path> Drive/a.mov"},
      {"Movies/a.mov", "Movies/a.mov"},
      {"/a /b", "<redacted-path> <redacted-path>"},
      {"/a,/b", "<redacted-path>,/b"},
      {"/a(1)/b", "<redacted-path>)/b"},
      {R"({"path":"/Users/me/a.mov"})", R"({"path":"<redacted-path>"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_sensitive_paths(c.in), c.out) << c.in;
}

TEST(StoredDetailsTest, DropsFaceEmbeddingsAndKeepsTheRest) {
  auto details = nlohmann::json::parse(R"({
    "repairPayload": {"videoId": "v1", "videoPath": "/Users/me/v.mov",
      "records": [{"faceAppearanceId": "a1", "embedding": [0.1, 0.2], "timestamp": 1.5}]},
    "error": "boom"})");
  // Keys come out sorted because the JSON object type orders them, not in input order. Redaction
  // reaches strings nested inside the payload.
  EXPECT_EQ(stored_details_json(details),
            R"({"error":"boom","repairPayload":{"records":[{"faceAppearanceId":"a1",)"
            R"("timestamp":1.5}],"videoId":"v1","videoPath":"<redacted-path>"}})");
}

struct StoredRow {
  std::int64_t occurred_at_ms;
  std::string category, severity, event_type;
  std::optional<std::string> source_id, video_id;
  std::string message;
  std::optional<std::string> details_json;
};

// Ordering by id gives the order of insertion, so rows[0] is the first event recorded whatever
// time it carries.
std::vector<StoredRow> stored_rows(db::DbPool& pool) {
  auto rows = pool.fetch_all(
      "SELECT occurred_at_ms, category, severity, event_type, source_id, video_id, message, "
      "details_json FROM observability_events ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<StoredRow> out;
  // A failed query has already been reported above; the empty fallback keeps the loop from reading
  // a missing result.
  for (const auto& r : rows.value_or(std::vector<db::sqlite::Row>{})) {
    out.push_back({r.get<std::int64_t>(0).value(), r.get<std::string>(1).value(),
                   r.get<std::string>(2).value(), r.get<std::string>(3).value(),
                   r.get<std::optional<std::string>>(4).value(),
                   r.get<std::optional<std::string>>(5).value(), r.get<std::string>(6).value(),
                   r.get<std::optional<std::string>>(7).value()});
  }
  return out;
}

TEST(OperationalEventsTest, StoresOneRedactedRow) {
  LibraryDb db;
  OperationalEventInput input;
  input.occurred_at_ms = 1234;
  input.category = ObservabilityEventCategory::kScanner;
  input.severity = ObservabilityEventSeverity::kCritical;
  input.event_type = "source.disconnected";
  input.source_id = "/src/id";  // stored unchanged
  input.message = "Source gone at /Volumes/NAS";
  input.details = nlohmann::json{{"reason", "/Volumes/NAS offline"}, {"sourceId", "s1"}};
  ASSERT_TRUE(record_operational_event_with_pool(db.pool(), input));
  auto rows = stored_rows(db.pool());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].occurred_at_ms, 1234);
  EXPECT_EQ(rows[0].category, "scanner");
  EXPECT_EQ(rows[0].severity, "critical");
  EXPECT_EQ(rows[0].event_type, "source.disconnected");
  EXPECT_EQ(rows[0].source_id, "/src/id");
  EXPECT_EQ(rows[0].video_id, std::nullopt);
  EXPECT_EQ(rows[0].message, "Source gone at <redacted-path>");
  EXPECT_EQ(rows[0].details_json, R"({"reason":"<redacted-path> offline","sourceId":"s1"})");
}

// SQLite integers are signed 64-bit, so the largest unsigned time has to be clamped to INT64_MAX;
// a plain conversion would turn it into -1.
TEST(OperationalEventsTest, ClampsTimeAndTellsAbsentFromNullDetails) {
  LibraryDb db;
  OperationalEventInput a;
  a.occurred_at_ms = UINT64_MAX;
  a.event_type = "a";
  OperationalEventInput b;
  b.event_type = "b";
  b.details = nlohmann::json(nullptr);
  // Event b leaves its time unset and is stamped while being recorded, so this reading has to be
  // taken first to serve as a lower bound.
  const std::uint64_t before = base::now_ms();
  ASSERT_TRUE(record_operational_event_with_pool(db.pool(), a));
  ASSERT_TRUE(record_operational_event(db.writer(), b));
  auto rows = stored_rows(db.pool());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].occurred_at_ms, INT64_MAX);
  EXPECT_EQ(rows[0].details_json, std::nullopt);
  EXPECT_GE(static_cast<std::uint64_t>(rows[1].occurred_at_ms), before);
  // A JSON null is a value and is stored as the text "null", while absent details become an SQL
  // NULL.
  EXPECT_EQ(rows[1].details_json, "null");
  EXPECT_EQ(rows[1].category, "system");
  EXPECT_EQ(rows[1].severity, "info");
}

// 7919 shares no factor with 10000, so (i * 7919) % 10000 yields each of 0..9999 once. For example
// i = 1 gives time 8919 and i = 2 gives 6838.
TEST(OperationalEventsTest, PrunesToTheNewestTenThousandRows) {
  LibraryDb db;
  // 10000 rows with times 1000..10999, inserted out of time order.
  ASSERT_TRUE(db.pool().execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, message) "
      "SELECT 1000 + ((i * 7919) % 10000), 'system', 'info', 'seed', 'm' FROM n"));
  OperationalEventInput newest;
  newest.occurred_at_ms = 50000;
  newest.event_type = "newest";
  ASSERT_TRUE(record_operational_event_with_pool(db.pool(), newest));
  EXPECT_EQ(db.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events"),
            10000);
  // The new row makes 10001, so one must go: time 1000 is dropped and 1001 becomes the oldest.
  EXPECT_EQ(db.pool().fetch_scalar<std::int64_t>("SELECT MIN(occurred_at_ms) FROM "
                                                 "observability_events"),
            1001);

  OperationalEventInput ancient;  // older than everything kept: pruned by its own call
  ancient.occurred_at_ms = 0;
  ancient.event_type = "ancient";
  // This row has the highest id but the lowest time. That it disappears shows that age is judged
  // by time, not by insertion order, and the call still reports success.
  ASSERT_TRUE(record_operational_event_with_pool(db.pool(), ancient));
  EXPECT_EQ(db.pool().fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM observability_events WHERE event_type = 'ancient'"),
            0);
  EXPECT_EQ(db.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events"),
            10000);
}

// Both ways of recording go through the event log, so both strip embeddings.
TEST(OperationalEventsTest, BothWaysOfRecordingDropFaceEmbeddings) {
  LibraryDb db;
  OperationalEventInput input;
  input.event_type = "face_embedding_sync_partial_failure";
  // The nested braces build an array holding one object, the same records shape that repair
  // payloads use.
  input.details = nlohmann::json{{"records", {{{"embedding", {0.1}}, {"faceId", "f1"}}}}};
  ASSERT_TRUE(record_operational_event_with_pool(db.pool(), input));
  ASSERT_TRUE(record_operational_event(db.writer(), input));
  auto rows = stored_rows(db.pool());
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.details_json, R"({"records":[{"faceId":"f1"}]})");
}

TEST(OperationalEventsTest, AFailedPruneRollsTheInsertBack) {
  LibraryDb db;
  // The trigger fires for each row about to be deleted, so it makes the prune fail only when there
  // is something to prune.
  ASSERT_TRUE(db.pool().execute(
      "CREATE TEMP TRIGGER no_delete BEFORE DELETE ON observability_events "
      "BEGIN SELECT RAISE(ABORT, 'prune refused'); END"));
  // The pool has one connection, so the temp trigger applies to the recording.
  OperationalEventInput input;
  input.event_type = "x";
  // Filling the table to exactly 10000 rows is what makes the next insert need a prune; with fewer
  // rows the trigger would not fire.
  ASSERT_TRUE(db.pool().execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO observability_events (occurred_at_ms, category, severity, event_type, message) "
      "SELECT 100 + i, 'system', 'info', 'seed', 'm' FROM n"));
  auto recorded = record_operational_event_with_pool(db.pool(), input);
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().message().find("prune refused"), std::string::npos);
  // The insert had already succeeded when the prune failed, so a count of 0 shows that both share
  // one transaction.
  EXPECT_EQ(db.pool().fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM observability_events WHERE event_type = 'x'"),
            0);
}

}  // namespace
}  // namespace zarvo::runtime
