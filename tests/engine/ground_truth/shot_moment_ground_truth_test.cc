// Where the prescan's provisional moments land on clips whose truth is
// known, through the real pipeline: a "shot" at every cut the run detected
// and nowhere else, none on a fixed camera, and no row reaching across a
// cut. The times of these rows also place the image vectors.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "ingestion/prescan/moment_clustering.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

// A shot is at a cut when it starts within half an analysis interval of it.
constexpr double kShotTolerance = kAnalysisInterval / 2;
constexpr std::size_t kPrescanCandidateLimit = ingestion::prescan::kMaxPrescanCandidates;

std::string times_text(const std::vector<double>& times) {
  std::vector<std::string> parts;
  for (double t : times) parts.push_back(fmt::format("{:.2f}", t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::vector<double> shot_starts(const PrescanDetail& detail) {
  std::vector<double> out;
  for (const auto& c : detail.candidates) {
    if (c.kind == "shot") out.push_back(c.start);
  }
  return out;
}

std::vector<double> detected_times(const PrescanDetail& detail) {
  std::vector<double> out;
  for (const auto& c : detail.cuts) out.push_back(c.seconds);
  return out;
}

// A case's name as a test name ("cuts-on-keyframes" -> "cuts_on_keyframes").
template <typename Case>
std::string test_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : info.param.name) name += c == '-' ? '_' : c;
  return name;
}

void print_detail(const std::string& name, const PrescanDetail& detail, const std::vector<double>& truth) {
  std::vector<std::string> rows;
  for (const auto& c : detail.candidates) {
    rows.push_back(fmt::format("{} {:.2f}-{:.2f}{}", c.kind, c.start, c.end,
                               c.source_cut_frame_index ? fmt::format(" cut #{}", *c.source_cut_frame_index) : ""));
  }
  std::vector<std::string> cuts;
  for (const auto& c : detail.cuts) cuts.push_back(fmt::format("{:.2f} (#{})", c.seconds, c.packet_index));
  std::fprintf(stderr, "[shots] %s: true cuts %s, detected cuts [%s]\n", name.c_str(), times_text(truth).c_str(),
               fmt::format("{}", fmt::join(cuts, ", ")).c_str());
  std::fprintf(stderr, "[shots] %s: rows [%s]\n", name.c_str(), fmt::format("{}", fmt::join(rows, ", ")).c_str());
  const std::vector<double> shots = shot_starts(detail);
  std::fprintf(stderr, "[shots] %s: shots vs detected cuts %s\n", name.c_str(),
               describe(match_boundaries(detected_times(detail), shots, kShotTolerance), detail.cuts.size(),
                        shots.size())
                   .c_str());
  std::fprintf(stderr, "[shots] %s: shots vs true cuts %s\n", name.c_str(),
               describe(match_boundaries(truth, shots, kShotTolerance), truth.size(), shots.size()).c_str());
}

// Every detected cut has a shot that starts at it and names it, every shot
// is at a detected cut, and no row reaches across a cut. The prescan keeps
// its earliest 12 rows, so a full list says nothing of the cuts after its
// last start.
void expect_shots_at_cuts(const PrescanDetail& detail) {
  std::size_t rows = 0;
  double last_start = 0;
  for (const auto& c : detail.candidates) {
    if (c.kind == "rare_event") continue;
    ++rows;
    last_start = std::max(last_start, c.start);
  }
  for (const DetectedCut& cut : detail.cuts) {
    if (rows >= kPrescanCandidateLimit && cut.seconds >= last_start) continue;
    SCOPED_TRACE(fmt::format("cut at {:.3f} s (packet {})", cut.seconds, cut.packet_index));
    const StoredCandidate* shot = nullptr;
    for (const auto& c : detail.candidates) {
      if (c.kind == "shot" && std::fabs(c.start - cut.seconds) <= kShotTolerance) shot = &c;
    }
    ASSERT_NE(shot, nullptr) << "no shot at the cut";
    EXPECT_EQ(shot->source_cut_frame_index, static_cast<std::int64_t>(cut.packet_index));
  }
  for (const auto& c : detail.candidates) {
    SCOPED_TRACE(fmt::format("{} {:.3f}-{:.3f}", c.kind, c.start, c.end));
    if (c.kind == "shot") {
      bool at_cut = false;
      for (const DetectedCut& cut : detail.cuts) at_cut |= std::fabs(c.start - cut.seconds) <= kShotTolerance;
      EXPECT_TRUE(at_cut) << "a shot away from every cut";
    }
    if (c.kind == "rare_event") continue;
    for (const DetectedCut& cut : detail.cuts) {
      EXPECT_FALSE(c.start < cut.seconds - kShotTolerance && cut.seconds + kShotTolerance < c.end)
          << "reaches across the cut at " << cut.seconds;
    }
  }
}

struct EditedClip {
  std::string name;
  std::vector<Shot> shots;
  ClipFormat format;
};

void PrintTo(const EditedClip& clip, std::ostream* os) { *os << clip.name; }

ClipFormat encoded(std::vector<std::string> x264, int fps = 25, int width = 640, int height = 360) {
  ClipFormat f;
  f.fps = fps;
  f.width = width;
  f.height = height;
  f.encode = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  f.encode.insert(f.encode.end(), x264.begin(), x264.end());
  return f;
}

const std::vector<Shot> kFourShots = {{"testsrc2", 4}, {"smptebars", 3}, {"mandelbrot", 5}, {"rgbtestsrc", 4}};

// Twelve shots of 3 to 6 s: more cuts than the prescan's 12 rows can hold
// shots for. No two shots are equally long: shots of one length put the
// proxy's keyframes at a cadence, which the cut analysis takes for the
// encoder's own.
std::vector<Shot> many_shots() {
  const char* sources[] = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc"};
  const double seconds[] = {3.0, 4.2, 5.4, 3.6, 4.8, 6.0, 3.3, 4.5, 5.7, 3.9, 5.1, 4.0};
  std::vector<Shot> out;
  for (int i = 0; i < 12; ++i) out.push_back({sources[i % 4], seconds[i]});
  return out;
}

const EditedClip kEditedClips[] = {
    {"cuts-on-keyframes", kFourShots, encoded({"-force_key_frames", "4,7,12"})},
    {"cuts-off-keyframes", kFourShots, encoded({"-x264-params", "keyint=125:min-keyint=125:scenecut=0"})},
    // A keyframe every second as the proxy encoder writes them; the cuts at
    // thirds of a second fall between keyframes.
    {"fixed-cadence-24fps",
     {{"testsrc2", 10.0 / 3}, {"smptebars", 4}, {"mandelbrot", 11.0 / 3}, {"rgbtestsrc", 4}},
     encoded({"-x264-params", "keyint=24:min-keyint=24:scenecut=0"}, 24)},
    {"portrait-30fps", {{"mandelbrot", 5}, {"testsrc2", 4.5}, {"smptebars", 5}}, encoded({}, 30, 360, 640)},
    // Like the demo clip: one long shot, then two short ones near the end.
    {"long-take-then-cuts", {{"testsrc2", 40}, {"mandelbrot", 6}, {"smptebars", 3.5}}, encoded({})},
    {"many-cuts", many_shots(), encoded({})},
};

class ShotMomentGroundTruthTest : public ::testing::TestWithParam<EditedClip> {
 protected:
  PipelineHarness harness_;
};

TEST_P(ShotMomentGroundTruthTest, ShotsAtTheCutsAndNoRowAcrossOne) {
  const EditedClip& clip = GetParam();
  const fs::path path = harness_.clip_dir() / (clip.name + ".mp4");
  make_shots_clip(path, clip.shots, clip.format);
  auto run = harness_.run(path);
  ASSERT_TRUE(run) << run.error().message();
  auto detail = read_prescan_detail(harness_, *run);
  ASSERT_TRUE(detail) << detail.error().message();
  const std::vector<double> truth = cut_times(clip.shots);
  print_detail(clip.name, *detail, truth);

  ASSERT_TRUE(run->prescan);
  EXPECT_EQ(run->prescan->cut_count, static_cast<std::int64_t>(detail->cuts.size()))
      << "the analysis of the proxy finds what the prescan found";
  EXPECT_FALSE(detail->cuts.empty());
  expect_shots_at_cuts(*detail);
  // The true cuts bound the rows as well: no stored moment spans one.
  for (const auto& m : run->moments) {
    if (m.kind == "rare_event") continue;
    for (double cut : truth) {
      EXPECT_FALSE(m.start < cut - kShotTolerance && cut + kShotTolerance < m.end)
          << m.kind << " " << m.start << "-" << m.end << " across the true cut at " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EditedClips, ShotMomentGroundTruthTest, ::testing::ValuesIn(kEditedClips),
                         test_name<EditedClip>);

struct FixedCamera {
  std::string name;
  FixedCameraClip clip;
};

void PrintTo(const FixedCamera& camera, std::ostream* os) { *os << camera.name; }

const std::vector<std::string> kSurveillanceEncode = {"-c:v", "libx264", "-preset", "veryfast", "-x264-params",
                                                      "keyint=50:min-keyint=50:scenecut=0"};

const FixedCamera kFixedCameras[] = {
    // The suite's static clip: strong temporal noise, keyframes every 2 s.
    {"noisy-static", {.seconds = 20, .noise = 12, .crossing_start = 8, .crossing_end = 11, .encode = kSurveillanceEncode}},
    {"clean-static", {.seconds = 20, .noise = 0, .crossing_start = 8, .crossing_end = 11, .encode = kSurveillanceEncode}},
    // x264's defaults: its own keyframes a few frames short of its limit.
    {"mild-noise-default-encode", {}},
};

class ShotMomentFixedCameraTest : public ::testing::TestWithParam<FixedCamera> {
 protected:
  PipelineHarness harness_;
};

TEST_P(ShotMomentFixedCameraTest, NoShotWithoutACut) {
  const FixedCamera& camera = GetParam();
  const fs::path path = harness_.clip_dir() / (camera.name + ".mp4");
  make_fixed_camera_clip(path, camera.clip);
  auto run = harness_.run(path);
  ASSERT_TRUE(run) << run.error().message();
  auto detail = read_prescan_detail(harness_, *run);
  ASSERT_TRUE(detail) << detail.error().message();
  print_detail(camera.name, *detail, {});
  ASSERT_TRUE(run->prescan);
  EXPECT_EQ(run->prescan->cut_count, 0);
  EXPECT_TRUE(detail->cuts.empty());
  EXPECT_TRUE(run->moments_of("shot").empty()) << "a fixed camera has no shot to start";
}

INSTANTIATE_TEST_SUITE_P(FixedCameras, ShotMomentFixedCameraTest, ::testing::ValuesIn(kFixedCameras),
                         test_name<FixedCamera>);

}  // namespace
}  // namespace zarvo::engine::ground_truth
