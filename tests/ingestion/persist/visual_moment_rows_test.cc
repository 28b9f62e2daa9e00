/*
 * Drives the functions that write visual moment rows against a scratch SQLite library and reads
 * the results back with plain SQL. The pure text helpers (bucket, title, confidence, summary) are
 * tested without a database. The row tests share a fixture: each write goes through its connection
 * in a transaction of its own, and the checks then query the library's pool after the commit. Most
 * row tests make several writes in sequence, so later expectations depend on rows left by earlier
 * steps.
 */
#include "ingestion/persist/visual_moment_rows.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ingestion/persist/statement_trace.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::persist {
namespace {

using records::VisualMomentCandidate;

// NaN compares unequal even to itself, so a result that should be NaN has to be checked with
// std::isnan instead of an equality check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VisualMomentCandidate candidate(std::string id, double start, double end, std::string kind = "shot",
                                std::string video_id = "v1") {
  VisualMomentCandidate c;
  c.id = std::move(id);
  c.video_id = std::move(video_id);
  c.candidate_kind = std::move(kind);
  c.metadata_json = "{}";
  c.start_time = start;
  c.end_time = end;
  // 0.5 lies between the 0.45 and 0.75 bucket limits, so a candidate with no higher score lands in
  // needs_review.
  c.boundary_score = 0.5;
  return c;
}

TEST(VisualMomentTextTest, BucketsTitlesAndConfidence) {
  // Both limits are inclusive: 0.75 is already a highlight and 0.45 already needs review, while
  // 0.44 falls below both.
  EXPECT_EQ(visual_canonical_moment_bucket(0.75), "highlights");
  EXPECT_EQ(visual_canonical_moment_bucket(0.45), "needs_review");
  EXPECT_EQ(visual_canonical_moment_bucket(0.44), "skipped");
  // NaN fails every ordered comparison, so it has to end in the lowest bucket and not slip into a
  // higher one.
  EXPECT_EQ(visual_canonical_moment_bucket(kNaN), "skipped");
  EXPECT_EQ(visual_canonical_moment_title("keeper"), "Keeper");
  EXPECT_EQ(visual_canonical_moment_title("moment"), "Moment");
  EXPECT_EQ(visual_canonical_moment_title("rare_event"), "Rare Event");
  EXPECT_EQ(visual_canonical_moment_title("shot"), "Shot");
  // Kinds match case-sensitively; an unmatched one falls back to the title "Shot".
  EXPECT_EQ(visual_canonical_moment_title("Keeper"), "Shot");

  VisualMomentCandidate c = candidate("c", 0, 1);
  c.boundary_score = 0.2;
  c.keeper_score = kNaN;
  c.novelty_score = 0.5;
  // The highest usable score wins and a NaN is passed over: from 0.2, NaN and 0.5 comes 0.5.
  EXPECT_DOUBLE_EQ(visual_canonical_moment_confidence(c), 0.5);
  c.boundary_score = kNaN;
  c.novelty_score = kNaN;
  // With no usable score left the result stays NaN, which the bucket function maps to "skipped".
  EXPECT_TRUE(std::isnan(visual_canonical_moment_confidence(c)));
}

TEST(VisualMomentTextTest, DerivesSummariesFromMetadata) {
  struct Case {
    std::string metadata;
    std::optional<std::string> summary;
  };
  // In a JSON object, blank strings, non-strings and pipeline markers are passed over until a
  // usable key is found, and the text is trimmed. In plain text, markers count only when every
  // part between " + " is one: "selected + dog + first-frame" survives because of "dog", and
  // "selected+first-frame" because without spaces it is not split. Arrays and broken JSON give no
  // summary instead of being taken as captions.
  const std::vector<Case> cases = {
      {R"({"description":"  ","summary":"  A dog runs. "})", "A dog runs."},
      {R"({"description":7,"text":"selected + dedupe","caption":"Cap"})", "Cap"},
      {R"({"visionDescription":"Seen"})", "Seen"},
      {"selected + first-frame", std::nullopt},
      {"  selected + dog + first-frame ", "selected + dog + first-frame"},
      {"selected+first-frame", "selected+first-frame"},
      {"  decode-recovery  ", std::nullopt},
      {R"(["description"])", std::nullopt},
      {"{not json", std::nullopt},
      {" \n\t ", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {"A plain caption", "A plain caption"},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_visual_canonical_moment_summary(c.metadata), c.summary) << c.metadata;
}

class VisualMomentRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can use connection_
    // without checking it.
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    connection_ = library_.open_connection();
    ASSERT_TRUE(connection_);
  }

  // Runs `write` in a transaction of its own and commits on success.
  template <typename Fn>
  Status in_tx(Fn&& write) {
    ZARVO_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(*connection_));
    // A failed write returns its error from here, before commit() is reached.
    ZARVO_TRY(write(tx));
    return tx.commit();
  }

  std::int64_t count(std::string_view sql) { return *library_.pool().fetch_scalar<std::int64_t>(sql); }

  // Declared before connection_, so it is destroyed after it and the connection closes while its
  // library still exists.
  testing::ScratchLibrary library_;
  std::unique_ptr<db::sqlite::Connection> connection_;
};

