// What the pipeline stores about its own work, on clips whose truth is
// known: no label the system makes for itself ("cut", a frame-selection
// reason) stored as a scene's text, the prescan's cut count saying how many
// boundaries were stored, and with the rare-event scan on, one "rare_event"
// row at each event the scan keeps in a fixed view, at the event's own time,
// and no event where the light changes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

constexpr double kBoundaryTolerance = kAnalysisInterval / 2;

// A label the system makes for itself: a kind of row, what made a shot, why
// frames were taken. None of them says what a picture shows.
bool is_internal_label(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kLabels = {"cut", "shot", "moment", "keeper", "rare_event",
                                                              "Rare event"};
  return std::find(kLabels.begin(), kLabels.end(), text) != kLabels.end() ||
         ingestion::scene_map::is_frame_selection_reason_text(text);
}

void print_run(const std::string& name, const StoredRun& run) {
  std::vector<std::string> scenes;
  for (const auto& s : run.scenes) {
    scenes.push_back(fmt::format("{:.2f}-{:.2f}{}", s.start, s.end, s.summary ? " \"" + *s.summary + "\"" : ""));
  }
  std::vector<std::string> moments;
  for (const auto& m : run.moments) moments.push_back(fmt::format("{} {:.2f}-{:.2f}", m.kind, m.start, m.end));
  std::vector<std::string> events;
  for (const auto& e : run.rare_events) events.push_back(fmt::format("{:.2f}-{:.2f} peak {:.2f}", e.start, e.end, e.peak));
  std::fprintf(stderr, "[stored] %s: scenes [%s]\n", name.c_str(), fmt::format("{}", fmt::join(scenes, ", ")).c_str());
  std::fprintf(stderr, "[stored] %s: moments [%s]\n", name.c_str(), fmt::format("{}", fmt::join(moments, ", ")).c_str());
  std::fprintf(stderr, "[stored] %s: rare events [%s]\n", name.c_str(), fmt::format("{}", fmt::join(events, ", ")).c_str());
  if (run.prescan) {
    std::fprintf(stderr, "[stored] %s: prescan cuts %lld, mode %s, route %s\n", name.c_str(),
                 static_cast<long long>(run.prescan->cut_count), run.prescan->video_mode.value_or("-").c_str(),
                 run.prescan->route_kind.value_or("-").c_str());
  }
}

class StoredRowsGroundTruthTest : public ::testing::Test {
 protected:
  PipelineHarness harness_;
};

// Shots of 8 to 15 frames at 25 fps, as a music video cuts them, after a
// title of plain colour: the prescan's samples are too sparse for each
// short shot to have one of its own, so they stand on their cuts alone, and
// the title's plain picture gives the first scene no row of its own. No
// scene borrows a text from a row that says only what made it, or from the
// shot that starts the next scene.
TEST_F(StoredRowsGroundTruthTest, NoInternalLabelIsStoredAsText) {
  const std::array<const char*, 6> sources = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc", "color=c=navy",
                                              "cellauto"};
  const std::array<int, 7> frames = {8, 15, 11, 9, 13, 10, 14};
  std::vector<Shot> shots = {{"color=c=navy", 3.0}};
  for (std::size_t i = 0; i < 30; ++i) shots.push_back({sources[(i + 1) % sources.size()], frames[i % frames.size()] / 25.0});
  shots.push_back({"smptebars", 3.0});
  const fs::path clip = harness_.clip_dir() / "music-video.mp4";
  make_shots_clip(clip, shots);
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run("music-video", *run);
  ASSERT_FALSE(run->scenes.empty());
  for (const StoredScene& s : run->scenes) {
    SCOPED_TRACE(fmt::format("scene {:.2f}-{:.2f}", s.start, s.end));
    for (const auto& text : {s.summary, s.vision_description}) {
      if (text) {
        EXPECT_FALSE(is_internal_label(*text)) << *text;
      }
    }
  }
  for (const StoredVector& v : run->text_vectors) EXPECT_FALSE(is_internal_label(v.text)) << v.table << ": " << v.text;
}

