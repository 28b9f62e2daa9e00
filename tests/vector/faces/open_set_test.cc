/*
 * Runs the whole open-set rebuild against a real scratch database and vector store, then reads the
 * tables back with SQL. The fixture fills two videos: v0 supplies the known identities, and v1
 * supplies unidentified faces that should end as one assigned, one suggested and one unknown
 * track. The rebuild reads appearances and their stored vectors, groups them into tracks, matches
 * these against prototypes and writes the decisions back. Because it changes face ids, a second
 * run on the same video starts from different input.
 */
#include "vector/faces/open_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "library_fixture.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::expect_ok;
using testing::face_vector;

// Alice and Bob are known from an earlier video; the new video holds an
// Alice-like run of good faces, a Bob-like run of poor ones, and a stranger.
class OpenSetTest : public testing::LibraryFixture {
 protected:
  // The base set-up must run first, since it opens the database that the inserts below use. Videos
  // and faces precede the appearances that refer to them.
  void SetUp() override {
    LibraryFixture::SetUp();
    video("v0");
    video("v1");
    face("alice", "Alice");
    face("bob", "Bob");
    face("unnamed", " unknown ");
    // No prototypes are inserted here; the rebuild derives them from these two named appearances.
    appearance("alice0", "v0", 1, "alice", 0.9, face_vector(0));
    appearance("bob0", "v0", 1, "bob", 0.9, face_vector(1));

    // The small tilts keep the cosine to the pure axis near 0.995, far above the joining limit.
    // The a and b runs overlap in time, so only direction separates them.
    appearance("a1", "v1", 0.0, std::nullopt, 0.95, face_vector(0, 5, 0.1f));
    appearance("a2", "v1", 0.5, "unnamed", 0.95, face_vector(0, 6, 0.1f));
    appearance("a3", "v1", 1.0, std::nullopt, 0.95, face_vector(0));
    // There is no bounding box, so quality equals the confidence of 0.3. A near-perfect match to
    // Bob is then scaled by 0.6 + 0.4 * 0.3 = 0.72, enough for a suggestion but not for an
    // assignment.
    appearance("b1", "v1", 0.2, std::nullopt, 0.3, face_vector(1));
    appearance("b2", "v1", 0.7, std::nullopt, 0.3, face_vector(1, 7, 0.05f));
    // This axis is at right angles to both known faces, so good quality cannot help the match.
    appearance("s1", "v1", 10.0, std::nullopt, 0.9, face_vector(2));
    appearance("s2", "v1", 10.5, std::nullopt, 0.9, face_vector(2));
    appearance("no_vector", "v1", 3.0, std::nullopt, 0.9, {});
  }

  // COALESCE is needed because joining text with NULL in SQLite makes the whole row NULL. Ordering
  // by start time gives the a, b and s runs in turn.
  std::vector<std::string> track_rows() {
    return strings(
        "SELECT assignment_status || ' ' || assignment_source || ' ' || COALESCE(assigned_face_id, '-') "
        "|| ' ' || COALESCE(suggested_face_id, '-') || ' ' || appearance_count FROM face_tracks "
        "WHERE video_id = 'v1' ORDER BY start_ts");
  }
};

TEST_F(OpenSetTest, RebuildAssignsSuggestsAndLeavesUnknown) {
  base::ScopedLogCapture capture;
  auto summary = expect_ok(rebuild_tracks_and_match_open_set(pool(), store_dir(), "v1"));
  // The fields are tracks, auto-assigned, suggested and unknown, in that order.
  EXPECT_EQ(summary, (OpenSetMatchSummary{3, 1, 1, 1}));
  EXPECT_TRUE(capture.sink().contains(
      "[face_identity] rebuilt tracks for video v1 => tracks=3 auto=1 suggested=1 unknown=1"));

  EXPECT_THAT(track_rows(), ElementsAre("auto_assigned auto_high alice - 3", "suggested system - bob 2",
                                        "unknown system - - 2"));
  // Members of the assigned track now belong to Alice; the rest stay unidentified
  // (a2 is released from the unnamed face).
  EXPECT_THAT(strings("SELECT id || '=' || COALESCE(face_id, '-') FROM face_appearances "
                      "WHERE video_id = 'v1' ORDER BY id"),
              ElementsAre("a1=alice", "a2=alice", "a3=alice", "b1=-", "b2=-", "no_vector=-", "s1=-", "s2=-"));
  // 3 + 2 + 2 members; the appearance without a vector joins no track.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_track_members"), 7);
  EXPECT_THAT(strings("SELECT appearance_id FROM face_track_members m JOIN face_tracks t ON t.id = m.track_id "
                      "WHERE t.assignment_status = 'auto_assigned' ORDER BY rank_index"),
              ElementsAre("a1", "a2", "a3"));  // equal qualities rank by id
  EXPECT_THAT(strings("SELECT action || ' ' || face_id FROM face_identity_feedback"), ElementsAre("auto_high alice"));
  // The weight is checked as a range because 0.35 held as a float is not exactly 0.35 once widened
  // to a double.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes p JOIN face_tracks t ON t.id = p.source_track_id "
                  "WHERE p.prototype_kind = 'quarantine' AND p.face_id = 'alice' AND p.weight BETWEEN 0.3499 AND 0.3501 "
                  "AND p.confirmed_by_user = 0"),
            1);
  // Scores are stored for every track, the unknown one included, but an unknown track has no
  // assignment confidence.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_tracks WHERE best_score IS NULL OR second_score IS NULL "
                  "OR margin_score IS NULL OR embedding NOT LIKE '[%]'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_tracks WHERE assignment_status = 'unknown' "
                  "AND assignment_confidence IS NULL"),
            1);

  // A second rebuild leaves the assigned faces out and replaces the rest.
  auto again = expect_ok(rebuild_tracks_and_match_open_set(pool(), store_dir(), "v1"));
  // Appearances a1 to a3 now carry Alice's id, so only the b and s runs are tracked again.
  EXPECT_EQ(again, (OpenSetMatchSummary{2, 0, 1, 1}));
  EXPECT_THAT(track_rows(), ElementsAre("suggested system - bob 2", "unknown system - - 2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_feedback"), 0);  // went with its track
  // The prototype outlives the deleted track: its link becomes NULL but it stays active.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE prototype_kind = 'quarantine' "
                  "AND source_track_id IS NULL AND active = 1"),
            1);
}

// Both appearances in v0 already belong to named faces, so no track can be built. The old row must
// still go, and the usual log line is not written.
TEST_F(OpenSetTest, NothingToTrackClearsOldTracksAndWritesNothing) {
  expect_ok(pool().execute(
      "INSERT INTO face_tracks (id, video_id, start_ts, end_ts) VALUES ('old', 'v0', 0, 1)"));
  base::ScopedLogCapture capture;
  auto summary = expect_ok(rebuild_tracks_and_match_open_set(pool(), store_dir(), "v0"));
  EXPECT_EQ(summary, (OpenSetMatchSummary{}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_tracks WHERE video_id = 'v0'"), 0);
  EXPECT_FALSE(capture.sink().contains("[face_identity] rebuilt tracks for video v0"));
}

// One failure gives exactly one record, at warning level, carrying both the video id and the error
// text.
TEST_F(OpenSetTest, FailureLineNamesTheVideoAndTheError) {
  base::ScopedLogCapture capture;
  try_log_open_set_failure("v1", Error("database is locked"));
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message, "[face_identity] open-set matching failed for video v1: database is locked");
}

}  // namespace
}  // namespace zarvo::vector
