/*
 * Checks what a change of a source's status leaves behind in three places: its row in the sources
 * table, the observability_events table and the shell's event sink. The fixture gives each test
 * its own database object with one active source, s1, and reads the row back with plain SQL. A
 * disconnection has to update the row first, and the last test makes that update fail to show that
 * no event is stored or emitted then. A path in the reason is redacted in the stored event but
 * reaches the sink as given.
 */
#include "runtime/source_status.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "library_db.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::runtime {
namespace {

using testing::LibraryDb;

class SourceStatusTest : public ::testing::Test {
 protected:
  LibraryDb db_;

  // The seeded last_seen_at is deliberately no RFC 3339 time, so a value left alone can be told
  // from one written by a transition.
  void SetUp() override {
    ASSERT_TRUE(db_.pool().execute(
        "INSERT INTO sources (id, path, label, status, last_seen_at) "
        "VALUES ('s1', '/Volumes/NAS', 'NAS', 'active', 'seen-before')"));
  }
  // Two layers: value() unwraps the query result, and the optional that remains is empty when the
  // column is NULL.
  std::optional<std::string> last_seen() {
    return db_.pool()
        .fetch_scalar<std::optional<std::string>>("SELECT last_seen_at FROM sources WHERE id='s1'")
        .value();
  }
  std::string status() {
    return db_.pool().fetch_scalar<std::string>("SELECT status FROM sources WHERE id='s1'").value();
  }
};

TEST_F(SourceStatusTest, LastSeenAdvancesForEveryStatusButExactlyDisconnected) {
  ASSERT_TRUE(transition_source_status(db_.pool(), "s1", "disconnected"));
  EXPECT_EQ(last_seen(), "seen-before");
  EXPECT_EQ(status(), "disconnected");
  // "Disconnected" with a capital D counts as another status, so the comparison with
  // "disconnected" must stay case-sensitive.
  for (const char* next : {"active", "Disconnected"}) {
    ASSERT_TRUE(transition_source_status(db_.pool(), "s1", "disconnected"));
    ASSERT_TRUE(transition_source_status(db_.pool(), "s1", next));
    EXPECT_EQ(status(), next);
    ASSERT_TRUE(last_seen());
    EXPECT_TRUE(base::parse_rfc3339(*last_seen())) << *last_seen();
  }
  // An id without a row is no error: the update changes nothing and still reports success.
  EXPECT_TRUE(transition_source_status(db_.pool(), "missing", "active"));
}

TEST_F(SourceStatusTest, DisconnectionRecordsARedactedEventAndEmitsTheRawReason) {
  auto sink = std::make_shared<platform::shell::RecordingEventSink>();
  auto app = platform::shell::AppHandle::for_test({}, sink);
  ASSERT_TRUE(mark_source_disconnected(db_.pool(), "s1", "volume /Volumes/NAS unmounted", app));
  EXPECT_EQ(status(), "disconnected");

  auto row = db_.pool().fetch_one(
      "SELECT category, severity, event_type, source_id, video_id, message, details_json "
      "FROM observability_events");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->get<std::string>(0).value(), "scanner");
  EXPECT_EQ(row->get<std::string>(1).value(), "error");
  EXPECT_EQ(row->get<std::string>(2).value(), "source.disconnected");
  EXPECT_EQ(row->get<std::string>(3).value(), "s1");
  EXPECT_EQ(row->get<std::optional<std::string>>(4).value(), std::nullopt);
  EXPECT_EQ(row->get<std::string>(5).value(), "Source s1 disconnected: volume <redacted-path> unmounted");
  EXPECT_EQ(row->get<std::string>(6).value(),
            R"({"reason":"volume <redacted-path> unmounted","sourceId":"s1"})");

  auto events = sink->events_named("source-disconnected");
  ASSERT_EQ(events.size(), 1u);
  const auto& payload = events[0].payload;
  // Comparing the whole key list, not just the values below, makes an added or renamed payload
  // field fail the test.
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "reason", "sourceId"}));
  EXPECT_EQ(payload["reason"], "volume /Volumes/NAS unmounted");
  EXPECT_EQ(payload["sourceId"], "s1");
  EXPECT_TRUE(base::parse_rfc3339(payload["at"].get<std::string>()));
}

// There is no ghost row to update and no app handle to emit through, yet the event is still
// stored. The reason holds no path, so it comes through unchanged.
TEST_F(SourceStatusTest, UnknownSourceStillRecordsTheEvent) {
  ASSERT_TRUE(mark_source_disconnected(db_.pool(), "ghost", "gone", std::nullopt));
  EXPECT_EQ(db_.pool().fetch_scalar<std::string>("SELECT message FROM observability_events"),
            "Source ghost disconnected: gone");
}

TEST_F(SourceStatusTest, AFailedStatusUpdateRecordsNothing) {
  // The trigger aborts updates of sources only. Inserting an event would still work, so the zero
  // count below shows that the failed update ended the call early.
  ASSERT_TRUE(db_.pool().execute(
      "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON sources BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto sink = std::make_shared<platform::shell::RecordingEventSink>();
  auto app = platform::shell::AppHandle::for_test({}, sink);
  EXPECT_FALSE(mark_source_disconnected(db_.pool(), "s1", "x", app));
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(db_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events"),
            0);
}

}  // namespace
}  // namespace zarvo::runtime
