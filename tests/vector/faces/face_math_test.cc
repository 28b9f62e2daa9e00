// The arithmetic of face tracks and identities: quality, unit vectors,
// embedding text, track building and the open-set decision.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector/faces/face_vectors.h"
#include "vector/faces/open_set.h"
#include "vector/faces/tracks.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(FaceQualityTest, QualityFromMetadataTable) {
  struct Case {
    std::optional<std::string> box;
    std::optional<double> confidence;
    // The rows with a usable box fit 0.2 + 0.4 * confidence + 0.3 * z + 0.1 * a, where r is width
    // over height and z is the area over 0.15, capped at 1. The first such row gives 0.2 + 0.36 +
    // 0.3 + 0.06 = 0.92.
    float want;
  } cases[] = {
      {std::nullopt, std::nullopt, 0.5f},
      {std::nullopt, 1.7, 1.0f},
      {std::nullopt, -0.2, 0.0f},
      {"[0.1, 0.2, 0.3, 0.5]", 0.9, 0.92f},     // r 0.6, a 0.6, z 1
      {"[0, 0, 0.5, 0]", 0.5, 0.5f},            // h 0: a = 1, z = 0
      {"[0, 0, 0.9, 0.3]", 0.5, 0.75f},         // r 3: a = 0.5
      {"[0, 0, 0.1, 0.15]", 1.0, 0.6966667f},   // z = 0.1, a = 0.6667
      {"[0.1, 0.2, 0.3]", 0.8, 0.8f},           // three numbers
      {"not json", 0.3, 0.3f},
      {"{\"x\": 1}", std::nullopt, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.value_or("<none>"));
    EXPECT_NEAR(quality_from_metadata(c.box, c.confidence), c.want, 1e-5f);
  }
}

// Inputs without a direction, either empty or all zeros, give no value rather than a division by
// zero, so callers must test the result before using it.
TEST(FaceVectorsTest, UnitVectorsSimilarityAndEmbeddingText) {
  EXPECT_FALSE(normalize_embedding(std::vector<float>{}));
  EXPECT_FALSE(normalize_embedding(std::vector<float>{0, 0, 0}));
  EXPECT_THAT(*normalize_embedding(std::vector<float>{3, 4}), ElementsAre(0.6f, 0.8f));

  // Vectors of different lengths are not compared over their common part; they have no similarity
  // at all.
  EXPECT_FALSE(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}));
  EXPECT_FALSE(cosine_similarity(std::vector<float>{}, std::vector<float>{}));
  EXPECT_FALSE(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 0}));
  // The lengths divide out: -6 / (2 * 3) = -1.
  EXPECT_FLOAT_EQ(*cosine_similarity(std::vector<float>{2, 0}, std::vector<float>{-3, 0}), -1.0f);

  // Each float is written in its short form, 0.8 and not 0.800000012, and a whole number keeps its
  // ".0". NaN cannot be written in JSON, so the whole vector is refused.
  EXPECT_EQ(*embedding_text(std::vector<float>{0.25f, -0.5f, 0.8f, 1.0f}), "[0.25,-0.5,0.8,1.0]");
  EXPECT_EQ(*embedding_text(std::vector<float>{}), "[]");
  EXPECT_FALSE(embedding_text(std::vector<float>{NAN}));
  // Parsing also normalizes: [3,4] has length 5 and comes back as 0.6, 0.8.
  EXPECT_THAT(*parse_prototype_embedding("[3,4]"), ElementsAre(0.6f, 0.8f));
  for (const char* unusable : {"[]", "[0,0]", "not json", "[\"a\"]", "{}"}) {
    EXPECT_FALSE(parse_prototype_embedding(unusable)) << unusable;
  }
}

// A unit vector at cosine `c` from (1, 0).
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1.0f - c * c)}; }

// The default quality of 0.5 serves tests in which only time and direction matter.
AppearancePoint point(std::string id, double t, std::vector<float> e, float q = 0.5f) {
  return {std::move(id), std::move(e), t, q};
}

