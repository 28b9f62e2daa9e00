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

}  // namespace
}  // namespace zarvo::engine::ground_truth
