// What the library schema does on its own: cascades and cleared references,
// checks, unique rules, full-text sync, change log, graph marks and the
// review-suggestion confidence mirror.
#include <string>

#include <gtest/gtest.h>

#include "db/conformance/migrated_library.h"

namespace zarvo::db::conformance {
namespace {

// Gives each test its own migrated copy, so ids such as 'v1' can be reused between tests.
// Statements go through real SQL, and the triggers and constraints under test do the rest; the
// helpers only turn database errors into test failures with the statement attached.
class SchemaBehaviourTest : public ::testing::Test {
 protected:
  // Fills in the first {} only. The text must contain one, because replace throws when find
  // returns npos.
  static std::string fmt_text(std::string sql, const std::string& value) {
    return sql.replace(sql.find("{}"), 2, value);
  }
  void run(const std::string& sql) {
    auto done = library_.db().execute_script(sql);
    // A fatal assertion ends only this helper; the calling test goes on and its later expectations
    // may fail too.
    ASSERT_TRUE(done) << sql << "\n" << done.error().message();
  }
  // Refused by a constraint, not by a mistake in the statement.
  bool refused(const std::string& sql) {
    auto done = library_.db().execute_script(sql);
    if (done) return false;
    // SQLite uses this wording for foreign key and NOT NULL violations as well as for checks and
    // unique rules. A refused statement must therefore be valid in every other respect, or it
    // passes for the wrong reason.
    EXPECT_NE(done.error().message().find("constraint failed"), std::string::npos)
        << done.error().message();
    return true;
  }
  std::int64_t count(const std::string& sql) {
    auto n = library_.db().fetch_scalar<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql << "\n" << n.error().message();
    // No COUNT gives -1, so a failed query cannot pass for a real result.
    return n.value_or(-1);
  }
  std::string text(const std::string& sql) {
    // Two layers: the outer one tells whether the query worked, the inner one whether the value is
    // NULL. Both empty cases return "(null)", but a failed query has already been recorded as a
    // test failure.
    auto v = library_.db().fetch_scalar<std::optional<std::string>>(sql);
    EXPECT_TRUE(v) << sql << "\n" << v.error().message();
    return v && *v ? **v : "(null)";
  }
  // Derives all paths from the id, so different ids never clash on the normalised path. An empty
  // source becomes NULL, which needs no row in sources. Values are pasted into the SQL, so they
  // must not contain a single quote.
  void add_video(const std::string& id, const std::string& source = "") {
    run("INSERT INTO videos (id, file_path, file_name, normalized_file_path, source_id) VALUES ('" +
        id + "', '/m/" + id + ".mp4', '" + id + ".mp4', '/m/" + id + ".mp4', " +
        (source.empty() ? "NULL" : "'" + source + "'") + ")");
  }

  MigratedLibrary library_;
};

TEST_F(SchemaBehaviourTest, DeletingASourceCascadesThroughItsVideos) {
  run("INSERT INTO sources (id, path, label) VALUES ('s1', '/m', 'M')");
  add_video("v1", "s1");
  run("INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'v1', 'hello', 0, 1);"
      "INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('c1', 'v1', 0, 1);"
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state) VALUES "
      "('j1', 'v1', '/m/v1.mp4', '{}', 'succeeded');"
      "DELETE FROM sources WHERE id = 's1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcriptions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenes"), 0);
  // The full-text rows have no delete of their own in this test, so they can disappear only if the
  // cascaded deletes fire the triggers too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcriptions_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenes_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingestion_jobs"), 1) << "jobs outlive their video";
}

TEST_F(SchemaBehaviourTest, DeletingReferencedRowsClearsSetNullReferences) {
  add_video("v1");
  run("INSERT INTO faces (id, name) VALUES ('f1', 'Ann');"
      "INSERT INTO face_appearances (id, video_id, face_id, timestamp) VALUES ('a1', 'v1', 'f1', 2);"
      "INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) VALUES "
      "('seg1', 'v1', 0, 1000, 'user');"
      "INSERT INTO scenes (id, video_id, start_time, end_time, source_segment_id) VALUES "
      "('c1', 'v1', 0, 1, 'seg1');"
      "DELETE FROM faces WHERE id = 'f1';"
      "DELETE FROM video_index_segments WHERE id = 'seg1'");
  // The appearance itself has to survive the loss of its face: had the row been deleted, the query
  // would find nothing to read instead of a NULL.
  EXPECT_EQ(text("SELECT face_id FROM face_appearances WHERE id = 'a1'"), "(null)");
  EXPECT_EQ(text("SELECT source_segment_id FROM scenes WHERE id = 'c1'"), "(null)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_index_segments_old"), 0);
}

