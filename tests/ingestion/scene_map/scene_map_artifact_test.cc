// The scene map artifact: placeholders and the coarse fallback, leaves and
// families, and the verifier verdicts of maps and rare-event candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/scene_map/scene_map_artifact.h"
#include "ingestion/scene_map/scene_map_routing.h"
#include "scene_map_test_support.h"

namespace zarvo::ingestion::scene_map {
namespace {

using testing::candidate;
using testing::diagnostics;
using testing::scene;

// The scenes lie back to back from 0, each starting where the one before ends, so scenes_of(5)
// covers 0 to 50. The title keeps even scenes_of(1) a real scene: an untitled one over the whole
// duration would be taken for a placeholder.
std::vector<records::Scene> scenes_of(int count, double length = 10) {
  std::vector<records::Scene> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(scene(i * length, (i + 1) * length));
    out.back().title = "scene " + std::to_string(i + 1);
  }
  return out;
}

// Only the confidences are set, so verdicts on these maps differ by them alone until a test
// changes the fallback flag or withholds the atlas. An empty list gives a map without segments.
records::SceneMapArtifact with_leaf_confidences(std::vector<double> confidences) {
  records::SceneMapArtifact map;
  for (double c : confidences) {
    records::SceneMapSegment leaf;
    leaf.confidence = c;
    map.segments.push_back(leaf);
  }
  return map;
}

TEST(SceneMapArtifactTest, PlaceholderBecomesTheCoarseFallback) {
  const auto d = diagnostics(0.8, 0.1);
  // Overshooting the 120 s duration by 0.1 s still counts as covering the whole video, so this
  // untitled scene is a placeholder.
  auto bare = scene(0, 120.1);
  auto map = build_scene_map_artifact("v", {bare}, {}, 120, d);
  EXPECT_TRUE(map.timeline_background.fallback);
  ASSERT_EQ(map.segments.size(), 1u);
  EXPECT_EQ(map.segments[0].end_time, 120) << "the synthetic scene ends at the duration";
  EXPECT_EQ(map.segments[0].id, "scene_map_leaf_1");
  EXPECT_EQ(map.route_diagnostics, d) << "diagnostics are copied as given";

  // A title alone makes the same scene real, and a real scene keeps its own end of 120.1 instead
  // of being cut to the duration.
  bare.title = "Opening";
  map = build_scene_map_artifact("v", {bare}, {}, 120, d);
  EXPECT_FALSE(map.timeline_background.fallback);
  EXPECT_EQ(map.segments[0].title, "Opening");
  EXPECT_EQ(map.segments[0].end_time, 120.1);

  auto tagged = scene(0, 120);
  tagged.tags = std::vector<std::string>{};
  EXPECT_TRUE(build_scene_map_artifact("v", {tagged}, {}, 120, d).timeline_background.fallback)
      << "empty tags do not make a scene real";
  // Stopping 0.3 s short is too far off to count as covering the video, so this scene stands even
  // without a title.
  EXPECT_FALSE(build_scene_map_artifact("v", {scene(0, 119.7)}, {}, 120, d).timeline_background.fallback);
}

TEST(SceneMapArtifactTest, FallbackEndsAfterTheCandidatesWithoutDuration) {
  // With duration 0 the end comes from the candidates, with a floor of one second: the latest ends
  // at 0.4, so the fallback ends at 1.
  const auto map = build_scene_map_artifact("v", {}, {candidate("a", 0.1, 0.4)}, 0, diagnostics(0.5, 0));
  ASSERT_EQ(map.segments.size(), 1u);
  EXPECT_EQ(map.segments[0].start_time, 0);
  EXPECT_EQ(map.segments[0].end_time, 1);
  EXPECT_EQ(map.timeline_background.total_duration, 1);

  // A negative duration is treated as unknown, like 0. The latest end wins, not the last candidate
  // in the list: 7.5 from the first, although the second ends at 2.
  const auto fallback = build_coarse_scene_fallback({candidate("a", 3, 7.5), candidate("b", 1, 2)}, -4);
  EXPECT_EQ(fallback.end_time, 7.5);
  EXPECT_EQ(fallback.start_frame, 0);
  EXPECT_FALSE(fallback.summary);
  EXPECT_EQ(build_coarse_scene_fallback({}, 33).end_time, 33);
}

TEST(SceneMapArtifactTest, FamiliesGroupLeavesInRuns) {
  // Each row pairs a scene count with the leaves per family. In these rows the run length is the
  // count divided by 3, rounded up, and the last family takes what is left: 7 scenes give runs of
  // 3, so 3, 3 and 1.
  const std::pair<int, std::vector<std::size_t>> cases[] = {
      {1, {1}}, {3, {1, 1, 1}}, {4, {2, 2}}, {5, {2, 2, 1}}, {6, {2, 2, 2}}, {7, {3, 3, 1}}, {8, {3, 3, 2}}};
  for (const auto& [count, sizes] : cases) {
    const auto map = build_scene_map_artifact("v", scenes_of(count), {}, count * 10.0, diagnostics(0.6, 0.2));
    std::vector<std::size_t> got;
    for (const auto& f : map.family_groups) got.push_back(f.child_segment_ids.size());
    EXPECT_EQ(got, sizes) << count << " scenes";
    // The root's children are the families, not the leaves: four scenes give two child ids.
    EXPECT_EQ(map.root_segment.child_ids.size(), sizes.size());
  }
  const auto map = build_scene_map_artifact("v", scenes_of(5), {}, 50, diagnostics(0.6, 0.2));
  // Five scenes make runs of two, so the second family holds the scenes at 20 to 30 and 30 to 40.
  // Ids count from 1 but vectors from 0, which is why scene_map_leaf_3 is segments[2] in the mean
  // below.
  const auto& second = map.family_groups[1];
  EXPECT_EQ(second.id, "scene_map_family_2");
  EXPECT_EQ(second.label, "family_2");
  EXPECT_EQ(second.start_time, 20);
  EXPECT_EQ(second.end_time, 40);
  EXPECT_EQ(second.child_segment_ids, (std::vector<std::string>{"scene_map_leaf_3", "scene_map_leaf_4"}));
  EXPECT_DOUBLE_EQ(second.confidence, (map.segments[2].confidence + map.segments[3].confidence) / 2);
}

TEST(SceneMapArtifactTest, LeavesRootAndTimeline) {
  auto scenes = scenes_of(3, 14);  // ends at 42
  scenes[1].vision_description = "a dog";
  scenes[1].summary = "summary";
  scenes[2].summary = "only summary";
  // The scenes meet at 14 and 28 and end at 42. Candidate "b" crosses the first boundary, and
  // "late" starts after the last scene is over.
  const std::vector<records::VisualMomentCandidate> candidates = {
      candidate("a", 1, 2), candidate("b", 13, 15), candidate("r", 30, 31, "rare_event"),
      candidate("late", 50, 51)};
  // Duration 0 makes the map take its length from the last scene, 42. The candidate ending at 51
  // does not stretch it.
  const auto map = build_scene_map_artifact("video-7", scenes, candidates, 0, diagnostics(0.8, 0.1));
  EXPECT_EQ(map.scene_map_version, 1);
  EXPECT_EQ(map.video_id, "video-7");
  EXPECT_EQ(map.root_segment.id, "scene_map_root");
  EXPECT_EQ(map.root_segment.kind, "root");
  EXPECT_EQ(map.root_segment.end_time, 42);
  EXPECT_EQ(map.root_segment.confidence, 1.0);
  EXPECT_DOUBLE_EQ(map.root_segment.complexity, 3.0 / 12.0);
  EXPECT_EQ(map.timeline_background.total_duration, 42);
  EXPECT_EQ(map.timeline_background.scene_count, 3);
  // Every candidate passed in is counted, including "late", which overlaps no scene.
  EXPECT_EQ(map.timeline_background.candidate_count, 4);
  EXPECT_EQ(map.timeline_background.rare_event_count, 1);
  EXPECT_FALSE(map.timeline_background.fallback);
  ASSERT_TRUE(map.created_at);

  // Overlap is enough to attach a candidate, so "b" at 13 to 15 belongs to both leaves that meet
  // at 14.
  EXPECT_EQ(map.segments[0].source_candidate_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(map.segments[1].source_candidate_ids, (std::vector<std::string>{"b"}));
  EXPECT_EQ(map.segments[1].summary, "a dog") << "the vision description comes first";
  EXPECT_EQ(map.segments[2].summary, "only summary");
  // Two attached candidates give 0.5; the single one of the next leaf gives the 0.25 in its
  // confidence below.
  EXPECT_DOUBLE_EQ(map.segments[0].complexity, 0.5);
  // Without a duration every G is 1.
  EXPECT_DOUBLE_EQ(map.segments[0].confidence, 0.65 * 0.8 + 0.1 * 0.9 + 0.15 * 0.5);
  // Only the complexity term differs from the leaf before: 0.52 + 0.09 + 0.0375 = 0.6475, against
  // 0.685 there.
  EXPECT_DOUBLE_EQ(map.segments[1].confidence, 0.65 * 0.8 + 0.1 * 0.9 + 0.15 * 0.25);

  // Both extremes of the route confidence must leave the leaves within 0.2 to 0.99, so no leaf
  // reports certainty or none at all.
  for (double confidence : {0.0, 1.0}) {
    // The loop binds to a member of the returned map, which keeps that temporary alive until the
    // loop ends.
    for (const auto& leaf :
         build_scene_map_artifact("v", scenes_of(3), candidates, 300, diagnostics(confidence, 1 - confidence)).segments) {
      EXPECT_GE(leaf.confidence, 0.2);
      EXPECT_LE(leaf.confidence, 0.99);
    }
  }
}

TEST(SceneMapArtifactTest, Verdicts) {
  // Three strong leaves of four pass (mean 0.625) and two do not (mean 0.55). The single-leaf rows
  // pin the limit between 0.57 and 0.58, and a map without leaves is unavailable rather than
  // provisional.
  const std::pair<std::vector<double>, std::string> cases[] = {
      {{0.7, 0.7, 0.7, 0.4}, "verified"},
      {{0.7, 0.7, 0.4, 0.4}, "provisional"},
      {{0.58}, "verified"},
      {{0.57}, "provisional"},
      {{}, "unavailable"},
  };
  // An empty atlas is enough here: its presence lets the confidences decide.
  const records::MomentAtlasArtifact atlas;
  for (const auto& [confidences, state] : cases) {
    EXPECT_EQ(verify_scene_map_artifact(with_leaf_confidences(confidences), atlas)
                  .route_diagnostics.verifier_state,
              state);
  }
  // A fallback map has no verdict without an atlas, however high its confidence; with one, its 0.9
  // is judged like any other.
  auto fallback = with_leaf_confidences({0.9});
  fallback.timeline_background.fallback = true;
  EXPECT_EQ(verify_scene_map_artifact(fallback, std::nullopt).route_diagnostics.verifier_state,
            "unavailable");
  EXPECT_EQ(verify_scene_map_artifact(fallback, atlas).route_diagnostics.verifier_state, "verified");
  // Putting the old state back before comparing whole maps catches a change to any other compared
  // field.
  auto unchanged = verify_scene_map_artifact(fallback, atlas);
  unchanged.route_diagnostics.verifier_state = fallback.route_diagnostics.verifier_state;
  EXPECT_EQ(unchanged, fallback) << "only the verifier state changes";
}

TEST(SceneMapArtifactTest, RareEventVerification) {
  // The scores are read from the metadata here. The "pending" verifier already in it must be
  // replaced, not kept beside the new one.
  auto passing = candidate("p", 1, 2, "rare_event");
  passing.metadata_json =
      R"({"scoreBreakdown":{"rareEventScore":0.9},"turbulenceScore":0.1,"lightingShiftPenalty":0,)"
      R"("localityDistanceSeconds":9999.0,"verifier":{"state":"pending"}})";
  // Even a full score of 1 does not pass when the locality distance is only 1 second.
  auto too_close = passing;
  too_close.id = "c";
  too_close.metadata_json =
      R"({"scoreBreakdown":{"rareEventScore":1},"localityDistanceSeconds":1.0})";
  // Metadata that does not parse is no failure: the candidate's own score fields are judged
  // instead, and the text is replaced by an object holding only the verdict.
  auto not_json = candidate("n", 1, 2, "rare_event");
  not_json.metadata_json = "not json";
  not_json.keeper_score = 0.7;
  not_json.residual_motion_score = 0.2;
  not_json.exposure_penalty = 0.1;
  // The unsorted keys and the double space would be lost if this text were parsed and written
  // again, so equality shows it was left alone.
  auto other = candidate("o", 1, 2, "keeper");
  other.metadata_json = R"({"b":1,  "a":"x"})";

  const auto verified = verify_rare_event_candidates({passing, too_close, not_json, other});
  ASSERT_EQ(verified.size(), 4u);
  // Rewritten metadata comes out with sorted keys, while number forms such as 9999.0 and 0
  // survive.
  EXPECT_EQ(verified[0].metadata_json,
            R"({"lightingShiftPenalty":0,"localityDistanceSeconds":9999.0,"scoreBreakdown":{"rareEventScore":0.9},)"
            R"("turbulenceScore":0.1,"verifier":{"reason":"heuristic_pass","state":"verified","verified":true}})");
  EXPECT_TRUE(verified[0].provisional) << "the provisional flag stays";
  EXPECT_THAT(verified[1].metadata_json,
              ::testing::HasSubstr(R"("verifier":{"reason":"needs_review","state":"provisional","verified":false})"));
  EXPECT_EQ(verified[2].metadata_json,
            R"({"verifier":{"reason":"heuristic_pass","state":"verified","verified":true}})");
  EXPECT_EQ(verified[3], other) << "other kinds come back byte for byte";

  // With the other fields unchanged, going from 0.7 to 0.67 is enough to lose the pass.
  not_json.keeper_score = 0.67;
  EXPECT_THAT(verify_rare_event_candidates({not_json})[0].metadata_json, ::testing::HasSubstr("needs_review"));
}

}  // namespace
}  // namespace zarvo::ingestion::scene_map
