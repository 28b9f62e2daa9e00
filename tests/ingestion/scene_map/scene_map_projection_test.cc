// Adaptive projection: the prescan's cuts as boundaries (a fade through black
// joined), partitions of the atlas time line, merging of short windows,
// texts borrowed from scenes and candidates, and the fallbacks.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "ingestion/scene_map/scene_map_projection.h"
#include "ingestion/scene_map/scene_map_routing.h"
#include "scene_map_test_support.h"

namespace zarvo::ingestion::scene_map {
namespace {

using testing::candidate;
using testing::diagnostics;
using testing::scene;

// Ten boundaries for proxies at 0..9 s of a 10 s video.
std::vector<double> ten_boundaries() {
  std::vector<double> t = {0};
  for (int i = 1; i < 10; ++i) t.push_back(i - 0.5);
  t.push_back(10);
  return t;
}

records::MomentAtlasFrameProxy proxy_at(double t, std::uint8_t grey, double edge, double motion) {
  records::MomentAtlasFrameProxy p;
  p.timestamp = t;
  p.grid_rgb.assign(432, grey);
  p.luma_histogram.assign(16, 0);
  p.luma_histogram[grey / 16] = 255;
  p.edge_density = edge;
  p.residual_motion = motion;
  return p;
}

// Five dark proxies then five bright, busy ones, one a second.
records::MomentAtlasArtifact two_shot_atlas() {
  records::MomentAtlasArtifact atlas;
  atlas.sample_cadence_seconds = 0.4;
  for (int i = 0; i < 10; ++i) {
    atlas.frame_proxies.push_back(i < 5 ? proxy_at(i, 0, 0, 0) : proxy_at(i, 255, 1, 1));
  }
  return atlas;
}

std::vector<SceneWindow> windows_of(const ScenePartitionNode& node) {
  std::vector<SceneWindow> out;
  collect_leaf_windows(node, out);
  return out;
}

TEST(SceneMapProjectionTest, PartitionSplitsAtTheConvincingGap) {
  const auto t = ten_boundaries();
  std::vector<double> g(9, 0.1);
  g[4] = 0.9;
  const auto root = partition_scene_map(0, 9, t, g, 2.5, 4, 0);
  EXPECT_EQ(windows_of(root), (std::vector<SceneWindow>{{0, 4}, {5, 9}}));
  EXPECT_DOUBLE_EQ(root.score, 0.9);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_DOUBLE_EQ(root.children[0].score, 0.1) << "the refused split's novelty";
  EXPECT_TRUE(root.children[0].children.empty());

  std::vector<double> even(9, 0.8);
  const auto split = partition_scene_map(0, 9, t, even, 2.5, 1, 0);
  EXPECT_EQ(windows_of(split), (std::vector<SceneWindow>{{0, 1}, {2, 9}}))
      << "the earliest of equal gaps with both sides long enough";

  EXPECT_EQ(windows_of(partition_scene_map(0, 9, t, g, 2.5, 0, 0)), (std::vector<SceneWindow>{{0, 9}}));
  EXPECT_EQ(partition_scene_map(0, 9, t, g, 10, 4, 0).score, 0) << "too short to split";
  EXPECT_EQ(windows_of(partition_scene_map(3, 3, t, g, 2.5, 4, 0)), (std::vector<SceneWindow>{{3, 3}}));
}

TEST(SceneMapProjectionTest, ShortWindowsMergeAcrossWeakGaps) {
  const std::vector<double> t = {0, 3, 4.5, 6, 9};
  const std::vector<SceneWindow> leaves = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  for (const auto& [gap, expected] :
       {std::pair{0.6, std::vector<SceneWindow>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        std::pair{0.5, std::vector<SceneWindow>{{0, 0}, {1, 2}, {3, 3}}}}) {
    auto windows = leaves;
    merge_short_scene_windows(windows, t, {0.9, gap, 0.9}, 2.5);
    EXPECT_EQ(windows, expected) << gap;
  }
  std::vector<SceneWindow> last_short = {{0, 2}, {3, 3}};
  merge_short_scene_windows(last_short, {0, 1, 2, 6, 6.5}, {0, 0, 0}, 2.5);
  EXPECT_EQ(last_short, (std::vector<SceneWindow>{{0, 2}, {3, 3}})) << "the last never merges forward";
}

TEST(SceneMapProjectionTest, DeltasAndBandNovelty) {
  const auto dark = proxy_at(0, 0, 0, 0);
  const auto bright = proxy_at(1, 255, 1, 1);
  EXPECT_DOUBLE_EQ(proxy_delta(dark, dark), 0);
  EXPECT_DOUBLE_EQ(proxy_delta(dark, bright), 0.48 + 0.2 * 2.0 / 16.0 + 0.12 + 0.1);
  auto empty = dark;
  empty.grid_rgb.clear();
  EXPECT_DOUBLE_EQ(proxy_delta(empty, bright), 0.2 * 2.0 / 16.0 + 0.12 + 0.1);
  EXPECT_EQ(local_band_novelty(0, {dark}), 1.0) << "no neighbour";
  EXPECT_DOUBLE_EQ(local_band_novelty(0, {dark, bright, dark}), proxy_delta(dark, bright) / 2);
}

// The shot the prescan's cut at `t` opens.
records::VisualMomentCandidate shot_at(double t, std::int64_t packet) {
  auto c = candidate("shot-" + std::to_string(packet), t, t + 0.85, "shot");
  c.source_cut_frame_index = packet;
  return c;
}

TEST(SceneMapProjectionTest, TwoShotAtlasProjectsTwoScenesAtThePrescansCut) {
  auto pipeline = scene(0, 10);
  pipeline.title = "Pipeline";
  pipeline.summary = "A street";
  pipeline.thumbnail_path = "/thumbs/1.jpg";
  const auto projection = build_adaptive_scene_map_projection(
      "video-1", two_shot_atlas(), {pipeline}, 10, {shot_at(4.6, 115)}, diagnostics(0.7, 0.1), {4.6});
  ASSERT_EQ(projection.scenes.size(), 2u);
  EXPECT_DOUBLE_EQ(projection.scenes[0].start_time, 0);
  EXPECT_DOUBLE_EQ(projection.scenes[0].end_time, 4.6);
  EXPECT_DOUBLE_EQ(projection.scenes[1].start_time, 4.6);
  EXPECT_DOUBLE_EQ(projection.scenes[1].end_time, 10);
  for (const auto& s : projection.scenes) {
    EXPECT_EQ(s.title, "Pipeline");
    EXPECT_EQ(s.summary, "A street");
    EXPECT_EQ(s.vision_description, "A street") << "falls back to the chosen summary";
    EXPECT_EQ(s.thumbnail_path, "/thumbs/1.jpg");
  }
  EXPECT_EQ(projection.artifact.segments.size(), 2u);
  EXPECT_FALSE(projection.artifact.timeline_background.fallback);
  EXPECT_NE(projection.artifact.route_diagnostics.verifier_state, "pending") << "the map is verified";
}

TEST(SceneMapProjectionTest, FallbacksWithoutAUsableAtlas) {
  const std::vector<records::Scene> pipeline = {scene(0, 5), scene(5, 12)};
  const auto rare_route = diagnostics(0.9, 0.1, records::SceneMapRouteKind::kRareEventFinder);
  auto rare = build_adaptive_scene_map_projection("v", two_shot_atlas(), {scene(0, 12)}, 12, {}, rare_route, {});
  ASSERT_EQ(rare.scenes.size(), 1u);
  EXPECT_EQ(rare.scenes[0].end_time, 12);
  EXPECT_TRUE(rare.artifact.timeline_background.fallback);
  EXPECT_EQ(rare.artifact.route_diagnostics.verifier_state, "verified")
      << "a fallback map with an atlas is judged by its confidence";
  // The rare-event route keeps the prescan's cuts all the same.
  auto rare_cut =
      build_adaptive_scene_map_projection("v", two_shot_atlas(), pipeline, 12, {shot_at(5, 125)}, rare_route, {5});
  ASSERT_EQ(rare_cut.scenes.size(), 2u);
  EXPECT_EQ(rare_cut.scenes[1].start_time, 5);
  EXPECT_EQ(rare_cut.scenes[1].end_time, 12);

  // Without a prescan the detector's cuts stand, and boundaries handed on
  // without an atlas are not the prescan's.
  EXPECT_EQ(
      build_adaptive_scene_map_projection("v", std::nullopt, pipeline, 12, {}, diagnostics(0.7, 0.1), {8}).scenes,
      pipeline);
  const auto nothing = build_adaptive_scene_map_projection("v", std::nullopt, {}, 0, {candidate("a", 1, 3.5)},
                                                           diagnostics(0.7, 0.1), {});
  ASSERT_EQ(nothing.scenes.size(), 1u);
  EXPECT_EQ(nothing.scenes[0].end_time, 3.5);
  EXPECT_EQ(nothing.artifact.route_diagnostics.verifier_state, "unavailable");
}

TEST(SceneMapProjectionTest, SceneTextsComeFromTheBestOverlap) {
  const std::vector<double> t = {0, 2, 4, 6, 8, 10};
  auto first = scene(0, 3);
  first.title = "first";
  auto second = scene(5, 8);
  second.title = "second";
  auto later = scene(9, 10);
  later.title = "later";
  // Window 1..2 spans 2..6 s: one second of each.
  EXPECT_EQ(build_scene_from_window({1, 2}, t, {first, second}, {}).title, "second");
  // Window 4..4 spans 8..10: overlaps second (0 s) and later (1 s).
  EXPECT_EQ(build_scene_from_window({4, 4}, t, {second, later}, {}).title, "later");
  // 3.5..4.5 overlaps none: midpoints 1.5 and 6.5 are equally far from 4.
  auto left = scene(0, 3);
  left.title = "left";
  auto right = scene(5, 8);
  right.title = "right";
  const std::vector<double> mid = {3.5, 4.5};
  EXPECT_EQ(build_scene_from_window({0, 0}, mid, {left, right}, {}).title, "left");
  EXPECT_EQ(build_scene_from_window({0, 0}, mid, {right}, {}).title, "right") << "a single scene";

  auto weak = candidate("weak", 2.5, 3.5);
  weak.keeper_score = 0.4;
  weak.metadata_json = R"({"summary":"weak"})";
  auto strong = candidate("strong", 3, 3.2);
  strong.novelty_score = 0.9;
  strong.metadata_json = R"({"reason":"selected x 2"})";
  const auto s = build_scene_from_window({1, 1}, t, {}, {weak, strong, candidate("outside", 7, 8)});
  EXPECT_EQ(s.start_time, 2);
  EXPECT_EQ(s.end_time, 4);
  // The strongest candidate's only text is its frame-selection reason, which
  // says how frames were sampled: no summary, no description.
  EXPECT_FALSE(s.summary);
  EXPECT_FALSE(s.vision_description);
  strong.metadata_json = R"({"summary":"a red car","reason":"selected x 2"})";
  const auto described = build_scene_from_window({1, 1}, t, {}, {weak, strong});
  EXPECT_EQ(described.summary, "a red car");
  EXPECT_EQ(described.vision_description, "a red car");
  EXPECT_FALSE(s.title);
  EXPECT_FALSE(s.tags);
  EXPECT_EQ(s.start_frame, 0);

  const auto outside = build_scene_from_window({7, 9}, t, {}, {});
  EXPECT_EQ(outside.start_time, 0) << "an index outside the boundaries starts at 0";
  EXPECT_EQ(outside.end_time, 1);
}

// A candidate names only a scene it lies in: the shot of the cut that ends
// a scene starts the next one, and a row across a boundary shows both.
TEST(SceneMapProjectionTest, ACandidateDescribesOnlyASceneItLiesIn) {
  auto described = [](double start, double end) {
    auto c = candidate("c", start, end);
    c.novelty_score = 0.9;
    c.metadata_json = R"({"summary":"a red car"})";
    return c;
  };
  const struct {
    double start, end;
    bool names_the_first_scene;
  } cases[] = {
      {3.0, 3.85, false},  // the shot of the cut at 3.0 s
      {2.5, 3.5, false},   // across the boundary
      {2.0, 3.0, true},    // ends where the scene does
      {0.0, 0.85, true},
      {3.0, 3.0, false},  // a point at the scene's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("candidate {}-{}", c.start, c.end));
    const auto first = build_scene_from_span(0, 3, {}, {described(c.start, c.end)});
    EXPECT_EQ(first.summary.has_value(), c.names_the_first_scene);
    EXPECT_EQ(first.vision_description.has_value(), c.names_the_first_scene);
  }
  // A shot with no sample of its own says only what it is.
  auto lone = candidate("lone", 0.5, 1.35);
  lone.novelty_score = 0.9;
  lone.metadata_json = R"({"kind":"shot","reason":"cut"})";
  EXPECT_FALSE(build_scene_from_span(0, 3, {}, {lone}).summary);
}

// Proxies every 2 s over 0..20 s, all alike: the atlas alone sees no cut.
records::MomentAtlasArtifact flat_atlas() {
  records::MomentAtlasArtifact atlas;
  atlas.sample_cadence_seconds = 2;
  for (int i = 0; i <= 10; ++i) atlas.frame_proxies.push_back(proxy_at(2.0 * i, 128, 0.2, 0));
  return atlas;
}

std::vector<double> starts_of(const std::vector<records::Scene>& scenes) {
  std::vector<double> out;
  for (const auto& s : scenes) out.push_back(s.start_time);
  return out;
}

// Proxies every half second over 0..20 s, black from 8 to 9.5 s: a fade
// through black between two shots.
records::MomentAtlasArtifact fade_atlas() {
  records::MomentAtlasArtifact atlas;
  atlas.sample_cadence_seconds = 2;
  for (int i = 0; i <= 40; ++i) {
    const double t = 0.5 * i;
    atlas.frame_proxies.push_back(proxy_at(t, t >= 8 && t < 9.5 ? 3 : 128, 0.2, 0));
  }
  return atlas;
}

TEST(SceneMapProjectionTest, ThePrescansCutsAreTheBoundaries) {
  struct Case {
    const char* name;
    std::optional<records::MomentAtlasArtifact> atlas;
    std::vector<records::Scene> detected;
    std::vector<double> cuts;  // the prescan's
    double duration;
    std::vector<double> starts;
    std::vector<records::VisualMomentCandidate> candidates = {};
  };
  const std::vector<Case> cases = {
      {"the detector fired (a pan, a flash) where the prescan cut nothing: no boundary",
       flat_atlas(), {scene(0, 4), scene(4, 7.333), scene(7.333, 20)}, {}, 20, {0}},
      {"the prescan's cuts, at its own times, in any order", flat_atlas(), {scene(0, 4.333), scene(4.333, 20)},
       {12.04, 4.2, 12.04}, 20, {0, 4.2, 12.04}},
      {"the atlas's own novelty is no cut", two_shot_atlas(), {scene(0, 10)}, {}, 10, {0}},
      {"candidates are no cut, not even a shot's", flat_atlas(), {scene(0, 20)}, {}, 20, {0},
       {shot_at(6, 150), candidate("m", 8, 12)}},
      {"cuts closer than the merge window to the start, the end or each other are not kept; shots of 0.5 s are",
       flat_atlas(), {}, {0.2, 5, 5.1, 5.6, 19.9, std::nan("")}, 20, {0, 5, 5.6}},
      {"a fade through black is one boundary, where the new picture appears", fade_atlas(), {}, {8, 9.5, 15}, 20,
       {0, 9.5, 15}},
      {"without a prescan the detector's cuts stand", std::nullopt, {scene(0, 4), scene(4, 20)}, {}, 20, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> boundaries =
        c.atlas ? prescan_scene_boundaries(c.cuts, c.atlas->frame_proxies, c.duration) : std::vector<double>{};
    const auto projection = build_adaptive_scene_map_projection("v", c.atlas, c.detected, c.duration,
                                                                c.candidates, diagnostics(0.7, 0.1), boundaries);
    EXPECT_EQ(starts_of(projection.scenes), c.starts);
    ASSERT_FALSE(projection.scenes.empty());
    EXPECT_EQ(projection.scenes.back().end_time, c.duration);
    for (std::size_t i = 1; i < projection.scenes.size(); ++i) {
      EXPECT_EQ(projection.scenes[i].start_time, projection.scenes[i - 1].end_time);
    }
  }
}

TEST(SceneMapProjectionTest, OnlyBlackOrWhiteBetweenTwoCutsJoinsThem) {
  const auto atlas = fade_atlas();
  EXPECT_EQ(join_fades_through_black_or_white({8, 9.5}, atlas.frame_proxies), (std::vector<double>{9.5}));
  EXPECT_EQ(join_fades_through_black_or_white({7.5, 9.5}, atlas.frame_proxies), (std::vector<double>{7.5, 9.5}))
      << "a lit proxy at 7.5 s lies between";
  EXPECT_EQ(join_fades_through_black_or_white({8.1, 8.2}, atlas.frame_proxies), (std::vector<double>{8.1, 8.2}))
      << "no proxy between: nothing shows black";
  EXPECT_EQ(join_fades_through_black_or_white({2, 4}, flat_atlas().frame_proxies), (std::vector<double>{2, 4}));
  // A dim shot between two cuts (a night view, every cell at 12 of 255) is
  // a shot, as the cut judge sees it, not the black of a fade.
  records::MomentAtlasArtifact dim;
  for (int i = 0; i <= 40; ++i) {
    const double t = 0.5 * i;
    dim.frame_proxies.push_back(proxy_at(t, t >= 8 && t < 9.5 ? 12 : 128, 0.2, 0));
  }
  EXPECT_EQ(join_fades_through_black_or_white({8, 9.5}, dim.frame_proxies), (std::vector<double>{8, 9.5}));
  // Held between the cuts: a dip to white joins them; a picture gone almost
  // white (an overexposed view, every cell at 240) is a shot, as is black
  // then white (two changes).
  struct Held {
    const char* name;
    int before_nine;
    int from_nine;
    std::vector<double> joined;
  };
  const Held held[] = {{"white", 253, 253, {9.5}}, {"overexposed", 240, 240, {8, 9.5}},
                       {"black then white", 3, 253, {8, 9.5}}};
  for (const Held& h : held) {
    records::MomentAtlasArtifact atlas;
    for (int i = 0; i <= 40; ++i) {
      const double t = 0.5 * i;
      const int value = t >= 8 && t < 9.5 ? (t < 9 ? h.before_nine : h.from_nine) : 128;
      atlas.frame_proxies.push_back(proxy_at(t, static_cast<std::uint8_t>(value), 0.2, 0));
    }
    EXPECT_EQ(join_fades_through_black_or_white({8, 9.5}, atlas.frame_proxies), h.joined) << h.name;
  }
  // A minute of black between two shots is a stretch of its own.
  records::MomentAtlasArtifact long_black;
  for (int i = 0; i <= 200; ++i) {
    const double t = 1.0 * i;
    long_black.frame_proxies.push_back(proxy_at(t, t >= 60 && t < 120 ? 3 : 128, 0.2, 0));
  }
  EXPECT_EQ(join_fades_through_black_or_white({60, 120}, long_black.frame_proxies), (std::vector<double>{60, 120}));
}

TEST(SceneMapProjectionTest, AShotStandsOnlyAtAStoredBoundary) {
  // A cut 0.08 s in (two black frames before the picture), a fade through
  // black at 8 and 9.5 s, a cut at 15 s and one 0.2 s before the end
  // (shorter than any shot).
  std::vector<records::VisualMomentCandidate> rows = {shot_at(0.08, 2),  shot_at(8, 200),
                                                      candidate("m", 8, 9.5), shot_at(9.5, 237),
                                                      shot_at(15, 375), shot_at(19.8, 495)};
  const auto atlas = fade_atlas();
  const std::vector<double> boundaries = prescan_scene_boundaries({0.08, 8, 9.5, 15, 19.8}, atlas.frame_proxies, 20);
  keep_shots_at_boundaries(rows, boundaries);
  std::vector<double> shots;
  for (const auto& c : rows) {
    if (c.candidate_kind == "shot") shots.push_back(c.start_time);
  }
  EXPECT_EQ(shots, (std::vector<double>{9.5, 15}));
  EXPECT_EQ(rows.size(), 3u) << "other rows stay";
  const auto projection =
      build_adaptive_scene_map_projection("v", atlas, {}, 20, rows, diagnostics(0.7, 0.1), boundaries);
  EXPECT_EQ(starts_of(projection.scenes), (std::vector<double>{0, 9.5, 15}));
}

TEST(SceneMapProjectionTest, ScenesEndAtTheVideosEnd) {
  // The detector's last scene runs a second past its start; a 0.52 s clip
  // still ends at 0.52 s, on every route.
  for (const auto& route : {diagnostics(0.7, 0.1), diagnostics(0.9, 0, records::SceneMapRouteKind::kRareEventFinder)}) {
    const auto projection =
        build_adaptive_scene_map_projection("v", std::nullopt, {scene(0.0, 1.0)}, 0.52, {}, route, {});
    ASSERT_EQ(projection.scenes.size(), 1u);
    EXPECT_EQ(projection.scenes[0].start_time, 0);
    EXPECT_EQ(projection.scenes[0].end_time, 0.52);
  }
  std::vector<records::Scene> late = {scene(0.167, 4), scene(4, 9.5), scene(9.5, 10.5), scene(12, 13)};
  fit_scenes_to_duration(late, 10);
  EXPECT_EQ(starts_of(late), (std::vector<double>{0, 4, 9.5})) << "from 0; a scene past the end goes";
  EXPECT_EQ(late.back().end_time, 10);
  std::vector<records::Scene> unknown = {scene(0.2, 3)};
  fit_scenes_to_duration(unknown, 0);
  EXPECT_EQ(unknown[0].start_time, 0);
  EXPECT_EQ(unknown[0].end_time, 3) << "an unknown duration caps nothing";
}

TEST(SceneMapProjectionTest, FrameSelectionReasonTexts) {
  for (const char* text : {"selected", "first-frame + forced-cadence x 6 + dedupe x 2", "selected x 3 + black-frame",
                           " decode-recovery "}) {
    EXPECT_TRUE(is_frame_selection_reason_text(text)) << text;
  }
  for (const char* text : {"", "a red car", "selected x many", "selected + a red car", "selected x 2 people"}) {
    EXPECT_FALSE(is_frame_selection_reason_text(text)) << text;
  }
}

}  // namespace
}  // namespace zarvo::ingestion::scene_map
