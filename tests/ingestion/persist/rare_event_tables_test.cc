// The rare-event tables on small library files: creation and upgrade, the
// backfills, both writers' rows, batching and all-or-nothing replacement.
#include "ingestion/persist/rare_event_tables.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/files.h"

namespace zarvo::ingestion::persist {
namespace {

using records::RareEventProfileScope;
using records::VideoRareEvent;
using records::VideoRareEventProfile;
using records::VideoRareEventSummary;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The rare-event tests need these two tables to exist beforehand. The ids v1 to v3 and seg1 are
// the ones used below.
constexpr const char* kBaseSchema =
    "CREATE TABLE videos (id TEXT PRIMARY KEY NOT NULL);"
    "CREATE TABLE video_index_segments (id TEXT PRIMARY KEY NOT NULL);"
    "INSERT INTO videos (id) VALUES ('v1'), ('v2'), ('v3');"
    "INSERT INTO video_index_segments (id) VALUES ('seg1');";

// The events table as it was before profiles existed.
constexpr const char* kPreProfileSchema =
    "CREATE TABLE video_rare_event_summaries (video_id TEXT PRIMARY KEY NOT NULL, status TEXT NOT "
    "NULL, scan_mode TEXT NOT NULL, event_count INTEGER NOT NULL DEFAULT 0, animal_like_count "
    "INTEGER NOT NULL DEFAULT 0, person_like_count INTEGER NOT NULL DEFAULT 0, generic_motion_count "
    "INTEGER NOT NULL DEFAULT 0, last_updated_at TEXT);"
    "CREATE TABLE video_rare_events (id TEXT PRIMARY KEY NOT NULL, video_id TEXT NOT NULL, "
    "start_time REAL NOT NULL, end_time REAL NOT NULL, peak_time REAL NOT NULL, event_kind TEXT NOT "
    "NULL, reason TEXT NOT NULL, event_score REAL NOT NULL, motion_score REAL NOT NULL, "
    "novelty_score REAL NOT NULL, stability_penalty REAL NOT NULL DEFAULT 0, objectness_score REAL, "
    "semantic_hint TEXT, thumbnail_path TEXT, crop_path TEXT, review_state TEXT NOT NULL DEFAULT "
    "'unreviewed', source TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";

// Each test works on its own database file. The directory is declared before the pool, so the pool
// is destroyed first and the file is no longer open when the directory is removed.
class RareEventTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::sqlite::ConnectionOptions options;
    options.journal_mode = "WAL";
    auto pool = db::DbPool::create(dir_ / "library.db", options, db::PoolOptions{});
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(std::move(*pool));
    ASSERT_TRUE(pool_->execute_script(kBaseSchema));
  }

  // The function under test works inside the caller's transaction, so this helper begins and
  // commits one. On an error it returns before the commit, and the transaction ends without it.
  Status ensure() {
    auto tx = pool_->begin();
    if (!tx) return std::unexpected(tx.error());
    ZARVO_TRY(ensure_video_rare_event_tables_with_tx(*tx));
    return tx->commit();
  }

  // Lists tables and indexes with their SQL, so two snapshots are equal only if no definition
  // changed. SQLite stores NULL as the SQL of the indexes it makes for primary keys, and joining
  // NULL to text gives NULL, hence the COALESCE.
  std::vector<std::string> schema() {
    std::vector<std::string> out;
    auto rows = pool_->fetch_all(
        "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
        "WHERE name LIKE '%rare_event%' ORDER BY type, name");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(*r.get<std::string>(std::size_t{0}));
    return out;
  }

