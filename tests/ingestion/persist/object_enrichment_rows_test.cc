/*
 * These tests replace one source's detections and tracks for one video and read the tables back.
 * The fixture seeds rows that must go beside rows that must stay, so each replacement is checked
 * for what it removes and for what it leaves alone. Besides the two row lists, a replacement
 * resets the video's graph build state, and a failure in either list undoes the whole call.
 */
#include "ingestion/persist/object_enrichment_rows.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingestion/scheduler/scheduler_test_support.h"

namespace zarvo::ingestion::persist {
namespace {

using scheduler::testing::expect_ok;
using scheduler::testing::MigratedDb;

// The one start value fills both ends of the time range, so passing nullopt leaves both without a
// value. The track id matches no track stored in these tests, and the rows are accepted all the
// same.
PersistedObjectDetection detection(std::string id, std::string label, std::optional<double> start) {
  PersistedObjectDetection row;
  row.id = std::move(id);
  row.label = std::move(label);
  row.confidence = 0.5;
  row.start_time = start;
  row.end_time = start;
  row.attributes_json = "[]";
  row.track_id = "track-1";
  return row;
}

// The key is separate from the row id and may be missing. Two tracks with the same id and
// different keys therefore clash on the id alone.
PersistedObjectTrack track(std::string id, std::optional<std::string> key) {
  PersistedObjectTrack row;
  row.id = std::move(id);
  row.label = "cup";
  row.confidence = 0.5;
  row.start_time = 1.0;
  row.end_time = 2.0;
  row.track_key = std::move(key);
  row.attributes_json = "[]";
  return row;
}

class ObjectEnrichmentRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows of another source and of another video, and a graph state row
    // that an earlier failed build left behind.
    db_.run(R"(
      INSERT INTO video_object_detections (id, video_id, label, confidence) VALUES
        ('det-other-source', 'v1', 'person', 0.9);
      INSERT INTO video_object_detections (id, video_id, label, confidence, source) VALUES
        ('det-other-video', 'v2', 'cup', 0.9, 'zarvo_object_enrichment'),
        ('det-old', 'v1', 'cup', 0.9, 'zarvo_object_enrichment');
      INSERT INTO video_object_tracks (id, video_id, label, confidence, source) VALUES
        ('trk-other-source', 'v1', 'person', 0.9, 'object_detector'),
        ('trk-other-video', 'v2', 'cup', 0.9, 'zarvo_object_enrichment'),
        ('trk-old', 'v1', 'cup', 0.9, 'zarvo_object_enrichment');
      UPDATE graph_build_state SET dirty = 0, source_signature = 'sig', retry_after = 'later',
        failure_count = 3, last_error = 'boom', updated_at = '2000-01-01 00:00:00';
    )");
  }

  // The table name is joined into the SQL because a name cannot be bound as a parameter; callers
  // pass literals. Sorting by id gives a fixed order to compare with.
  std::vector<std::string> ids(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : expect_ok(db_.pool().fetch_all("SELECT id FROM " + table + " ORDER BY id"))) {
      out.push_back(expect_ok(row.get<std::string>("id")));
    }
    return out;
  }

  MigratedDb db_;
};

