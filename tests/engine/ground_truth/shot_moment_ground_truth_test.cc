// Where the prescan's provisional moments land on clips whose truth is
// known, through the real pipeline: a "shot" at every cut the run detected
// and nowhere else, none on a fixed camera, and no row reaching across a
// cut. The times of these rows also place the image vectors. Clips filmed
// from still pictures (edited, carried, panned, flashed, faded) check that
// the stored boundaries are the cuts the pictures show.
#include <algorithm>
#include <iterator>
#include <optional>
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

// Cameras and edits filmed from still pictures: what is stored must follow
// the cuts the pictures show and nothing else, whatever the camera does.
// A case's `changes` give where the truth puts each change of shot: a hard
// cut's frame (with the tolerance of a sample), or a whole fade.
struct CameraCase {
  std::string name;
  // Builds the shots from the still pictures at hand.
  std::vector<CameraShot> (*shots)(const std::vector<fs::path>& pictures);
  ClipFormat format;
  std::vector<ShotChange> (*changes)(const std::vector<CameraShot>& shots);
  // An edited clip: the prescan must find its cuts.
  bool edited = false;
  // The camera is carried, panned or cut away from: no static long take.
  bool moving_or_cut = true;
  // A change may go without a stored boundary (a dissolve: one inside it is
  // welcome, one elsewhere is false).
  bool change_may_pass = false;
  // A fixed camera: a static long take, routed to the rare-event finder.
  bool fixed = false;
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

// The prescan and the stored scenes agree within this on a hard cut.
constexpr double kJudgeTolerance = 0.2;

std::vector<ShotChange> hard_cuts(const std::vector<CameraShot>& shots) {
  std::vector<ShotChange> out;
  for (double t : cut_times(shots)) out.push_back({t - kJudgeTolerance, t + kJudgeTolerance});
  return out;
}

// A fade out, a held black and a fade in make one change, from the start
// of the fade out to the end of the fade in.
std::vector<ShotChange> fades(const std::vector<CameraShot>& shots) {
  std::vector<ShotChange> out;
  double t = 0;
  double fade_start = -1;  // none open
  for (const auto& shot : shots) {
    if (shot.fade_out) fade_start = t + shot.seconds - 0.5;
    if (shot.fade_in && fade_start >= 0) {
      out.push_back({fade_start - kJudgeTolerance, t + 0.5 + kJudgeTolerance});
      fade_start = -1;
    }
    t += shot.seconds;
  }
  return out;
}

ClipFormat camera_format(int width, int height, int fps) {
  ClipFormat f;
  f.width = width;
  f.height = height;
  f.fps = fps;
  f.encode = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  return f;
}

// Ten minutes, a hard cut every 20 s: still and slowly zoomed pictures.
std::vector<CameraShot> every_twenty_seconds(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < 30; ++i) {
    out.push_back(filmed(pick(pictures, i), 20, i % 2 ? CameraMove::kZoom : CameraMove::kFixed));
  }
  return out;
}

// Half an hour of shots from 20 to 180 s, slowly zoomed or panned, with two
// five-minute stretches of a fixed camera.
std::vector<CameraShot> half_an_hour(const std::vector<fs::path>& pictures) {
  const double seconds[] = {20, 45, 90, 180, 35, 60, 300, 120, 25, 150, 75, 40, 100, 30, 300, 55, 65, 110};
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    CameraShot shot = filmed(pick(pictures, i), seconds[i]);
    if (seconds[i] != 300) {
      shot.move = i % 2 ? CameraMove::kPan : CameraMove::kZoom;
      // About a third of the width over the longest shot.
      shot.pan_speed = 0.002;
    }
    out.push_back(shot);
  }
  return out;
}

std::vector<CameraShot> handheld_take(const std::vector<fs::path>& pictures) {
  return {filmed(pick(pictures, 1), 30, CameraMove::kHandheld)};
}

std::vector<CameraShot> handheld_shots(const std::vector<fs::path>& pictures) {
  return {filmed(pick(pictures, 2), 10, CameraMove::kHandheld), filmed(pick(pictures, 3), 10, CameraMove::kHandheld),
          filmed(pick(pictures, 4), 10, CameraMove::kHandheld)};
}

// One 12-s take of a picture, panned or tilted at `speed` (of the width, or
// of the height, a second).
std::vector<CameraShot> moving_take(const std::vector<fs::path>& pictures, CameraMove move, double speed) {
  CameraShot take = filmed(pick(pictures, 5), 12, move);
  take.pan_speed = speed;
  return {take};
}
// Pans of a quarter and a half of the width a second, and a slow one of a
// twelfth; tilts of half the height a second and of a twelfth.
std::vector<CameraShot> fast_pan(const std::vector<fs::path>& p) { return moving_take(p, CameraMove::kPan, 0.25); }
std::vector<CameraShot> faster_pan(const std::vector<fs::path>& p) { return moving_take(p, CameraMove::kPan, 0.5); }
std::vector<CameraShot> slow_pan(const std::vector<fs::path>& p) { return moving_take(p, CameraMove::kPan, 0.08); }
std::vector<CameraShot> fast_tilt(const std::vector<fs::path>& p) { return moving_take(p, CameraMove::kTilt, 0.5); }
std::vector<CameraShot> slow_tilt(const std::vector<fs::path>& p) { return moving_take(p, CameraMove::kTilt, 0.08); }