  // Returns the first column as text, with the word NULL for a missing value. Queries for a number
  // append an empty string, which makes SQLite hand back text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = pool_->fetch_all(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& r : *rows) {
      auto v = r.get<std::optional<std::string>>(std::size_t{0});
      // The outer test asks whether the read worked, the inner one whether the value was present.
      out.push_back(v && *v ? **v : "NULL");
    }
    return out;
  }

  // The fields set here are ones the writers treat differently: the old error and the windows show
  // what a writer keeps, and of the scan settings just the preset has a value. The id is built
  // from the video, as in the backfilled rows.
  static VideoRareEventProfile profile(std::string video = "v1") {
    VideoRareEventProfile p;
    p.id = "rare-profile-full:" + video;
    p.video_id = video;
    p.auto_run_enabled = true;
    p.reference_windows = {{0, 1000, std::nullopt}};
    p.scan_settings.preset = "high";
    p.status = "idle";
    p.last_error = "old failure";
    p.created_at = "2024-01-01T00:00:00+00:00";
    return p;
  }

  // Leaves the creation time empty, so the writer has to supply one unless a test sets it.
  static VideoRareEvent event(std::string id, std::string kind = "high_novelty_motion", double start = 1) {
    VideoRareEvent e;
    e.id = std::move(id);
    e.event_kind = std::move(kind);
    e.reason = "r";
    e.review_state = "unreviewed";
    e.source = "static_camera_scan";
    e.start_time = start;
    e.end_time = start + 1;
    e.peak_time = start + 0.5;
    e.event_score = 0.5;
    return e;
  }

  // The kind counts are fixed at 1, 2 and 3 and need not add up to the event count. Stored counts
  // can therefore be told apart from counts taken from the event list.
  static VideoRareEventSummary summary(std::string status, std::int64_t count) {
    VideoRareEventSummary s;
    s.video_id = "v1";
    s.status = std::move(status);
    s.scan_mode = "static_experimental";
    s.event_count = count;
    s.animal_like_count = 1;
    s.person_like_count = 2;
    s.generic_motion_count = 3;
    s.last_updated_at = "2024-05-05T05:05:05+00:00";
    return s;
  }

  zarvo::testing::TempDir dir_{"zarvo-rare-tables"};
  std::optional<db::DbPool> pool_;
};

TEST_F(RareEventTablesTest, AnEmptyDatabaseGetsThreeTablesAndNineIndexesOnce) {
  ASSERT_TRUE(ensure());
  const std::vector<std::string> first = schema();
  // The prefixes pick out the tables and the named indexes; the indexes SQLite creates for primary
  // keys do not start with "idx_" and are not counted.
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const auto& s) { return s.starts_with("table "); }), 3);
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const auto& s) { return s.starts_with("index idx_"); }),
            9);
  // A second call must accept the finished tables and change nothing.
  ASSERT_TRUE(ensure());
  EXPECT_EQ(schema(), first);
  EXPECT_THAT(column("SELECT COUNT(*) || '' FROM video_rare_event_profiles"), ElementsAre("0"));
}

TEST_F(RareEventTablesTest, APreProfileEventsTableIsUpgradedAndBackfilled) {
  // This schema has no profiles table, and its events have no profile_id column, so the upgrade
  // must add both and fill them from the old rows.
  ASSERT_TRUE(pool_->execute_script(kPreProfileSchema));
  // v1 has a summary and events; v2 events only; v3 a summary only.
  ASSERT_TRUE(pool_->execute_script(
      "INSERT INTO video_rare_event_summaries VALUES ('v1', 'ready', 'static_experimental', 7, 0, 0, "
      "7, '2024-02-02T00:00:00Z'), ('v3', 'scanned', 'static_experimental', 0, 0, 0, 0, NULL);"
      "INSERT INTO video_rare_events (id, video_id, start_time, end_time, peak_time, event_kind, "
      "reason, event_score, motion_score, novelty_score, source, created_at, updated_at) VALUES "
      "('a', 'v1', 0, 1, 0, 'high_novelty', 'r', 1, 1, 1, 's', 't1', 't1'),"
      "('b', 'v2', 0, 1, 0, 'animal_like', 'r', 1, 1, 1, 's', '2024-03-01', '2024-03-02'),"
      "('c', 'v2', 0, 1, 0, 'Animal_like', 'r', 1, 1, 1, 's', '2024-03-03', '2024-03-04'),"
      "('d', 'v2', 0, 1, 0, 'high_novelty', 'r', 1, 1, 1, 's', '2024-02-01', '2024-02-05');"));
  ASSERT_TRUE(ensure());
  EXPECT_THAT(column("SELECT profile_id FROM video_rare_events ORDER BY id"),
              ElementsAre("rare-profile-full:v1", "rare-profile-full:v2", "rare-profile-full:v2",
                          "rare-profile-full:v2"));
  // For v1 the summary wins: its count of 7 is kept although one event row exists, and its update
  // time fills all three time columns. v2 has no summary, so its numbers come from its events:
  // three in total and one animal, because "Animal_like" with a capital does not count. Its last
  // run is the latest updated_at, 2024-03-04, and its creation time the earliest created_at,
  // 2024-02-01.
  EXPECT_THAT(
      column("SELECT id || '|' || scope_kind || '|' || status || '|' || event_count || '|' || "
             "animal_like_count || '|' || generic_motion_count || '|' || COALESCE(last_run_at, '-') "
             "|| '|' || created_at || '|' || updated_at || '|' || reference_windows_json FROM "
             "video_rare_event_profiles WHERE id != 'rare-profile-full:v3' ORDER BY id"),
      ElementsAre("rare-profile-full:v1|full_video|ready|7|0|7|2024-02-02T00:00:00Z|"
                  "2024-02-02T00:00:00Z|2024-02-02T00:00:00Z|[]",
                  "rare-profile-full:v2|full_video|ready|3|1|1|2024-03-04|2024-02-01|2024-03-04|[]"));
  // v3 is checked apart because its summary has no update time. The last run stays NULL, and there
  // is no stored time from which the test could predict the other two columns.
  EXPECT_THAT(column("SELECT status || '|' || COALESCE(last_run_at, '-') FROM "
                     "video_rare_event_profiles WHERE id = 'rare-profile-full:v3'"),
              ElementsAre("scanned|-"));
  // The default settings, byte for byte.
  EXPECT_THAT(column("SELECT DISTINCT scan_settings_json FROM video_rare_event_profiles"),
              ElementsAre(std::string(kBackfilledRareEventScanSettingsJson)));
  // The check above compares the rows with the constant; this one pins the constant itself, so a
  // change to the default text fails here.
  EXPECT_EQ(kBackfilledRareEventScanSettingsJson,
            R"({"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320,"diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5})");
  // The second call finds nothing more to do.
  const auto before = column("SELECT id || updated_at FROM video_rare_event_profiles ORDER BY id");
  // Joining the id and the update time in the snapshot shows both an added row and a rewritten
  // one.
  ASSERT_TRUE(ensure());
  EXPECT_EQ(column("SELECT id || updated_at FROM video_rare_event_profiles ORDER BY id"), before);
}

