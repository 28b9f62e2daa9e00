// Scene map routing: the measures, the mode scores and confidence of the
// worked example, the camera's takes, rare-event screening and the metadata
// helpers.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/scene_map/scene_map_routing.h"
#include "scene_map_test_support.h"

namespace zarvo::ingestion::scene_map {
namespace {

using records::SceneMapRouteKind;
using records::VideoMode;
using testing::candidate;
using testing::clean_event;

// Checks how numbers measured from a video become a route and, on the rare-event route, a screened
// list of candidates. The builders make metrics and prescan samples by hand; the tests pass them
// to the metric and camera-take measures, or straight to route_visual_analysis, and read back its
// diagnostics and candidates. Routing has two steps that the tests keep apart: the metrics pick a
// video mode, then that mode and the adaptive flag decide whether candidates are screened. Several
// tests start from static_take, whose numbers give a static long take, and change one thing.
SceneMapRoutingMetrics static_take() {
  SceneMapRoutingMetrics m;
  m.duration_seconds = 600;
  m.motion_distribution = 0.1;
  m.cut_density = 0.05;
  m.global_variance = 0.1;
  m.camera_stability = 0.9;
  m.candidate_density = 0.2;
  return m;
}

// The arguments are floats, so 0.2f is not exactly 0.2; checks on measures built from these
// samples allow 1e-6 where those on plain counts allow 1e-12.
PrescanScoredSample sample(float score, float motion = 0, float surprise = 0) {
  PrescanScoredSample s;
  s.score = score;
  s.motion_strength = motion;
  s.packet_surprise = surprise;
  return s;
}

TEST(SceneMapRoutingTest, WorkedExampleTakesTheRareEventRoute) {
  // No candidates go in, yet the rare-event route comes out: the route rests on the metrics and
  // the flag, not on there being an event to find.
  const auto decision = route_visual_analysis("v", static_take(), {}, true);
  const auto& d = decision.diagnostics;
  EXPECT_EQ(d.video_mode, VideoMode::kStaticLongTake);
  EXPECT_EQ(d.route_kind, SceneMapRouteKind::kRareEventFinder);
  // static_long_take 0.9225 ahead of repetitive 0.79.
  EXPECT_NEAR(d.route_confidence, 0.65725, 1e-12);
  EXPECT_EQ(d.verifier_state, "pending");
  EXPECT_DOUBLE_EQ(d.motion_distribution, 0.1);
  EXPECT_DOUBLE_EQ(d.camera_stability, 0.9);

  // With the flag off the mode is still worked out and reported, but the route falls back to the
  // scene map and even a clean event is not passed on.
  const auto off = route_visual_analysis("v", static_take(), {clean_event("a", 10, 12)}, false);
  EXPECT_EQ(off.diagnostics.route_kind, SceneMapRouteKind::kSceneMap);
  EXPECT_EQ(off.diagnostics.video_mode, VideoMode::kStaticLongTake);
  EXPECT_TRUE(off.candidates.empty());
}

TEST(SceneMapRoutingTest, OnlyAStaticLongTakeIsEverRoutedToRareEvents) {
  SceneMapRoutingMetrics edited;
  edited.cut_density = 1;
  edited.global_variance = 1;
  edited.camera_stability = 0;
  // The flag is on and the event would pass screening, so the video mode alone keeps this video
  // off the rare-event route.
  const auto decision = route_visual_analysis("v", edited, {clean_event("a", 1, 2)}, true);
  EXPECT_EQ(decision.diagnostics.video_mode, VideoMode::kEdited);
  EXPECT_EQ(decision.diagnostics.route_kind, SceneMapRouteKind::kSceneMap);
  EXPECT_TRUE(decision.candidates.empty());
}

TEST(SceneMapRoutingTest, MetricsFromSamples) {
  // The arguments after the samples are the cut count, the candidate count and the duration in
  // seconds. Without samples, stability is 0 rather than a perfect 1.
  const auto none = build_scene_map_routing_metrics({}, 3, 2, 0);
  EXPECT_EQ(none.motion_distribution, 0);
  EXPECT_EQ(none.camera_stability, 0);
  EXPECT_EQ(none.global_variance, 0);
  EXPECT_EQ(none.cut_density, 0) << "no duration, no density";
  EXPECT_EQ(none.candidate_density, 0);
  // A NaN duration must be caught before the division, or the density itself would become NaN.
  EXPECT_EQ(build_scene_map_routing_metrics({}, 3, 2, std::nan("")).cut_density, 0);

  // A lone sample has no spread to measure, so its own score stands in: 0.7, not 0.
  EXPECT_NEAR(build_scene_map_routing_metrics({sample(0.7f)}, 0, 0, 10).global_variance, 0.7, 1e-6);

  const auto m =
      build_scene_map_routing_metrics({sample(0.2f, 0.4f, 1.0f), sample(0.6f, 0.0f, 0.0f)}, 12, 3, 120);
  EXPECT_NEAR(m.motion_distribution, 0.2, 1e-6);
  // Stability per sample is 0.7 * (1 - motion) + 0.3 * surprise. The first gives 0.7 * 0.6 + 0.3 =
  // 0.72, the second 0.7, and the mean is 0.71.
  EXPECT_NEAR(m.camera_stability, (0.7 * 0.6 + 0.3 + 0.7) / 2, 1e-6);
  // The scores 0.2 and 0.6 each lie 0.2 from their mean of 0.4.
  EXPECT_NEAR(m.global_variance, 0.2, 1e-6);
  // 120 s holds four half minutes, so 12 cuts make 3 per half minute, and 3 / 6 gives 0.5.
  EXPECT_NEAR(m.cut_density, 12.0 / 4.0 / 6.0, 1e-12);
  // Three candidates in two minutes are 1.5 per minute, scaled by 0.125 to 0.1875.
  EXPECT_NEAR(m.candidate_density, 3.0 / 2.0 * 0.125, 1e-12);
  // The density is capped at 1, however many cuts fall into a short video.
  EXPECT_EQ(build_scene_map_routing_metrics({}, 1000, 1000, 10).cut_density, 1);
}

TEST(SceneMapRoutingTest, AdaptiveSwitch) {
  // An absent or blank setting means on. Names are compared after trimming and without regard to
  // case, and another detector's name turns the adaptive route off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},           {"", true},        {"   ", true},
      {"adaptive", true},             {" MOMENT_PRESCAN_V1 ", true},
      {"Adaptive", true},             {"ffmpeg", false}, {"transnet", false},
  };
  for (const auto& [text, enabled] : cases) {
    EXPECT_EQ(adaptive_scene_map_enabled(text), enabled) << text.value_or("<absent>");
  }
}

TEST(SceneMapRoutingTest, RareEventScreeningKeepsDistantCleanEvents) {
  // Each of the next three candidates fails for its own reason, and all lie far from the others in
  // time, so spacing cannot be what drops them.
  auto turbulent = clean_event("turbulent", 40, 41);
  // Turbulence is residual motion times what stability leaves of 1: 0.8 * (1 - 0.5) = 0.4, against
  // 0.01 for an unchanged clean event.
  turbulent.stability_score = 0.5;
  turbulent.residual_motion_score = 0.8;  // turbulence 0.4
  auto dark = clean_event("dark", 60, 61);
  dark.exposure_penalty = 0.9;
  // A plain candidate sets none of the scores that clean_event fills in, so it has nothing to pass
  // screening with.
  auto weak = candidate("weak", 80, 81);
  const std::vector<records::VisualMomentCandidate> candidates = {
      clean_event("a", 10, 12),          // centre 11
      clean_event("near", 12.5, 13.5),   // centre 13: 2 s from a
      clean_event("far", 13.5, 14.5),    // centre 14: 3 s from a
      candidate("old", 30, 31, "rare_event"),
      turbulent, dark, weak};
  // The best-ranked event is taken first and pushes out close neighbours. With "near" (centre 13)
  // on top, both "a" at 2 s and "far" at 1 s go; with "a" on top, "far" at 3 s is distant enough
  // to stay.
  auto stronger = candidates;
  stronger[1].novelty_score = 1.0;  // "near" now outranks "a"
  for (const auto& [list, kept] :
       {std::pair{candidates, std::vector<std::string>{"rare:a", "rare:far"}},
        std::pair{stronger, std::vector<std::string>{"rare:near"}}}) {
    const auto decision = route_visual_analysis("video-9", static_take(), list, true);
    std::vector<std::string> ids;
    for (const auto& c : decision.candidates) ids.push_back(c.id);
    EXPECT_EQ(ids, kept);
  }

  const auto decision = route_visual_analysis("video-9", static_take(), candidates, true);
  const auto& rare = decision.candidates.front();
  EXPECT_EQ(rare.video_id, "video-9");
  EXPECT_EQ(rare.candidate_kind, "rare_event");
  // The event is widened by 0.4 s on both sides: 10..12 becomes 9.6..12.4.
  EXPECT_DOUBLE_EQ(rare.start_time, 9.6);
  EXPECT_DOUBLE_EQ(rare.end_time, 12.4);
  EXPECT_TRUE(rare.provisional);
  EXPECT_DOUBLE_EQ(rare.stability_score, 0.9);
  // blob 0.782, rare 0.74 * 0.782 + 0.16 * 0.9 + 0.1 * 0.95.
  EXPECT_NEAR(rare.keeper_score, 0.81768, 1e-12);
  EXPECT_NEAR(rare.boundary_score, 0.8, 1e-12);
  EXPECT_NEAR(rare.novelty_score, 0.9, 1e-12);
  // The whole text is compared, so key order and number format count too. The turbulence is 0.1 *
  // (1 - 0.9) in doubles, which prints just short of 0.01. As the first event kept, it has no
  // neighbour to measure from, and 9999.0 marks that.
  EXPECT_EQ(
      rare.metadata_json,
      R"({"boundingBox":null,"kind":"rare_event","lightingShiftPenalty":0.0,)"
      R"("localityDistanceSeconds":9999.0,"route":{"routeConfidence":0.65725,"routeKind":"rare_event_finder",)"
      R"("videoMode":"static_long_take"},"scoreBreakdown":{"blobScore":0.782,"cameraStability":0.9,)"
      R"("cutDensity":0.05,"rareEventScore":0.81768},"sourceCandidateId":"a",)"
      R"("turbulenceScore":0.009999999999999998,"verifier":{"reason":"adaptive_scene_map_v1","state":"pending","verified":false}})");
  // The last event is "far"; its distance is taken between centres, 14 - 11 = 3 s.
  EXPECT_THAT(decision.candidates.back().metadata_json,
              ::testing::HasSubstr(R"("localityDistanceSeconds":3.0)"));
}

TEST(SceneMapRoutingTest, RareEventsKeepTheSourceMetadataAndText) {
  auto source = clean_event("a", 0.2, 1);
  // The source brings its own kind, a blank summary, a sampling label and a key that routing does
  // not know, to show which survive the merge.
  source.metadata_json = R"({"kind":"keeper","summary":"   ","reason":"selected x 2","extra":[1,2.5]})";
  const auto decision = route_visual_analysis("v", static_take(), {source}, true);
  ASSERT_EQ(decision.candidates.size(), 1u);
  const auto& rare = decision.candidates.front();
  // Widening 0.2 by 0.4 s would give -0.2, so the start is held at 0, while the end still moves to
  // 1.4.
  EXPECT_DOUBLE_EQ(rare.start_time, 0);
  EXPECT_DOUBLE_EQ(rare.end_time, 1.4);
  const auto meta = *parse_candidate_metadata_object(rare.metadata_json);
  // The source's only text is a frame-selection label, which describes
  // nothing; no placeholder stands in for a description either.
  EXPECT_EQ(meta["summary"], "   ") << "the source's own, untouched";
  EXPECT_FALSE(meta.contains("description"));
  // The event's own keys win over the source's: "keeper" is replaced, while keys that the event
  // does not write are carried over.
  EXPECT_EQ(meta["kind"], "rare_event");
  EXPECT_EQ(meta["reason"], "selected x 2");
  EXPECT_THAT(rare.metadata_json, ::testing::HasSubstr(R"("extra":[1,2.5])"));
}

// The flag describes the gap that ends at this sample, so a video's first sample has none.
// std::nullopt means not measured, which is different from measured and still.
PrescanScoredSample at(double t, std::optional<bool> moved) {
  PrescanScoredSample s;
  s.timestamp_seconds = t;
  s.camera_moved = moved;
  return s;
}

TEST(SceneMapRoutingTest, CameraTakesFromTheSamples) {
  // Still 0..6 s, moving 6..10 s, a cut at 12 s (unmeasured across it),
  // still again 14..20 s of a 20 s video.
  const std::vector<PrescanScoredSample> samples = {
      at(0, std::nullopt), at(2, false), at(4, false), at(6, false), at(8, true), at(10, true),
      at(12, std::nullopt), at(14, false), at(16, false), at(18, false), at(20, false)};
  const CameraTakes takes = measure_camera_takes(samples, {12}, 20);
  EXPECT_TRUE(takes.measured);
  // Nine samples carry a measurement and two of them moved; the unmeasured samples at 0 s and 12 s
  // are left out of the divisor.
  EXPECT_DOUBLE_EQ(takes.moving_share, 2.0 / 9.0);
  // The cut at 12 s splits the video into takes of 12 s and 8 s.
  EXPECT_DOUBLE_EQ(takes.longest_take_share, 12.0 / 20.0);
  // The second stretch starts at the cut, 12 s, and not at 14 s where stillness is first measured;
  // the first likewise reaches back to 0 s.
  EXPECT_EQ(takes.fixed, (std::vector<FixedCameraStretch>{{0, 6}, {12, 20}}));

  // Two seconds of stillness inside a moving shot are a slow move's start,
  // not a view held.
  const CameraTakes paused =
      measure_camera_takes({at(0, std::nullopt), at(2, true), at(4, false), at(6, true), at(8, true)}, {}, 8);
  EXPECT_TRUE(paused.fixed.empty());

  // One sample leaves no pair to compare. The shares then take neutral values, no motion and one
  // whole take, so callers must read measured before trusting them.
  const CameraTakes none = measure_camera_takes({at(0, std::nullopt)}, {}, 5);
  EXPECT_FALSE(none.measured);
  EXPECT_EQ(none.moving_share, 0);
  EXPECT_EQ(none.longest_take_share, 1);
}

// The false in camera_moved is there to mislead: code that ignored shows_nothing would count these
// samples as proof of a still camera.
PrescanScoredSample dark(double t) {
  PrescanScoredSample s = at(t, false);  // a flat picture aligns best unshifted
  s.shows_nothing = true;
  return s;
}

TEST(SceneMapRoutingTest, TheDarkNeitherMeasuresTheCameraNorEndsAStretchHeldAroundIt) {
  struct Case {
    const char* name;
    std::vector<PrescanScoredSample> samples;
    std::vector<double> cuts;
    double moving_share;
    std::vector<FixedCameraStretch> fixed;
  };
  // In the carried case the sample at 18 s says still, but it was compared with the dark one at 16
  // s, so it does not count. That leaves the two moving gaps at 2 s and 20 s, a share of 1.0. In
  // the last case the stretches run through the dark up to the cut at 9 s and start again from it,
  // although the next sample comes at 10 s.
  const Case cases[] = {
      {"fixed view, the lights out 6-12 s",
       {at(0, std::nullopt), at(2, false), at(4, false), dark(6), dark(8), dark(10), dark(12), at(14, false),
        at(16, false), at(18, false), at(20, false)},
       {},
       0.0,
       {{0, 20}}},
      {"carried camera, dark for most of the clip",
       {at(0, std::nullopt), at(2, true), dark(4), dark(6), dark(8), dark(10), dark(12), dark(14), dark(16),
        at(18, false), at(20, true)},
       {},
       1.0,
       {}},
      {"the dark between two fixed views",
       {at(0, std::nullopt), at(2, false), at(4, false), dark(6), dark(8), at(10, std::nullopt), at(12, false),
        at(14, false), at(16, false), at(18, false), at(20, false)},
       {9},
       0.0,
       {{0, 9}, {9, 20}}},
  };
  for (const Case& c : cases) {
    const CameraTakes takes = measure_camera_takes(c.samples, c.cuts, 20);
    EXPECT_TRUE(takes.measured) << c.name;
    EXPECT_DOUBLE_EQ(takes.moving_share, c.moving_share) << c.name;
    EXPECT_EQ(takes.fixed, c.fixed) << c.name;
  }
}

TEST(SceneMapRoutingTest, PicturesShowingNothingDoNotSwayTheMeasures) {
  PrescanScoredSample flat = sample(0.9f, 0.0f, 0.0f);
  flat.shows_nothing = true;
  const std::vector<PrescanScoredSample> lit = {sample(0.2f, 0.4f, 1.0f), sample(0.6f, 0.0f, 0.0f)};
  std::vector<PrescanScoredSample> with_dark = lit;
  // Five dark pictures go between the two lit ones. Were they counted, mean motion would fall from
  // 0.2 to 0.4 / 7, about 0.06.
  with_dark.insert(with_dark.begin() + 1, 5, flat);
  const auto expected = build_scene_map_routing_metrics(lit, 12, 3, 120);
  const auto m = build_scene_map_routing_metrics(with_dark, 12, 3, 120);
  EXPECT_DOUBLE_EQ(m.motion_distribution, expected.motion_distribution);
  EXPECT_DOUBLE_EQ(m.camera_stability, expected.camera_stability);
  EXPECT_DOUBLE_EQ(m.global_variance, expected.global_variance);

  // A video that shows nothing anywhere is measured on what it has.
  const auto all_dark = build_scene_map_routing_metrics({flat, flat}, 0, 0, 10);
  // No motion and no surprise leave 0.7 * 1 + 0.3 * 0 = 0.7, and two equal scores have no spread.
  EXPECT_NEAR(all_dark.camera_stability, 0.7, 1e-6);
  EXPECT_NEAR(all_dark.global_variance, 0.0, 1e-6);
}

TEST(SceneMapRoutingTest, AStaticLongTakeNeedsAFixedCameraHeldForMostOfTheVideo) {
  struct Case {
    const char* name;
    CameraTakes takes;
    bool rare_route;
  };
  // The event used below, 10..12 s, lies inside the 0..20 stretch of the third case, so it is the
  // short take, 20 s out of 600, that rules the route out and not the event's place.
  const std::vector<Case> cases = {
      {"a fixed camera, one take", {.moving_share = 0.05, .longest_take_share = 1, .fixed = {{0, 600}}, .measured = true}, true},
      {"a carried camera", {.moving_share = 0.6, .longest_take_share = 1, .fixed = {}, .measured = true}, false},
      {"a fixed camera cut every 20 s", {.moving_share = 0, .longest_take_share = 20.0 / 600, .fixed = {{0, 20}}, .measured = true}, false},
      // No two decodable samples in one take: nothing says the camera is fixed.
      {"a camera never measured", {.moving_share = 0, .longest_take_share = 1, .fixed = {}, .measured = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = static_take();
    m.takes = c.takes;
    const auto decision = route_visual_analysis("v", m, {clean_event("a", 10, 12)}, true);
    // Route, mode and candidates must change together: a video refused as a static long take may
    // not keep any of the three.
    EXPECT_EQ(decision.diagnostics.route_kind == SceneMapRouteKind::kRareEventFinder, c.rare_route);
    EXPECT_EQ(decision.diagnostics.video_mode == VideoMode::kStaticLongTake, c.rare_route);
    EXPECT_EQ(decision.candidates.empty(), !c.rare_route);
  }
}

TEST(SceneMapRoutingTest, ARareEventStaysInsideItsStretchOfFixedCamera) {
  auto m = static_take();
  // "moving" has its centre at 21 s, in the gap between 11.5 and 30, and lies 10 s from "a", so
  // the spacing rule is not what removes it.
  m.takes = CameraTakes{.moving_share = 0.1, .longest_take_share = 1, .fixed = {{0, 11.5}, {30, 600}}, .measured = true};
  // "a" (centre 11) is cut back to its stretch; "moving" lies where the
  // camera moved and goes.
  const auto decision =
      route_visual_analysis("v", m, {clean_event("a", 10, 12), clean_event("moving", 20, 22)}, true);
  ASSERT_EQ(decision.candidates.size(), 1u);
  EXPECT_EQ(decision.candidates[0].id, "rare:a");
  EXPECT_DOUBLE_EQ(decision.candidates[0].start_time, 9.6);
  // Widening alone would end the event at 12.4; the stretch ends at 11.5 and wins.
  EXPECT_DOUBLE_EQ(decision.candidates[0].end_time, 11.5);
}

TEST(SceneMapRoutingTest, MetadataText) {
  // Keys are tried in a fixed order whatever their order in the text: description comes before
  // summary and visionDescription before vision_description. A blank value or a sampling label is
  // passed over for the next key, and the result is trimmed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"summary":"   ","reason":"selected x 2"})", std::nullopt},
      // Frame-selection labels say how frames were sampled, not what they show.
      {R"({"reason":"first-frame + forced-cadence x 6 + dedupe x 2","caption":"a dog"})", "a dog"},
      // The reason is the prescan's own: why frames were taken, whatever it
      // reads like; a shot without a sample once carried "cut" there.
      {R"({"reason":"a door opens"})", std::nullopt},
      {R"({"kind":"shot","reason":"cut"})", std::nullopt},
      {R"({"summary":"selected x 3 + dedupe","text":"a door opens"})", "a door opens"},
      {R"({"caption":"  a cat  ","text":7})", "a cat"},
      {R"({"description":"first","summary":"second"})", "second"},
      {R"({"vision_description":"v","visionDescription":"V"})", "V"},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {R"({"title":"no key of ours"})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(candidate_metadata_text(text), expected) << text;
  }
  // Valid JSON is not enough: the top level must be an object, though it may be empty.
  EXPECT_FALSE(parse_candidate_metadata_object("[1,2]"));
  EXPECT_TRUE(parse_candidate_metadata_object("{}"));
}

TEST(SceneMapRoutingTest, DiagnosticsFromAStoredState) {
  // With nothing stored, the result is a cautious default: an edited video on the scene map route,
  // with a middling confidence of 0.5.
  const auto none = diagnostics_from_runtime_prescan_state(std::nullopt);
  EXPECT_EQ(none.video_mode, VideoMode::kEdited);
  EXPECT_EQ(none.route_kind, SceneMapRouteKind::kSceneMap);
  EXPECT_EQ(none.route_confidence, 0.5);
  EXPECT_EQ(none.camera_stability, 0);
  EXPECT_EQ(none.verifier_state, "pending");

  records::VisualMomentPrescanState state;
  // The router does not pair a handheld video with the rare-event route, so seeing both come back
  // shows that stored values are copied and not worked out again.
  state.video_mode = VideoMode::kHandheld;
  state.route_kind = SceneMapRouteKind::kRareEventFinder;
  state.cut_density = 0.25;
  const auto d = diagnostics_from_runtime_prescan_state(state);
  EXPECT_EQ(d.video_mode, VideoMode::kHandheld);
  EXPECT_EQ(d.route_kind, SceneMapRouteKind::kRareEventFinder);
  // Fields left unset in a stored state get the same defaults as when there is no state.
  EXPECT_EQ(d.route_confidence, 0.5);
  EXPECT_EQ(d.cut_density, 0.25);
  EXPECT_EQ(d.motion_distribution, 0);
}

}  // namespace
}  // namespace zarvo::ingestion::scene_map