// One statement or script the schema must refuse, run with video 'v1' already present. The name
// becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
struct RefusedCase {
  const char* name;
  const char* sql;
};

class SchemaCheckTest : public SchemaBehaviourTest,
                        public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SchemaCheckTest, RefusesTheRow) {
  // Without this row an insert could be refused for its missing video, and the rule under test
  // would never be reached.
  add_video("v1");
  EXPECT_TRUE(refused(GetParam().sql)) << GetParam().sql;
}

// Cases with two inserts put a valid row in first and expect the second to collide with it. Scenes
// from 1.01 to 5.02 and from 1.04 to 4.96 both round to 1.0 and 5.0. Scenes at 1 to 2 and 7 to 9
// differ in time but share frames 10 to 20. The second video differs in file_path yet has the same
// normalised path as 'v1'. A paused job counts as active, so a queued one for the same video is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Checks, SchemaCheckTest,
    ::testing::Values(
        RefusedCase{"SegmentOfZeroLength",
                    "INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) "
                    "VALUES ('s', 'v1', 500, 500, 'user')"},
        RefusedCase{"SegmentBeforeStart",
                    "INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) "
                    "VALUES ('s', 'v1', -1, 500, 'user')"},
        RefusedCase{"SegmentOfUnknownKind",
                    "INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) "
                    "VALUES ('s', 'v1', 0, 500, 'full')"},
        RefusedCase{"SpeechSpanOfUnknownKind",
                    "INSERT INTO video_speech_activity_spans (id, video_id, start_time, end_time, "
                    "kind) VALUES ('p', 'v1', 0, 1, 'music')"},
        RefusedCase{"SecondChangeLogRow",
                    "INSERT INTO smart_collection_change_log (id, version) VALUES (2, 0)"},
        RefusedCase{"ReviewTargetEndingAtItsStart",
                    "INSERT INTO review_targets (id, video_id, kind, source_id, start_time, "
                    "end_time) VALUES ('r', 'v1', 'shot_segment', 'c', 3, 3)"},
        RefusedCase{"ReviewSpanWithInvertedInnerTimes",
                    "INSERT INTO video_moment_review_spans (id, video_id, span_type, source, "
                    "start_time, end_time, inner_start_time, inner_end_time) VALUES "
                    "('q', 'v1', 'quiet', 'manual', 0, 10, 5, 4)"},
        RefusedCase{"SecondVideoWithTheSameNormalisedPath",
                    "INSERT INTO videos (id, file_path, file_name, normalized_file_path) VALUES "
                    "('v2', '/M/V1.mp4', 'V1.mp4', '/m/v1.mp4')"},
        RefusedCase{"SceneWithinRoundingOfAnother",
                    "INSERT INTO scenes (id, video_id, start_time, end_time) VALUES "
                    "('a', 'v1', 1.01, 5.02); INSERT INTO scenes (id, video_id, start_time, "
                    "end_time) VALUES ('b', 'v1', 1.04, 4.96)"},
        RefusedCase{"SceneWithTheSameFrameRange",
                    "INSERT INTO scenes (id, video_id, start_time, end_time, start_frame, "
                    "end_frame) VALUES ('a', 'v1', 1, 2, 10, 20); INSERT INTO scenes (id, "
                    "video_id, start_time, end_time, start_frame, end_frame) VALUES "
                    "('b', 'v1', 7, 9, 10, 20)"},
        RefusedCase{"SecondActiveJobForAVideo",
                    "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state) VALUES "
                    "('j1', 'v1', '/m', '{}', 'paused'); INSERT INTO ingestion_jobs (id, video_id, "
                    "file_path, spec_json, state) VALUES ('j2', 'v1', '/m', '{}', 'queued')"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchemaBehaviourTest, UniqueRulesAdmitWhatTheyShould) {
  // To one decimal, 1.04 becomes 1.0 and 1.06 becomes 1.1, so 'a' and 'b' are distinct although
  // only 0.02 s apart. 'c' and 'd' are identical apart from their ids and are both admitted. The
  // first job has succeeded and is no longer active, so it does not block the queued one.
  add_video("v1");
  // 1.04 s and 1.06 s round apart; a start frame alone falls under neither index.
  run("INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('a', 'v1', 1.04, 5.0);"
      "INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('b', 'v1', 1.06, 5.0);"
      "INSERT INTO scenes (id, video_id, start_time, end_time, start_frame) VALUES "
      "('c', 'v1', 1.04, 5.0, 7);"
      "INSERT INTO scenes (id, video_id, start_time, end_time, start_frame) VALUES "
      "('d', 'v1', 1.04, 5.0, 7);"
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state) VALUES "
      "('j1', 'v1', '/m', '{}', 'succeeded');"
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state) VALUES "
      "('j2', 'v1', '/m', '{}', 'queued')");
  // 'e' has the same rounded times as 'a', 1.0 to 5.0, and collides with it; its end frame of 9
  // does not exempt it.
  EXPECT_TRUE(refused("INSERT INTO scenes (id, video_id, start_time, end_time, end_frame) "
                      "VALUES ('e', 'v1', 1.04, 5.0, 9)"))
      << "an end frame without a start frame falls under the time index";
  // Rows 'a' to 'd' remain, and the refused 'e' left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenes"), 4);
}