TEST_F(RareEventTablesTest, EventsGoInBatchesOfAHundredAndAnEmptyListClearsThem) {
  // The connection is held for the whole test so that the trace sits on the one that does the
  // writing. The transactions below begin on it directly, while the checks read through the pool.
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  std::vector<int> batch_params;
  // SQLite calls back when a statement starts to run and passes it as the third argument. The
  // callback is a plain C function, so the lambda captures nothing and reaches the vector through
  // the context pointer.
  sqlite3_trace_v2(
      (*conn)->raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) -> int {
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        if (std::string_view(sqlite3_sql(stmt)).starts_with("INSERT INTO video_rare_events (")) {
          // The number of bound parameters stands in for the number of rows, since each row of the
          // insert binds the same number of values.
          static_cast<std::vector<int>*>(ctx)->push_back(sqlite3_bind_parameter_count(stmt));
        }
        return 0;
      },
      &batch_params);
  std::vector<VideoRareEvent> events;
  for (int i = 0; i < 250; ++i) events.push_back(event("e" + std::to_string(i)));
  {
    auto tx = db::sqlite::Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(replace_video_rare_events_for_profile_with_tx(*tx, profile(), events, std::nullopt));
    ASSERT_TRUE(tx->commit());
  }
  // An event row binds 20 values, so 250 events give two statements of 100 rows with 2000
  // parameters and one of 50 rows with 1000.
  EXPECT_THAT(batch_params, ElementsAre(2000, 2000, 1000));
  // The comparison gives 1 for a row whose two times are equal, so a minimum of 1 means that they
  // match in all 250 rows.
  EXPECT_THAT(column("SELECT COUNT(*) || '|' || MIN(created_at = updated_at) FROM video_rare_events"),
              ElementsAre("250|1"));
  batch_params.clear();
  {
    auto tx = db::sqlite::Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    // With no events the old ones are still deleted, but no insert is issued, so the list of
    // batches stays empty.
    ASSERT_TRUE(replace_video_rare_events_for_profile_with_tx(*tx, profile(), {}, std::nullopt));
    ASSERT_TRUE(tx->commit());
  }
  // A zero mask and a null callback switch the trace off. Left on, it would hold a pointer to the
  // vector after the test has ended, on a connection that goes back to the pool.
  sqlite3_trace_v2((*conn)->raw(), 0, nullptr, nullptr);
  EXPECT_TRUE(batch_params.empty());
  EXPECT_THAT(column("SELECT COUNT(*) || '' FROM video_rare_events"), ElementsAre("0"));
}