TEST_F(ObjectEnrichmentRowsTest, EmptyListsDeleteTheSourcesRowsAndMarkDirty) {
  // Empty lists are a real replacement, not a call to skip: v1's rows of this source are deleted
  // and its graph state is still marked.
  ASSERT_TRUE(replace_object_enrichment(db_.pool(), "v1", kObjectEnrichmentSource, {}, {}));
  EXPECT_EQ(ids("video_object_detections"),
            (std::vector<std::string>{"det-other-source", "det-other-video"}));
  EXPECT_EQ(ids("video_object_tracks"), (std::vector<std::string>{"trk-other-source", "trk-other-video"}));
  auto row = expect_ok(db_.pool().fetch_one(
      "SELECT dirty, source_signature, retry_after, failure_count, last_error, updated_at FROM "
      "graph_build_state WHERE video_id = 'v1'"));
  // The seeded failure is wiped along with the flag: dirty goes from 0 to 1, the failure count
  // from 3 to 0, and the retry time and the error become NULL. The signature becomes an empty
  // string instead of NULL, which is why it is read as a plain string.
  EXPECT_EQ(expect_ok(row.get<std::int64_t>("dirty")), 1);
  EXPECT_EQ(expect_ok(row.get<std::string>("source_signature")), "");
  EXPECT_EQ(expect_ok(row.get<std::optional<std::string>>("retry_after")), std::nullopt);
  EXPECT_EQ(expect_ok(row.get<std::int64_t>("failure_count")), 0);
  EXPECT_EQ(expect_ok(row.get<std::optional<std::string>>("last_error")), std::nullopt);
  // The new value is the time of the run, so the test can check no more than that the seeded one
  // is gone.
  EXPECT_NE(expect_ok(row.get<std::string>("updated_at")), "2000-01-01 00:00:00");
}

TEST_F(ObjectEnrichmentRowsTest, VideoWithoutGraphStateGetsARow) {
  // Removing the row first forces the call to insert a graph state row, where the test above has
  // it change an existing one.
  db_.run("DELETE FROM graph_build_state WHERE video_id = 'v3'");
  ASSERT_TRUE(replace_object_enrichment(db_.pool(), "v3", kObjectEnrichmentSource, {}, {}));
  auto row = expect_ok(db_.pool().fetch_one(
      "SELECT dirty, source_signature FROM graph_build_state WHERE video_id = 'v3'"));
  EXPECT_EQ(expect_ok(row.get<std::int64_t>("dirty")), 1);
  EXPECT_EQ(expect_ok(row.get<std::string>("source_signature")), "");
}