TEST_F(SchemaBehaviourTest, FullTextTablesFollowTheirRows) {
  add_video("v1");
  run("INSERT INTO scenes (id, video_id, start_time, end_time, summary) VALUES "
      "('c1', 'v1', 0, 1, 'old');"
      "UPDATE scenes SET summary = 'new words' WHERE id = 'c1';"
      "INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'v1', 'hello there', 0, 1);"
      "UPDATE videos SET title = 'Harbour' WHERE id = 'v1'");
  // Compares rowids, not just the number of rows: the full-text row has to carry the rowid of its
  // scene. The subquery is unambiguous because there is only one scene.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenes_fts WHERE rowid = (SELECT rowid FROM scenes)"), 1);
  // The summary was 'old' at insertion, so this value shows that the update reached the index.
  EXPECT_EQ(text("SELECT summary FROM scenes_fts"), "new words");
  // No speaker was given, and the index holds an empty string for it; a stored NULL would read as
  // "(null)" here.
  EXPECT_EQ(text("SELECT speaker FROM transcriptions_fts"), "");
  // The title was set by an UPDATE after the video was inserted, so a match needs the update
  // trigger. The lower-case query also shows that matching ignores case.
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos_fts WHERE videos_fts MATCH 'harbour'"), 1);
  run("DELETE FROM scenes WHERE id = 'c1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenes_fts"), 0);
}