TEST_F(RareEventTablesTest, ScanWriterCountsFromTheSummaryOrTheList) {
  // No summary: counted from the list; letter case matters.
  std::vector<VideoRareEvent> events{event("x1", "high_novelty"), event("x2", "Animal_like"),
                                     event("x3", "animal_like"), event("x4", "person_like"),
                                     event("x5", "object_like")};
  events[0].created_at = "2023-01-01T00:00:00Z";
  // Nothing has called ensure() in this test: the writer creates the tables it needs by itself.
  ASSERT_TRUE(replace_video_rare_events_for_profile(*pool_, profile(), events, std::nullopt));
  const std::string counts =
      "SELECT status || '|' || event_count || '|' || animal_like_count || '|' || person_like_count "
      "|| '|' || generic_motion_count || '|' || COALESCE(last_error, 'NULL') || '|' || "
      "created_at || '|' || reference_windows_json || '|' || scan_settings_json FROM "
      "video_rare_event_profiles";
  // The list gives five events, one animal, one person and two of generic motion; that adds up to
  // four, so one event is in none of the kind counts. Without a summary, the status and the last
  // error are those of the passed profile. Settings and frame counts that were not given are
  // written as JSON null, not left out.
  EXPECT_THAT(column(counts),
              ElementsAre("idle|5|1|1|2|old failure|2024-01-01T00:00:00+00:00|"
                          R"([{"startMs":0,"endMs":1000,"frameCount":null}]|)"
                          R"({"preset":"high","scanMode":null,"scanFps":null,"scanWidth":null,)"
                          R"("diffThreshold":null,"minChangedRatio":null,"mergeGapSec":null})"));
  // A creation time that the event brings along is kept instead of being replaced by the time of
  // writing.
  EXPECT_THAT(column("SELECT created_at FROM video_rare_events WHERE id = 'x1'"),
              ElementsAre("2023-01-01T00:00:00Z"));
  // Without a summary, the scan writer adds no row for the video.
  EXPECT_THAT(column("SELECT COUNT(*) || '' FROM video_rare_event_summaries"), ElementsAre("0"));

  // A summary: its counts and status win over the list, and it becomes the video's.
  VideoRareEventProfile later = profile();
  // The later creation time must be ignored, because the profile row already exists and keeps its
  // first one.
  later.created_at = "2030-01-01T00:00:00+00:00";
  ASSERT_TRUE(replace_video_rare_events_for_profile(*pool_, later, {event("y1")}, summary("ready", 9)));
  // The counts 9, 1, 2 and 3 are the summary's, though the list holds a single event. The last run
  // is taken from the summary's update time.
  EXPECT_THAT(column("SELECT status || '|' || event_count || '|' || animal_like_count || '|' || "
                     "person_like_count || '|' || generic_motion_count || '|' || last_run_at || '|' "
                     "|| created_at FROM video_rare_event_profiles"),
              ElementsAre("ready|9|1|2|3|2024-05-05T05:05:05+00:00|2024-01-01T00:00:00+00:00"));
  EXPECT_THAT(column("SELECT status || '|' || event_count FROM video_rare_event_summaries"),
              ElementsAre("ready|9"));
  // The five events of the first call are gone: a call replaces the profile's events and does not
  // add to them.
  EXPECT_THAT(column("SELECT id FROM video_rare_events"), ElementsAre("y1"));
}

TEST_F(RareEventTablesTest, ASegmentProfileLeavesTheVideoSummaryAlone) {
  ASSERT_TRUE(replace_video_rare_events_for_profile(*pool_, profile(), {}, summary("ready", 4)));
  VideoRareEventProfile segment = profile();
  // Another id, a segment and the segment scope make this a second profile of the same video.
  segment.id = "rare-profile-segment:seg1";
  segment.segment_id = "seg1";
  segment.scope = RareEventProfileScope::kSegment;
  ASSERT_TRUE(replace_video_rare_events_for_profile(*pool_, segment, {event("s1")}, summary("scanned", 1)));
  // The segment's summary, with status "scanned" and count 1, must not overwrite the video's own,
  // which still reads "ready" with 4.
  EXPECT_THAT(column("SELECT status || '|' || event_count FROM video_rare_event_summaries"),
              ElementsAre("ready|4"));
  EXPECT_THAT(column("SELECT id || '|' || scope_kind || '|' || COALESCE(segment_id, '-') FROM "
                     "video_rare_event_profiles ORDER BY id"),
              ElementsAre("rare-profile-full:v1|full_video|-", "rare-profile-segment:seg1|segment|seg1"));
}