TEST_F(VisualMomentRowsTest, ReplacesPrescanAndCandidatesInBatchesOf100) {
  records::VisualMomentPrescanState state;
  state.video_id = "v1";
  state.status = "provisional_ready";
  state.video_mode = records::VideoMode::kStaticLongTake;
  state.route_kind = records::SceneMapRouteKind::kRareEventFinder;
  std::vector<VisualMomentCandidate> candidates;
  for (int i = 0; i < 250; ++i) candidates.push_back(candidate("c" + std::to_string(i), i, i + 1));
  // Must exist before the write so that it sees the statements; its counts are checked before the
  // later writes add inserts of their own.
  testing::StatementTrace trace(*connection_);
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) { return persist_visual_moment_prescan_with_tx(tx, "v1", state, candidates); }));
  // One entry per INSERT statement: 250 candidates split into two full batches and a remainder of
  // 50.
  EXPECT_EQ(trace.rows_per_statement("INSERT INTO visual_moment_candidates"),
            (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM visual_moment_candidates"), 250);
  auto row = library_.pool().fetch_one("SELECT video_mode, route_kind, created_at FROM video_visual_moment_prescans");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get<std::string>("video_mode"), "static_long_take");
  EXPECT_EQ(*row->get<std::string>("route_kind"), "rare_event_finder");
  EXPECT_TRUE(row->get<std::string>("created_at")->ends_with("+00:00"));

  // Candidates without a state: both tables cleared, the candidates written.
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    return persist_visual_moment_prescan_with_tx(tx, "v1", std::nullopt, {candidate("n", 0, 1)});
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM visual_moment_candidates"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_visual_moment_prescans"), 0);
  // Neither: untouched.
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) { return persist_visual_moment_prescan_with_tx(tx, "v1", std::nullopt, {}); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM visual_moment_candidates"), 1);

  // The capitalised kind is refused while the row is written, and the error must come back through
  // in_tx with the video named in its prefix.
  const Status refused = in_tx([&](auto& tx) {
    return persist_visual_moment_prescan_with_tx(tx, "v1", std::nullopt, {candidate("k", 0, 1, "Keeper")});
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to persist visual moment candidate batch for video v1: "))
      << refused.error().message();
}

TEST_F(VisualMomentRowsTest, CanonicalMomentsFollowTheCandidates) {
  std::vector<VisualMomentCandidate> candidates = {candidate("a", 0, 10, "keeper"), candidate("b", 20, 30, "moment")};
  // 0.8 outranks the default boundary score of 0.5 and passes 0.75, so "a" becomes a highlight
  // while "b" stays at needs_review.
  candidates[0].keeper_score = 0.8;
  candidates[1].metadata_json = R"({"summary":"Two people"})";
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    return persist_visual_canonical_moments_with_tx(tx, "v1", candidates, std::nullopt, std::nullopt, std::nullopt);
  }));
  auto rows = library_.pool().fetch_all(
      "SELECT id, title, summary, bucket, score, speakers_json FROM video_canonical_moments ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].get<std::string>("id"), "cm:visual:a");
  EXPECT_EQ(*(*rows)[0].get<std::string>("title"), "Keeper");
  EXPECT_EQ(*(*rows)[0].get<std::string>("bucket"), "highlights");
  EXPECT_EQ(*(*rows)[1].get<std::string>("summary"), "Two people");
  EXPECT_EQ(*(*rows)[1].get<std::string>("bucket"), "needs_review");
  EXPECT_EQ(*(*rows)[1].get<std::string>("speakers_json"), "[]");
}