// A fixed camera's 30-s take through sensor noise.
std::vector<CameraShot> fixed_take(const std::vector<fs::path>& pictures) {
  CameraShot view = filmed(pick(pictures, 6), 30);
  view.noise = 5;
  return {view};
}

// Three white frames 6 s into a fixed view.
std::vector<CameraShot> white_flash(const std::vector<fs::path>& pictures) {
  CameraShot view = filmed(pick(pictures, 6), 12);
  view.white_frames = std::pair{150, 152};
  return {view};
}

std::vector<CameraShot> fade_through_black(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = {filmed(pick(pictures, 7), 8), filmed(pick(pictures, 7), 1), filmed(pick(pictures, 8), 8)};
  out[0].fade_out = true;
  out[1].black = true;
  out[2].fade_in = true;
  return out;
}

// Cross-dissolves of 0.5, 1 and 2 s between fixed views.
std::vector<CameraShot> dissolves(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = {filmed(pick(pictures, 9), 8), filmed(pick(pictures, 10), 8),
                                 filmed(pick(pictures, 11), 8), filmed(pick(pictures, 0), 8)};
  out[1].dissolve = 0.5;
  out[2].dissolve = 1;
  out[3].dissolve = 2;
  return out;
}

std::vector<ShotChange> dissolve_spans(const std::vector<CameraShot>& shots) {
  std::vector<ShotChange> out;
  const std::vector<double> starts = join_starts(shots);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    out.push_back({starts[i] - kJudgeTolerance, starts[i] + shots[i + 1].dissolve + kJudgeTolerance});
  }
  return out;
}

std::vector<ShotChange> no_change(const std::vector<CameraShot>&) { return {}; }

const CameraCase kCameraCases[] = {
    {"edited-ten-minutes-29-cuts", every_twenty_seconds, camera_format(320, 180, 25), hard_cuts, true},
    {"edited-half-hour", half_an_hour, camera_format(320, 180, 15), hard_cuts, true},
    {"handheld-take", handheld_take, camera_format(640, 360, 30), no_change},
    {"handheld-three-shots", handheld_shots, camera_format(640, 360, 30), hard_cuts},
    {"fast-pan", fast_pan, camera_format(640, 360, 25), no_change},
    {"fast-tilt", fast_tilt, camera_format(640, 360, 25), no_change},
    {"fast-pan-10fps", fast_pan, camera_format(640, 360, 10), no_change},
    // A surveillance camera recording 10 fps, each picture repeated in the
    // proxy: still a static long take.
    {"fixed-10fps", fixed_take, camera_format(640, 360, 10), no_change, false, false, false, true},
    {"fast-pan-interlaced", fast_pan, interlaced(camera_format(640, 360, 50)), no_change},
    {"fast-pan-exposure", fast_pan, exposure_swings(camera_format(640, 360, 25)), no_change},
    {"handheld-take-exposure", handheld_take, exposure_swings(camera_format(640, 360, 30)), no_change},
    {"handheld-three-shots-exposure", handheld_shots, exposure_swings(camera_format(640, 360, 30)), hard_cuts},
    {"faster-pan-exposure", faster_pan, exposure_swings(camera_format(640, 360, 30)), no_change},
    {"slow-pan-exposure", slow_pan, exposure_swings(camera_format(640, 360, 25)), no_change},
    {"slow-tilt", slow_tilt, camera_format(640, 360, 30), no_change},
    {"white-flash", white_flash, camera_format(640, 360, 25), no_change, false, false},
    {"fade-through-black", fade_through_black, camera_format(640, 360, 25), fades, false, false},
    {"dissolves", dissolves, camera_format(640, 360, 25), dissolve_spans, false, false, true},
    // Bars that stay put while the camera shakes inside them.
    {"handheld-three-shots-letterboxed", handheld_shots, letterboxed(camera_format(640, 360, 30)), hard_cuts},
    // A phone's portrait picture in a landscape frame: the bars are two
    // thirds of the frame, and a pan moves only the third between them.
    {"fast-pan-portrait-pillarboxed", fast_pan, pillarboxed(camera_format(640, 360, 30), 9.0 / 16.0), no_change},
    {"slow-pan-portrait-pillarboxed", slow_pan, pillarboxed(camera_format(640, 360, 30), 9.0 / 16.0), no_change},
    {"fixed-portrait-pillarboxed", fixed_take, pillarboxed(camera_format(640, 360, 30), 9.0 / 16.0), no_change,
     false, false, false, true},
    // A channel's logo and score bar that stay put over the picture.
    {"fast-pan-under-broadcast-graphics", fast_pan, broadcast(camera_format(640, 360, 25)), no_change},
    {"handheld-three-shots-under-broadcast-graphics", handheld_shots, broadcast(camera_format(640, 360, 30)),
     hard_cuts},
    {"fixed-under-broadcast-graphics", fixed_take, broadcast(camera_format(640, 360, 30)), no_change, false, false,
     false, true},
};