TEST_F(RareEventTablesTest, AFailingScanBatchKeepsTheOldEvents) {
  ASSERT_TRUE(replace_video_rare_events_for_profile(*pool_, profile(), {event("old")}, summary("ready", 1)));
  // A repeated id fails its batch; nothing of the call stays.
  Status failed = replace_video_rare_events_for_profile(*pool_, profile(), {event("n"), event("n")},
                                                        summary("scanned", 2));
  ASSERT_FALSE(failed);
  // SQLite's text shows that the repeated id stopped the call.
  EXPECT_THAT(failed.error().message(), HasSubstr("UNIQUE"));
  EXPECT_THAT(column("SELECT id FROM video_rare_events"), ElementsAre("old"));
  // Profile and summary are checked as well as events: had any part of the failed call stayed, one
  // of them would read "scanned".
  EXPECT_THAT(column("SELECT status FROM video_rare_event_profiles"), ElementsAre("ready"));
  EXPECT_THAT(column("SELECT status FROM video_rare_event_summaries"), ElementsAre("ready"));
}

TEST_F(RareEventTablesTest, ImportWriterKeepsAnExistingProfileAndReplacesTheSummary) {
  // Leaves behind a profile with an old error and a reference window, an event and a summary row,
  // so the import has something to keep and something to replace.
  ASSERT_TRUE(replace_video_rare_events_for_profile(*pool_, profile(), {event("old")}, summary("ready", 1)));
  // Both imports run in one transaction that the test commits, since this writer leaves the commit
  // to its caller.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // A full-video import without a summary removes the video's summary row.
  ASSERT_TRUE(persist_video_rare_events_with_tx(*tx, "v1", std::nullopt, {event("new", "high_novelty")},
                                                std::nullopt));
  // A segment import makes its own profile.
  ASSERT_TRUE(persist_video_rare_events_with_tx(*tx, "v1", std::string("seg1"), {}, summary("ready", 0)));
  ASSERT_TRUE(tx->commit());
  // The full-video profile keeps its creation time and its reference window, while the old error
  // is cleared and the count becomes 1, taken from the list. The segment's profile is new and its
  // creation time cannot be known beforehand, so the expected text reads it back from the row
  // itself.
  EXPECT_THAT(column("SELECT id || '|' || scope_kind || '|' || status || '|' || event_count || '|' "
                     "|| COALESCE(last_error, 'NULL') || '|' || created_at || '|' || "
                     "reference_windows_json FROM video_rare_event_profiles ORDER BY id"),
              ElementsAre(R"(rare-profile-full:v1|full_video|ready|1|NULL|2024-01-01T00:00:00+00:00|[{"startMs":0,"endMs":1000,"frameCount":null}])",
                          "rare-profile-segment:seg1|segment|ready|0|NULL|" +
                              column("SELECT created_at FROM video_rare_event_profiles WHERE "
                                     "id = 'rare-profile-segment:seg1'")[0] +
                              "|[]"));
  // "old" is replaced, and the new event points to the full-video profile although the call named
  // no segment and no profile id.
  EXPECT_THAT(column("SELECT id || '|' || profile_id FROM video_rare_events"),
              ElementsAre("new|rare-profile-full:v1"));
  // The segment import did bring a summary, but that does not restore the video's row, which the
  // full-video import removed.
  EXPECT_THAT(column("SELECT COUNT(*) || '' FROM video_rare_event_summaries"), ElementsAre("0"));
}

TEST_F(RareEventTablesTest, ImportBatchFailuresNameTheVideo) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // Two events with the same id clash within one batch. The error must carry the video's id in
  // front of the database's own text, so a caller can tell which video failed. The transaction is
  // never committed.
  Status failed =
      persist_video_rare_events_with_tx(*tx, "v1", std::nullopt, {event("d"), event("d")}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("Failed to persist rare event batch for video v1: "));
}

}  // namespace
}  // namespace zarvo::ingestion::persist