TEST_F(ObjectEnrichmentRowsTest, RowsAreStoredColumnByColumn) {
  PersistedObjectDetection full = detection("det-new", "cup", 1.5);
  // The helper gave both ends the value 1.5. A different end shows that the two columns are not
  // mixed up.
  full.end_time = 2.5;
  full.normalized_box_json = "[0.0,0.0,1.0,1.0]";
  full.attributes_json = R"(["red"])";
  full.mask_artifact_path = "/m.png";
  full.detector = "vlm";
  full.prompt_text = "cup";
  // This row leaves the optional fields unset, so each of them has to reach the database as NULL.
  PersistedObjectDetection bare = detection("det-bare", "lamp", std::nullopt);
  bare.attributes_json = std::nullopt;
  bare.track_id = std::nullopt;
  ASSERT_TRUE(replace_object_enrichment(db_.pool(), "v1", kObjectEnrichmentSource, {full, bare},
                                        {track("trk-new", "t1"), track("trk-nokey", std::nullopt)}));

  auto d = expect_ok(db_.pool().fetch_one(
      "SELECT * FROM video_object_detections WHERE id = 'det-new'"));
  EXPECT_EQ(expect_ok(d.get<std::string>("video_id")), "v1");
  EXPECT_EQ(expect_ok(d.get<std::string>("label")), "cup");
  // 0.5, 1.5 and 2.5 have exact binary forms, so comparing the doubles for equality holds after
  // the round trip.
  EXPECT_EQ(expect_ok(d.get<double>("confidence")), 0.5);
  EXPECT_EQ(expect_ok(d.get<double>("start_time")), 1.5);
  EXPECT_EQ(expect_ok(d.get<double>("end_time")), 2.5);
  // The row struct is given no source here; the value comes from the argument of the call.
  EXPECT_EQ(expect_ok(d.get<std::string>("source")), "zarvo_object_enrichment");
  EXPECT_EQ(expect_ok(d.get<std::string>("normalized_box_json")), "[0.0,0.0,1.0,1.0]");
  EXPECT_EQ(expect_ok(d.get<std::string>("attributes_json")), R"(["red"])");
  EXPECT_EQ(expect_ok(d.get<std::string>("mask_artifact_path")), "/m.png");
  EXPECT_EQ(expect_ok(d.get<std::string>("track_id")), "track-1");
  EXPECT_EQ(expect_ok(d.get<std::string>("detector")), "vlm");
  EXPECT_EQ(expect_ok(d.get<std::string>("prompt_text")), "cup");
  // The test sets no creation time, yet the stored row must have one. A NULL is turned into an
  // empty string so that both fail the check.
  EXPECT_FALSE(expect_ok(d.get<std::optional<std::string>>("created_at")).value_or("").empty());

  auto b = expect_ok(db_.pool().fetch_one(
      "SELECT start_time, end_time, attributes_json, track_id FROM video_object_detections "
      "WHERE id = 'det-bare'"));
  // Reading as optional tells a stored NULL from a zero or an empty string.
  EXPECT_EQ(expect_ok(b.get<std::optional<double>>("start_time")), std::nullopt);
  EXPECT_EQ(expect_ok(b.get<std::optional<double>>("end_time")), std::nullopt);
  EXPECT_EQ(expect_ok(b.get<std::optional<std::string>>("attributes_json")), std::nullopt);
  EXPECT_EQ(expect_ok(b.get<std::optional<std::string>>("track_id")), std::nullopt);

  auto t = expect_ok(db_.pool().fetch_one(
      "SELECT source, track_key, start_time, end_time FROM video_object_tracks WHERE id = 'trk-new'"));
  EXPECT_EQ(expect_ok(t.get<std::string>("source")), "zarvo_object_enrichment");
  EXPECT_EQ(expect_ok(t.get<std::string>("track_key")), "t1");
  auto k = expect_ok(db_.pool().fetch_one(
      "SELECT track_key FROM video_object_tracks WHERE id = 'trk-nokey'"));
  EXPECT_EQ(expect_ok(k.get<std::optional<std::string>>("track_key")), std::nullopt);

  // Sorted by id, the new rows stand beside those of the other source and the other video, and
  // "det-old" has been replaced.
  EXPECT_EQ(ids("video_object_detections"),
            (std::vector<std::string>{"det-bare", "det-new", "det-other-source", "det-other-video"}));
  EXPECT_EQ(ids("video_object_tracks"), (std::vector<std::string>{"trk-new", "trk-nokey",
                                                                  "trk-other-source", "trk-other-video"}));
}

TEST_F(ObjectEnrichmentRowsTest, DuplicateRowIdKeepsTheOldRows) {
  // Both passes run on the same database, so the second one finds the old rows only if the first
  // was fully undone. In the tracks pass the detection list is empty, and "det-old" must still
  // come back although the failure lies in the other table.
  for (bool tracks : {false, true}) {
    Status replaced =
        tracks ? replace_object_enrichment(db_.pool(), "v1", kObjectEnrichmentSource, {},
                                           {track("dup", "a"), track("dup", "b")})
               : replace_object_enrichment(db_.pool(), "v1", kObjectEnrichmentSource,
                                           {detection("dup", "cup", 1.0), detection("dup", "cup", 2.0)},
                                           {});
    ASSERT_FALSE(replaced);
    // The text comes from SQLite's constraint error and shows that the repeated id caused the
    // failure, not something earlier in the call.
    EXPECT_NE(replaced.error().message().find("UNIQUE"), std::string::npos)
        << replaced.error().message();
    EXPECT_EQ(ids("video_object_detections"),
              (std::vector<std::string>{"det-old", "det-other-source", "det-other-video"}));
    EXPECT_EQ(ids("video_object_tracks"),
              (std::vector<std::string>{"trk-old", "trk-other-source", "trk-other-video"}));
  }
}

}  // namespace
}  // namespace zarvo::ingestion::persist