// An animation that starts with two black frames: the judge sees a cut at
// the first picture, which leaves a scene too short to store. The count of
// cuts says what was stored: a boundary, and a shot, for each.
TEST_F(StoredRowsGroundTruthTest, TheCutCountSaysWhatWasStored) {
  const std::vector<Shot> shots = {{"color=c=black", 2.0 / 25.0}, {"testsrc2", 4}, {"smptebars", 3},
                                   {"mandelbrot", 4}, {"rgbtestsrc", 3}};
  const fs::path clip = harness_.clip_dir() / "black-start.mp4";
  make_shots_clip(clip, shots);
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run("black-start", *run);
  ASSERT_TRUE(run->prescan);
  const std::vector<double> truth = {4.08, 7.08, 11.08};
  const BoundaryMatch match = match_boundaries(truth, run->scene_boundaries(), kBoundaryTolerance);
  EXPECT_EQ(match.recall, 1.0) << describe(match, truth.size(), run->scene_boundaries().size());
  EXPECT_EQ(match.precision, 1.0) << describe(match, truth.size(), run->scene_boundaries().size());
  EXPECT_EQ(run->prescan->cut_count, static_cast<std::int64_t>(run->scene_boundaries().size()));
  EXPECT_EQ(run->prescan->cut_count, static_cast<std::int64_t>(run->moments_of("shot").size()));
}

// A fixed camera that two things cross, with a change of light between
// them that the camera holds for 20 s: the lights going down to an eighth
// over half a second, or a switch to infrared (grey and flat at once).
struct LightChangeCase {
  std::string name;
  std::string light;  // a filter over the whole clip that changes the light from 25 s to 45 s
};

void PrintTo(const LightChangeCase& c, std::ostream* os) { *os << c.name; }

const LightChangeCase kLightChanges[] = {
    {"lights-down",
     "geq=lum='lum(X,Y)*(1-0.88*(clip((T-25)/0.5,0,1)-clip((T-45)/0.5,0,1)))':"
     "cb='128+(cb(X,Y)-128)*(1-0.88*(clip((T-25)/0.5,0,1)-clip((T-45)/0.5,0,1)))':"
     "cr='128+(cr(X,Y)-128)*(1-0.88*(clip((T-25)/0.5,0,1)-clip((T-45)/0.5,0,1)))'"},
    {"infrared",
     "hue=s=0:enable='between(t,25,45)',eq=contrast=0.6:brightness=0.12:enable='between(t,25,45)'"},
};

class RareEventRowsGroundTruthTest : public ::testing::TestWithParam<LightChangeCase> {
 protected:
  PipelineHarness harness_;
};

TEST_P(RareEventRowsGroundTruthTest, EachEventHasItsRowAndLightIsNoEvent) {
  const LightChangeCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  // One view filmed twice in a row, each part crossed once: the join shows
  // the same picture and is no cut.
  auto part = [&](double seconds, ShotCrossing crossing) {
    CameraShot shot = filmed(pictures[0], seconds);
    shot.crossing = crossing;
    shot.noise = 3;
    return shot;
  };
  const std::vector<CameraShot> shots = {part(40, {10, 14}), part(40, {20, 24})};
  const std::vector<std::pair<double, double>> crossings = {{10, 14}, {60, 64}};
  ClipFormat format;
  format.width = 320;
  format.height = 180;
  format.fps = 15;
  format.finish = c.light;
  const fs::path clip = harness_.clip_dir() / (c.name + ".mp4");
  make_camera_clip(clip, shots, format);
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run(c.name, *run);

  EXPECT_EQ(run->scenes.size(), 1u) << "one fixed view: a change of light is no cut";
  ASSERT_TRUE(run->prescan);
  EXPECT_EQ(run->prescan->route_kind, "rare_event_finder");
  // The scan's events: at the crossings, none at the change of light.
  auto at_a_crossing = [&](double start, double end) {
    return std::any_of(crossings.begin(), crossings.end(),
                       [&](const auto& x) { return start >= x.first - 1.0 && end <= x.second + 1.0; });
  };
  for (const StoredRareEvent& e : run->rare_events) {
    EXPECT_TRUE(at_a_crossing(e.start, e.end)) << "rare event " << e.start << "-" << e.end << " where nothing crosses";
  }
  expect_an_event_at_each_crossing(*run, crossings);
  // One row per event, at the event's own time.
  expect_a_row_at_each_rare_event(*run);
}

INSTANTIATE_TEST_SUITE_P(LightChanges, RareEventRowsGroundTruthTest, ::testing::ValuesIn(kLightChanges),
                         [](const ::testing::TestParamInfo<LightChangeCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) name += ch == '-' ? '_' : ch;
                           return name;
                         });

}  // namespace
}  // namespace zarvo::engine::ground_truth