// Writers that rewrite a segment must use an upsert: REPLACE deletes the old
// row without firing the delete trigger (recursive triggers are off), which
// strands its full-text row.
TEST_F(SchemaBehaviourTest, UpsertOfATranscriptionKeepsOneFullTextRow) {
  add_video("v1");
  const std::string upsert =
      "INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'v1', '{}', 0, 1) ON CONFLICT(id) DO UPDATE SET video_id = excluded.video_id, "
      "text = excluded.text, start_time = excluded.start_time, end_time = excluded.end_time";
  run(fmt_text(upsert, "first"));
  // The same id again takes the conflict branch, which updates the row in place, so its full-text
  // row is changed rather than joined by another.
  run(fmt_text(upsert, "second"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcriptions_fts"), 1);
  EXPECT_EQ(text("SELECT text FROM transcriptions_fts"), "second");

  // Shows the behaviour the upsert avoids. The table still holds one row, now 'third', while the
  // index keeps the entry for 'second' beside the new one, hence 2.
  run("INSERT OR REPLACE INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'v1', 'third', 0, 1)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcriptions_fts"), 2)
      << "REPLACE leaves the old full-text row behind";
}

TEST_F(SchemaBehaviourTest, ChangeLogRisesByOnePerChangedRow) {
  // Measured as a difference, so the test does not depend on the version that the migrations leave
  // behind.
  std::int64_t before = count("SELECT version FROM smart_collection_change_log WHERE id = 1");
  add_video("v1");
  add_video("v2");
  run("UPDATE videos SET rating = 3");
  run("INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('c', 'v1', 0, 1)");
  // Two inserted videos, two rows changed by the single UPDATE and one scene make 2 + 2 + 1 = 5.
  // The UPDATE counts per row, not per statement.
  EXPECT_EQ(count("SELECT version FROM smart_collection_change_log WHERE id = 1"), before + 5);
}

TEST_F(SchemaBehaviourTest, GraphDirtyTriggersMarkAndReset) {
  add_video("a");
  add_video("b");
  // Clears any state rows that adding the videos may have made, so the transcription's trigger has
  // to create the row for 'a' itself.
  run("DELETE FROM graph_build_state;"
      "INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES "
      "('t1', 'a', 'x', 0, 1)");
  // Packs three columns into one number: dirty 1, graph_version 1 and failure_count 0 give 100 +
  // 10 + 0 = 110. The digits stay readable only while the last two values are below 10.
  EXPECT_EQ(count("SELECT dirty * 100 + graph_version * 10 + failure_count FROM "
                  "graph_build_state WHERE video_id = 'a'"),
            110);
  // Gives each column a value that stands out, so the next check can tell which ones the trigger
  // resets and which it leaves alone.
  run("UPDATE graph_build_state SET dirty = 0, failure_count = 3, retry_after = 'later', "
      "last_error = 'boom', graph_version = 4, last_rebuilt_at = 'then' WHERE video_id = 'a';"
      "INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('c', 'a', 0, 1)");
  // A new scene sets dirty and wipes the failure count, retry time and last error, but keeps
  // graph_version 4 and the last rebuild time. quote() makes NULL visible as a word, where %s
  // alone would print nothing.
  EXPECT_EQ(text("SELECT printf('%d %d %s %s %d %s', dirty, failure_count, "
                 "quote(retry_after), quote(last_error), graph_version, last_rebuilt_at) "
                 "FROM graph_build_state WHERE video_id = 'a'"),
            "1 0 NULL NULL 4 then");
  // All marks are cleared first, so the two counted next come from this move alone: 'a' loses the
  // scene and 'b' gains it.
  run("UPDATE graph_build_state SET dirty = 0; UPDATE scenes SET video_id = 'b' WHERE id = 'c'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_build_state WHERE dirty = 1"), 2)
      << "moving a scene marks both videos";
  // Scene 'c' belongs to 'b' by now and is not removed with 'a', so the node has to go because of
  // its own video_id and not because its source row was deleted.
  run("INSERT INTO graph_nodes (id, video_id, kind, source_table, source_id) VALUES "
      "('n', 'a', 'scene', 'scenes', 'c'); DELETE FROM videos WHERE id = 'a'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes"), 0);
  // 'a' still owned transcription 't1', which is deleted along with it; that must not leave a new
  // state row for a video that no longer exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_build_state WHERE video_id = 'a'"), 0);
}

TEST_F(SchemaBehaviourTest, ReviewSuggestionConfidencesMirrorEachOtherIncludingNull) {
  add_video("v1");
  // quote() is needed because joining a plain NULL with || makes the whole result NULL, which
  // would hide the state of the other column.
  auto pair = [&](const char* id) {
    return text(std::string("SELECT quote(confidence) || ' ' || quote(suggestion_confidence) "
                            "FROM review_suggestions WHERE id = '") + id + "'");
  };
  // Each insert sets just one of the two columns, a different one each time, so both directions of
  // the copy are covered.
  run("INSERT INTO review_suggestions (id, video_id, kind, action, confidence) VALUES "
      "('a', 'v1', 'quiet', 'remove', 0.7);"
      "INSERT INTO review_suggestions (id, video_id, kind, action, suggestion_confidence) VALUES "
      "('b', 'v1', 'quiet', 'remove', 0.4)");
  EXPECT_EQ(pair("a"), "0.7 0.7");
  EXPECT_EQ(pair("b"), "0.4 0.4");
  // Each row is now changed through the column its insert left out for 'a', and through the one
  // left out for 'b' likewise. Setting NULL must clear the partner too, rather than being refilled
  // from the 0.4 still stored there.
  run("UPDATE review_suggestions SET suggestion_confidence = 0.2 WHERE id = 'a';"
      "UPDATE review_suggestions SET confidence = NULL WHERE id = 'b'");
  EXPECT_EQ(pair("a"), "0.2 0.2");
  EXPECT_EQ(pair("b"), "NULL NULL");
}

}  // namespace
}  // namespace zarvo::db::conformance
