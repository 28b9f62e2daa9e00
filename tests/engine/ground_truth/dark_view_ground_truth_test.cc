// A fixed camera whose view goes dark and comes back: a garage whose lights
// go out for two minutes. The dark stretch between two pictures of the same
// view is no cut, and the lit pictures, not the dark, are what the run
// keeps as the clip's highlights.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

CameraShot view(const fs::path& picture, double seconds, ShotCrossing crossing, CameraMove move) {
  CameraShot shot;
  shot.picture = picture;
  shot.seconds = seconds;
  shot.crossing = crossing;
  shot.move = move;
  return shot;
}

// The lights go out over [dark_from, dark_to] of a 300-s clip, leaving the
// picture at 2 % of its levels under the sensor's gain noise; something
// crosses the view at 40-45 s and at 260-265 s.
struct LightsOut {
  const char* name;
  bool same_view;  // the view after the dark is the one before it
  std::vector<double> cuts;
  const char* route;  // the route the view asks for (none: not asked)
  CameraMove move = CameraMove::kFixed;
  double dark_from = 100;
  double dark_to = 220;
};

class LightsOutTest : public ::testing::TestWithParam<LightsOut> {};

TEST_P(LightsOutTest, TheDarkIsACutOnlyBetweenTwoViews) {
  const LightsOut& c = GetParam();
  PipelineHarness harness;
  const std::vector<fs::path> pictures = still_pictures(harness.clip_dir() / "pictures");
  ASSERT_GE(pictures.size(), 2u);
  const std::vector<CameraShot> shots = {view(pick(pictures, 0), 150, {40, 45}, c.move),
                                         view(pick(pictures, c.same_view ? 0 : 1), 150, {110, 115}, c.move)};
  ClipFormat format;
  format.width = 320;
  format.height = 180;
  format.fps = 15;
  format.finish = fmt::format(
      "geq=lum='if(between(T,{0},{1}),16+(lum(X,Y)-16)*0.02,lum(X,Y))':"
      "cb='if(between(T,{0},{1}),128+(cb(X,Y)-128)*0.02,cb(X,Y))':"
      "cr='if(between(T,{0},{1}),128+(cr(X,Y)-128)*0.02,cr(X,Y))',noise=alls=3:allf=t",
      c.dark_from, c.dark_to);
  const fs::path clip = harness.clip_dir() / fmt::format("lights-out-{}.mp4", c.name);
  make_camera_clip(clip, shots, format);
  auto run = harness.run(clip);
  ASSERT_TRUE(run) << run.error().message();

  const BoundaryMatch match = match_boundaries(c.cuts, run->scene_boundaries(), 0.5);
  EXPECT_EQ(match.recall, 1.0) << describe(match, c.cuts.size(), run->scene_boundaries().size());
  EXPECT_EQ(match.precision, 1.0) << describe(match, c.cuts.size(), run->scene_boundaries().size());
  ASSERT_TRUE(run->prescan);
  if (c.route) {
    EXPECT_EQ(run->prescan->route_kind.value_or("-"), c.route);
  }
  // The dark is never a highlight: no Shot, Moment or Keeper of it alone
  // (none at all where the view comes back) scores as high as a lit one,
  // nor high enough for a bucket the user is shown.
  double dark_best = 0;
  double lit_least = 1;
  std::size_t dark = 0;
  std::string stored;
  for (const StoredMoment& m : run->moments) {
    stored += fmt::format(" {} {:.2f}-{:.2f} at {:.3f};", m.kind, m.start, m.end, m.confidence);
    if (m.kind == "rare_event") continue;
    if (m.start >= c.dark_from - 0.5 && m.end <= c.dark_to + 0.5) {
      ++dark;
      dark_best = std::max(dark_best, m.confidence);
    } else {
      lit_least = std::min(lit_least, m.confidence);
    }
  }
  if (c.same_view) {
    EXPECT_EQ(dark, 0u) << stored;
  }
  EXPECT_LT(dark_best, 0.45) << stored;
  EXPECT_LT(dark_best, lit_least) << stored;
}

INSTANTIATE_TEST_SUITE_P(
    FixedCamera, LightsOutTest,
    ::testing::Values(LightsOut{"same-view", true, {}, "rare_event_finder"},
                      LightsOut{"another-view", false, {100, 220}, nullptr},
                      // A carried camera left recording in the dark for most
                      // of the clip: the dark shows no camera held still.
                      LightsOut{"handheld-mostly-dark", true, {}, "scene_map", CameraMove::kHandheld, 30, 270}),
    [](const ::testing::TestParamInfo<LightsOut>& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace zarvo::engine::ground_truth