class CameraGroundTruthTest : public ::testing::TestWithParam<CameraCase> {
 protected:
  PipelineHarness harness_;
};

TEST_P(CameraGroundTruthTest, StoredBoundariesFollowTheCutsThePicturesShow) {
  const CameraCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  const std::vector<CameraShot> shots = c.shots(pictures);
  const std::vector<ShotChange> changes = c.changes(shots);
  auto made = run_camera_clip(harness_, c.name, shots, c.format);
  ASSERT_TRUE(made) << made.error().message();
  const StoredRun* run = &made->run;
  const PrescanDetail* detail = &made->detail;
  ASSERT_TRUE(run->prescan);
  const std::vector<double> truth = cut_times(shots);
  const std::vector<double> stored = run->scene_boundaries();
  const std::vector<double> prescan = detected_times(*detail);
  std::size_t rows[4] = {0, 0, 0, 0};
  for (const auto& m : run->moments) {
    const std::string_view kinds[] = {"shot", "moment", "keeper", "rare_event"};
    for (std::size_t k = 0; k < 4; ++k) rows[k] += m.kind == kinds[k];
  }
  std::fprintf(stderr, "[camera] %s: route %s, mode %s (confidence %.3f), shot changes %s\n", c.name.c_str(),
               run->prescan->route_kind.value_or("-").c_str(), run->prescan->video_mode.value_or("-").c_str(),
               run->prescan->route_confidence.value_or(-1), changes_text(changes).c_str());
  std::fprintf(stderr, "[camera] %s: prescan cuts vs true cuts %s\n", c.name.c_str(),
               describe(match_boundaries(truth, prescan, kJudgeTolerance), truth.size(), prescan.size()).c_str());
  std::fprintf(stderr, "[camera] %s: stored boundaries %s vs true cuts %s\n", c.name.c_str(), times_text(stored).c_str(),
               describe(match_boundaries(truth, stored, kJudgeTolerance), truth.size(), stored.size()).c_str());
  std::fprintf(stderr, "[camera] %s: rows shot %zu, moment %zu, keeper %zu, rare_event %zu\n", c.name.c_str(), rows[0],
               rows[1], rows[2], rows[3]);

  // Every stored boundary is a change of shot, and every change has one.
  for (double b : stored) {
    const bool inside = std::any_of(changes.begin(), changes.end(),
                                    [&](const ShotChange& ch) { return b >= ch.from && b <= ch.to; });
    EXPECT_TRUE(inside) << "a stored boundary at " << b << " s inside a shot";
  }
  for (const auto& ch : changes) {
    const auto n = std::count_if(stored.begin(), stored.end(), [&](double b) { return b >= ch.from && b <= ch.to; });
    if (c.change_may_pass) {
      EXPECT_LE(n, 1) << "stored boundaries in the change " << ch.from << "-" << ch.to;
    } else {
      EXPECT_EQ(n, 1) << "stored boundaries in the change " << ch.from << "-" << ch.to;
    }
  }
  // One judge: a hard cut's stored boundary is the prescan's cut.
  if (c.changes == hard_cuts) {
    for (double b : stored) {
      const bool judged = std::any_of(prescan.begin(), prescan.end(),
                                      [&](double p) { return std::fabs(p - b) <= kJudgeTolerance; });
      EXPECT_TRUE(judged) << "the stored boundary at " << b << " s is no cut of the prescan";
    }
  }
  // The rows follow the stored boundaries: a shot at each, nothing across one.
  for (double b : stored) {
    const bool shot = std::any_of(run->moments.begin(), run->moments.end(), [&](const StoredMoment& m) {
      return m.kind == "shot" && std::fabs(m.start - b) <= kJudgeTolerance;
    });
    EXPECT_TRUE(shot) << "no shot at the stored boundary at " << b << " s";
    for (const auto& m : run->moments) {
      if (m.kind == "shot") continue;
      EXPECT_FALSE(m.start < b - kShotTolerance && b + kShotTolerance < m.end)
          << m.kind << " " << m.start << "-" << m.end << " across the stored boundary at " << b;
    }
  }
  // A carried, panned or edited camera is no static long take.
  if (c.moving_or_cut) {
    EXPECT_NE(run->prescan->route_kind.value_or(""), "rare_event_finder");
    EXPECT_NE(run->prescan->video_mode.value_or(""), "static_long_take");
    EXPECT_EQ(rows[3], 0u) << "rare_event rows";
  }
  if (c.fixed) {
    EXPECT_EQ(run->prescan->video_mode.value_or(""), "static_long_take");
    EXPECT_EQ(run->prescan->route_kind.value_or(""), "rare_event_finder");
  }
  if (c.edited) {
    const BoundaryMatch found = match_boundaries(truth, prescan, kJudgeTolerance);
    EXPECT_GE(found.recall, 0.97) << "the prescan's cuts";
    EXPECT_EQ(run->prescan->route_kind.value_or(""), "scene_map");
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraGroundTruthTest, ::testing::ValuesIn(kCameraCases), test_name<CameraCase>);

}  // namespace
}  // namespace zarvo::engine::ground_truth