TEST_F(VisualMomentRowsTest, ARangedRerunKeepsRowsOutsideItsScopeAndTheirGrades) {
  const std::vector<VisualMomentCandidate> all = {candidate("early", 0, 10), candidate("late", 70, 80)};
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    return persist_visual_canonical_moments_with_tx(tx, "v1", all, std::nullopt, std::nullopt, std::nullopt);
  }));
  library_.run("UPDATE video_canonical_moments SET manual_grade = 'keep'");
  // This speech row at 61 to 62 s lies inside the rerun's window, so only its source_kind can
  // spare it.
  library_.run(
      "INSERT INTO video_canonical_moments (id, video_id, source_kind, signal_profile, source_id, start_time, "
      "end_time, bucket) VALUES ('cm:speech:s', 'v1', 'speech', 'speech_v1', 's', 61, 62, 'skipped')");

  // A rerun from 60 s whose candidate list still holds the early candidate,
  // and one window that does not end after it starts.
  std::vector<VisualMomentCandidate> rerun = all;
  // Lifts "late" from needs_review to highlights, so the bucket shows that its row was written
  // anew.
  rerun[1].boundary_score = 0.9;
  // Start equals end, so no row may come of it; the row count of 2 below depends on that.
  rerun.push_back(candidate("flat", 75, 75));
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    return persist_visual_canonical_moments_with_tx(tx, "v1", rerun, std::nullopt, 60.0, std::nullopt);
  }));
  auto rows = library_.pool().fetch_all(
      "SELECT id, manual_grade, bucket FROM video_canonical_moments WHERE source_kind = 'visual' ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // "early" ends at 10 s, before the window opens at 60 s, so it is neither deleted nor rewritten
  // and its grade survives although the list still names it.
  EXPECT_EQ(*(*rows)[0].get<std::string>("id"), "cm:visual:early");
  EXPECT_EQ(*(*rows)[0].get<std::string>("manual_grade"), "keep");
  EXPECT_EQ(*(*rows)[1].get<std::string>("id"), "cm:visual:late");
  EXPECT_EQ(*(*rows)[1].get<std::optional<std::string>>("manual_grade"), std::nullopt);  // inside the window: replaced
  EXPECT_EQ(*(*rows)[1].get<std::string>("bucket"), "highlights");
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_canonical_moments WHERE source_kind = 'speech'"), 1);
}

TEST_F(VisualMomentRowsTest, ASegmentRunClearsOnlyItsSegment) {
  library_.run(
      "INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) VALUES ('seg', 'v1', 0, "
      "10000, 'user')");
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    return persist_visual_canonical_moments_with_tx(tx, "v1", {candidate("x", 0, 5)}, std::string("seg"),
                                                    std::nullopt, std::nullopt);
  }));
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    return persist_visual_canonical_moments_with_tx(tx, "v1", {candidate("y", 50, 55)}, std::nullopt, std::nullopt,
                                                    std::nullopt);
  }));
  // The whole-video run removed the segment's row too; a segment run now
  // removes only its own.
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) {
    // The window of 0 to 100 s covers "y" at 50 to 55 s, so "y" survives because it belongs to no
    // segment and not because of its time. An empty candidate list still clears.
    return persist_visual_canonical_moments_with_tx(tx, "v1", {}, std::string("seg"), 0.0, 100.0);
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_canonical_moments"), 1);
}

TEST_F(VisualMomentRowsTest, AtlasAndSceneMapRows) {
  records::MomentAtlasArtifact atlas;
  atlas.video_id = "v1";
  atlas.atlas_version = 3;
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) { return persist_visual_moment_atlas_with_tx(tx, "v1", atlas); }));
  // A missing atlas leaves the stored one in place, so version 3 is still there.
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) { return persist_visual_moment_atlas_with_tx(tx, "v1", std::nullopt); }));
  EXPECT_EQ(count("SELECT atlas_version FROM video_visual_moment_atlases WHERE video_id = 'v1'"), 3);

  records::SceneMapArtifact map;
  map.video_id = "v1";
  map.scene_map_version = 2;
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) { return persist_scene_map_with_tx(tx, "v1", map); }));
  EXPECT_EQ(count("SELECT scene_map_version FROM video_scene_maps"), 2);
  // Unlike the atlas, a missing scene map deletes the stored row.
  ZARVO_ASSERT_OK(in_tx([&](auto& tx) { return persist_scene_map_with_tx(tx, "v1", std::nullopt); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_scene_maps"), 0);
}

}  // namespace
}  // namespace zarvo::ingestion::persist