// Reduces tracks to their member ids, keeping both the order of the tracks and the order inside
// each one, so a single matcher checks grouping and ordering together.
std::vector<std::vector<std::string>> members(const std::vector<TrackAccumulator>& tracks) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : tracks) out.push_back(t.member_ids);
  return out;
}

// Both limits are inclusive: a gap of exactly 1.5 and a cosine of exactly 0.68 still join. Each
// row keeps one value well inside its limit, so only the other can decide the outcome.
TEST(BuildTracksTest, JoinsBySimilarityWithinTheTimeGap) {
  struct Case {
    const char* what;
    double gap;
    float cosine;
    std::size_t want_tracks;
  } cases[] = {
      {"1.5 apart, cosine 0.7", 1.5, 0.7f, 1},
      {"1.6 apart, cosine 0.7", 1.6, 0.7f, 2},
      {"cosine 0.68 joins", 0.1, 0.68f, 1},
      {"cosine 0.679 does not", 0.1, 0.679f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a single earlier point, the track's centroid is that point's own vector, so the cosine
    // in the table is the one compared.
    auto tracks = build_tracks({point("a", 10.0, {1, 0}), point("b", 10.0 + c.gap, at_cosine(c.cosine))});
    EXPECT_EQ(tracks.size(), c.want_tracks);
  }
}

TEST(BuildTracksTest, OrderRanksRepresentativeAndDroppedPoints) {
  const std::vector<float> e = {0, 1};
  // The points arrive out of time order and must be sorted before joining. The two without a
  // direction would otherwise show up among the member ids.
  auto tracks = build_tracks({point("a", 1.0, e, 0.9f), point("c", 0.5, e, 0.9f),
                              point("b", 0.0, e, 0.4f), point("empty", 0.2, {}),
                              point("zero", 0.3, {0, 0})});
  ASSERT_EQ(tracks.size(), 1u);
  const TrackAccumulator& t = tracks[0];
  EXPECT_THAT(t.member_ids, ElementsAre("b", "c", "a"));
  EXPECT_EQ(t.representative_appearance_id, "a");  // the later of the two best
  // (0.4 + 0.9 + 0.9) / 3 = 0.7333; the dropped points do not weigh on the mean.
  EXPECT_NEAR(t.mean_quality(), 0.7333333f, 1e-6f);
  // Ranking goes by falling quality, unlike member_ids, which stays in time order.
  EXPECT_THAT(ranked_members(t), ElementsAre(Pair("a", 0.9f), Pair("c", 0.9f), Pair("b", 0.4f)));
  EXPECT_DOUBLE_EQ(t.start_ts, 0.0);
  EXPECT_DOUBLE_EQ(t.end_ts, 1.0);
  EXPECT_THAT(t.centroid, ElementsAre(0.0f, 1.0f));
  EXPECT_EQ(t.id.size(), 36u);

  // Equal times go by id; NaN times come last.
  auto same_time = build_tracks({point("y", 0, {1, 0}), point("n", NAN, {0, 1}), point("x", 0, {0, 1})});
  // Vectors x and n are identical, yet n gets its own track, because a NaN time never satisfies
  // the gap limit.
  EXPECT_THAT(members(same_time), ElementsAre(ElementsAre("x"), ElementsAre("y"), ElementsAre("n")));
}

TEST(BuildTracksTest, APointJoinsTheMostSimilarActiveTrack) {
  // Here p and q are at right angles, so they start separate tracks that are both still active
  // when r and s arrive. The cosine of r is 0.75 to p and about 0.66 to q, while s has about 0.995
  // to q.
  auto tracks = build_tracks({point("p", 0, {1, 0}), point("q", 0.1, {0, 1}),
                              point("r", 0.2, at_cosine(0.75f)),  // nearer p than q
                              point("s", 0.3, at_cosine(0.1f))});
  EXPECT_THAT(members(tracks), ElementsAre(ElementsAre("p", "r"), ElementsAre("q", "s")));
}

// The default embedding equals the centroid used below, so its cosine is 1 and the weight alone is
// the candidate's score.
PrototypeCandidate candidate(std::string face, float weight, std::vector<float> e = {1, 0, 0}) {
  return {std::move(face), std::move(e), weight};
}

TEST(MatchTrackTest, DecisionTable) {
  const std::vector<float> centroid = {1, 0, 0};
  struct Case {
    const char* what;
    std::vector<PrototypeCandidate> candidates;
    float q;
    TrackAssignment want;
    // A score of -1 means there is no such identity, as for second when only one identity is
    // known.
    float best, second, adjusted;
  } cases[] = {
      {"single identity 0.9, q 1", {candidate("f", 0.9f)}, 1.0f, TrackAssignment::kAutoAssigned, 0.9f, -1.0f, 0.9f},
      {"0.9 vs 0.8, q 0.5", {candidate("f", 0.9f), candidate("g", 0.8f)}, 0.5f, TrackAssignment::kSuggested, 0.9f, 0.8f, 0.72f},
      {"0.9 vs 0.8, q 1", {candidate("f", 0.9f), candidate("g", 0.8f)}, 1.0f, TrackAssignment::kAutoAssigned, 0.9f, 0.8f, 0.9f},
      {"1.0 vs 0.5, q 0.5", {candidate("f", 1.0f), candidate("g", 0.5f)}, 0.5f, TrackAssignment::kAutoAssigned, 1.0f, 0.5f, 0.8f},
      {"1.0 vs 0.5, q 0.3", {candidate("f", 1.0f), candidate("g", 0.5f)}, 0.3f, TrackAssignment::kSuggested, 1.0f, 0.5f, 0.72f},
      {"1.0 vs 0.5, q 0.19", {candidate("f", 1.0f), candidate("g", 0.5f)}, 0.19f, TrackAssignment::kUnknown, 1.0f, 0.5f, 0.676f},
      {"weight 1.5 at cosine 0.8 clamps to 1", {candidate("f", 1.5f, {0.8f, 0.6f, 0})}, 1.0f, TrackAssignment::kAutoAssigned, 1.0f, -1.0f, 1.0f},
      {"best of an identity's candidates", {candidate("f", 0.5f), candidate("f", 0.95f), candidate("g", 0.6f)}, 1.0f, TrackAssignment::kAutoAssigned, 0.95f, 0.6f, 0.95f},
      {"other dimensions ignored", {candidate("f", 1.0f, {1, 0})}, 1.0f, TrackAssignment::kUnknown, -1.0f, -1.0f, -0.6f - 0.4f},
      {"no candidates", {}, 1.0f, TrackAssignment::kUnknown, -1.0f, -1.0f, -1.0f},
      {"equal scores go by face id", {candidate("z", 0.9f), candidate("a", 0.9f)}, 1.0f, TrackAssignment::kUnknown, 0.9f, 0.9f, 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackMatch m = match_track(centroid, c.q, c.candidates);
    EXPECT_EQ(m.assignment, c.want);
    EXPECT_NEAR(m.best, c.best, 1e-6f);
    EXPECT_NEAR(m.second, c.second, 1e-6f);
    // With no candidates both scores are -1 and the margin is 0; with one identity at 0.9 it is
    // 1.9, so a lone identity passes the margin test easily.
    EXPECT_NEAR(m.margin, std::max(c.best - c.second, 0.0f), 1e-6f);
    EXPECT_NEAR(m.adjusted, c.adjusted, 1e-6f);
  }
  // The candidate listed first is z, so the tie is settled by id and not by input order.
  EXPECT_EQ(match_track(centroid, 1.0f, {candidate("z", 0.9f), candidate("a", 0.9f)}).best_face_id,
            std::optional<std::string>("a"));
}

}  // namespace
}  // namespace zarvo::vector
