// What the whole pipeline stores for generated clips whose truth is known:
// scene boundaries at the cuts (on and off keyframes, a proxy-like fixed
// keyframe cadence, a variable frame rate), a static camera left uncut and
// routed to the rare-event finder, rare events only where a fixed view
// changes (not on zoom shots, at the knock of a camera or across a cut),
// scene boundaries and shots from one list of cuts whatever the scene
// method, and no stored time past the video's end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "support/ffmpeg_fixture.h"
#include "ingestion/scene_map/scene_map_projection.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

// Shots no shorter than this are expected as stored scenes of their own.
constexpr double kMinSceneSeconds = ingestion::scene_map::kMinDetectedSceneSeconds;
// A boundary is at a cut when it lies within half an analysis interval.
constexpr double kBoundaryTolerance = kAnalysisInterval / 2;

// Everything stored lies inside the video, and nothing stored as text is
// the prescan's internal bookkeeping.
void expect_inside_the_video(const StoredRun& run) {
  ASSERT_GT(run.duration, 0);
  ASSERT_FALSE(run.scenes.empty());
  EXPECT_EQ(run.scenes.front().start, 0.0);
  EXPECT_NEAR(run.scenes.back().end, run.duration, 1e-9);
  for (std::size_t i = 0; i < run.scenes.size(); ++i) {
    const StoredScene& s = run.scenes[i];
    SCOPED_TRACE(fmt::format("scene {:.3f}-{:.3f} of {:.3f} s", s.start, s.end, run.duration));
    EXPECT_LT(s.start, s.end);
    EXPECT_LE(s.end, run.duration);
    if (i > 0) {
      EXPECT_NEAR(s.start, run.scenes[i - 1].end, 1e-9);
    }
    for (const auto& text : {s.summary, s.vision_description}) {
      if (text) {
        EXPECT_FALSE(ingestion::scene_map::is_frame_selection_reason_text(*text)) << *text;
      }
    }
  }
  for (const StoredMoment& m : run.moments) {
    EXPECT_LE(m.start, m.end) << m.kind;
    EXPECT_LE(m.end, run.duration) << m.kind << " moment " << m.start << "-" << m.end;
  }
  for (const StoredRareEvent& e : run.rare_events) {
    EXPECT_LE(e.end, run.duration) << "rare event " << e.start << "-" << e.end;
  }
  for (const StoredVector& v : run.image_vectors) {
    EXPECT_LT(v.start, run.duration) << v.table << " " << v.tier.value_or("-");
  }
  for (const StoredVector& v : run.text_vectors) {
    EXPECT_FALSE(ingestion::scene_map::is_frame_selection_reason_text(v.text)) << v.table << ": " << v.text;
  }
}

void print_run(const std::string& name, const StoredRun& run) {
  std::vector<std::string> scenes;
  for (const auto& s : run.scenes) scenes.push_back(fmt::format("{:.3f}-{:.3f}", s.start, s.end));
  std::vector<std::string> moments;
  for (const auto& m : run.moments) moments.push_back(fmt::format("{} {:.2f}-{:.2f}", m.kind, m.start, m.end));
  std::fprintf(stderr, "[ground-truth] %s: duration %.3f s, scenes [%s]\n", name.c_str(), run.duration,
               fmt::format("{}", fmt::join(scenes, ", ")).c_str());
  std::fprintf(stderr, "[ground-truth] %s: moments [%s]\n", name.c_str(),
               fmt::format("{}", fmt::join(moments, ", ")).c_str());
  if (run.prescan) {
    std::fprintf(stderr, "[ground-truth] %s: prescan cuts %lld, mode %s, route %s (confidence %.3f), density %.3f\n",
                 name.c_str(), static_cast<long long>(run.prescan->cut_count),
                 run.prescan->video_mode.value_or("-").c_str(), run.prescan->route_kind.value_or("-").c_str(),
                 run.prescan->route_confidence.value_or(-1), run.prescan->cut_density.value_or(-1));
  }
}

// The truth's cuts between shots long enough to be scenes of their own.
std::vector<double> expected_boundaries(const std::vector<Shot>& shots) {
  std::vector<double> out;
  double t = 0;
  for (std::size_t i = 0; i + 1 < shots.size(); ++i) {
    t += shots[i].seconds;
    if (shots[i].seconds >= kMinSceneSeconds && shots[i + 1].seconds >= kMinSceneSeconds) out.push_back(t);
  }
  return out;
}

class GroundTruthTest : public ::testing::Test {
 protected:
  // Runs the pipeline on the shots and checks the stored boundaries.
  void expect_cuts_found(const std::string& name, const std::vector<Shot>& shots, const ClipFormat& format) {
    const fs::path clip = harness_.clip_dir() / (name + ".mp4");
    make_shots_clip(clip, shots, format);
    auto run = harness_.run(clip);
    ASSERT_TRUE(run) << run.error().message();
    print_run(name, *run);
    expect_inside_the_video(*run);
    const std::vector<double> truth = expected_boundaries(shots);
    const std::vector<double> found = run->scene_boundaries();
    const BoundaryMatch match = match_boundaries(truth, found, kBoundaryTolerance);
    std::fprintf(stderr, "[ground-truth] %s: cuts %s\n", name.c_str(),
                 describe(match, truth.size(), found.size()).c_str());
    EXPECT_EQ(match.recall, 1.0) << name;
    EXPECT_EQ(match.precision, 1.0) << name;
  }

  PipelineHarness harness_;
};

// Cuts fall on whole seconds, which are also sample times of the 3 per
// second analysis, so the sample that sees a cut is the cut's own time.
const std::vector<Shot> kFourShots = {
    {"testsrc2", 4}, {"smptebars", 3}, {"mandelbrot", 5}, {"rgbtestsrc", 4}};

TEST_F(GroundTruthTest, HardCutsOnKeyframes) {
  ClipFormat format;
  format.encode = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-force_key_frames", "4,7,12"};
  expect_cuts_found("cuts-on-keyframes", kFourShots, format);
}

TEST_F(GroundTruthTest, HardCutsOffKeyframes) {
  // Keyframes every 5 s from 0 and never at a scene change: none at a cut.
  ClipFormat format;
  format.encode = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-x264-params", "keyint=125:min-keyint=125:scenecut=0"};
  expect_cuts_found("cuts-off-keyframes", kFourShots, format);
}

TEST_F(GroundTruthTest, FixedKeyframeCadenceLikeTheProxy) {
  // A keyframe every second whatever the picture does, as the proxy encoder
  // writes it; at 24 frames per second the cuts at thirds of a second fall
  // between keyframes and still on sample times.
  const std::vector<Shot> shots = {{"testsrc2", 10.0 / 3}, {"smptebars", 4}, {"mandelbrot", 11.0 / 3}, {"rgbtestsrc", 4}};
  ClipFormat format;
  format.fps = 24;
  format.encode = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-x264-params", "keyint=24:min-keyint=24:scenecut=0"};
  expect_cuts_found("fixed-cadence", shots, format);
}

TEST_F(GroundTruthTest, VariableFrameRate) {
  // Shots at 25, 12 and 30 frames per second kept at their own rates.
  const fs::path clip = harness_.clip_dir() / "vfr.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-f", "lavfi", "-i",
                       "smptebars=size=640x360:rate=12:duration=4", "-f", "lavfi", "-i",
                       "mandelbrot=size=640x360:rate=30,trim=end_frame=120", "-filter_complex",
                       "[0:v][1:v][2:v]concat=n=3:v=1:a=0,setsar=1[v]", "-map", "[v]", "-fps_mode", "vfr", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run("vfr", *run);
  expect_inside_the_video(*run);
  const std::vector<double> truth = {4.0, 8.0};
  const BoundaryMatch match = match_boundaries(truth, run->scene_boundaries(), kBoundaryTolerance);
  std::fprintf(stderr, "[ground-truth] vfr: cuts %s\n",
               describe(match, truth.size(), run->scene_boundaries().size()).c_str());
  EXPECT_EQ(match.recall, 1.0);
  EXPECT_EQ(match.precision, 1.0);
}

TEST_F(GroundTruthTest, ShorterThanASecond) {
  const fs::path clip = harness_.clip_dir() / "short.mp4";
  make_shots_clip(clip, {{"testsrc2", 0.52}});
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run("short", *run);
  EXPECT_LT(run->duration, 0.6);
  expect_inside_the_video(*run);
  EXPECT_EQ(run->scenes.size(), 1u);
}

// The detector sees no cut on a fixed camera, the prescan proposes no shot
// and routes it to the rare-event finder without forcing, and the event is
// found where it happens (between `event_start` and `event_end`).
void expect_fixed_camera_uncut(PipelineHarness& harness, const std::string& name, const fs::path& clip,
                               double event_start, double event_end) {
  auto run = harness.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run(name, *run);
  expect_inside_the_video(*run);
  for (const auto& e : run->rare_events) {
    std::fprintf(stderr, "[ground-truth] %s: rare event %s %.2f-%.2f peak %.2f\n", name.c_str(), e.kind.c_str(),
                 e.start, e.end, e.peak);
  }
  std::fprintf(stderr, "[ground-truth] %s: rare-event scan mode %s\n", name.c_str(),
               run->rare_event_scan_mode.value_or("-").c_str());

  EXPECT_EQ(run->scenes.size(), 1u) << "no stored scene boundary";
  EXPECT_TRUE(run->moments_of("shot").empty());
  ASSERT_TRUE(run->prescan);
  const StoredPrescan& p = *run->prescan;
  EXPECT_EQ(p.cut_count, 0);
  EXPECT_EQ(p.cut_density, 0.0);
  EXPECT_EQ(p.video_mode, "static_long_take");
  EXPECT_EQ(p.route_kind, "rare_event_finder");
  EXPECT_EQ(run->rare_event_scan_mode, "static_experimental") << "not forced";
  ASSERT_FALSE(run->rare_events.empty());
  for (const auto& e : run->rare_events) {
    EXPECT_GE(e.start, event_start - 0.5) << "nothing happens before the event";
    EXPECT_LE(e.end, event_end + 0.5) << "nothing happens after it";
    EXPECT_GE(e.peak, event_start);
    EXPECT_LE(e.peak, event_end);
  }
  EXPECT_NEAR(run->rare_events.front().start, event_start, 0.6);
  EXPECT_NEAR(run->rare_events.back().end, event_end, 0.6);
}

// Keyframes every 2 s and none at scene changes, as a surveillance camera
// writes them.
const std::vector<std::string> kSurveillanceEncode = {"-c:v", "libx264", "-preset", "veryfast", "-x264-params",
                                                      "keyint=50:min-keyint=50:scenecut=0"};

TEST_F(GroundTruthTest, StaticCameraWithACrossingObject) {
  // 20 s of a still gradient under seeded temporal noise (the same bytes on
  // every run), keyframes every 2 s as a surveillance camera writes them; a
  // red square crosses it from 8 s to 11 s.
  const fs::path clip = harness_.clip_dir() / "static.mp4";
  make_fixed_camera_clip(clip, {.seconds = 20,
                                .noise = 12,
                                .crossing_start = 8,
                                .crossing_end = 11,
                                .encode = kSurveillanceEncode});
  expect_fixed_camera_uncut(harness_, "static", clip, 8, 11);
}

// Fixed cameras as x264 encodes them by default and as our proxy encoder
// re-encodes them: its keyframes land a few frames short of its 250-frame
// limit, a 30 s clip has only three GOPs, and an object entering the view
// or a clean picture's periodic larger packets are no cut.
TEST_F(GroundTruthTest, FixedCameraMildNoiseDefaultEncode) {
  const fs::path clip = harness_.clip_dir() / "fixed-mild-noise.mp4";
  make_fixed_camera_clip(clip, {});  // 25 fps, 30 s, a 60x60 square from 12 s to 16 s
  expect_fixed_camera_uncut(harness_, "fixed-mild-noise", clip, 12, 16);
}

TEST_F(GroundTruthTest, FixedCameraAtTenFramesPerSecond) {
  const fs::path clip = harness_.clip_dir() / "fixed-10fps.mp4";
  make_fixed_camera_clip(clip, {.fps = 10, .seconds = 20, .crossing_start = 8, .crossing_end = 11});
  expect_fixed_camera_uncut(harness_, "fixed-10fps", clip, 8, 11);
}

TEST_F(GroundTruthTest, StaticCameraWithACleanPicture) {
  // The static clip above without its noise: a clean gradient, as screen
  // recordings, animation, slides and denoised cameras look.
  const fs::path clip = harness_.clip_dir() / "static-clean.mp4";
  make_fixed_camera_clip(clip, {.seconds = 20,
                                .noise = 0,
                                .crossing_start = 8,
                                .crossing_end = 11,
                                .encode = kSurveillanceEncode});
  expect_fixed_camera_uncut(harness_, "static-clean", clip, 8, 11);
}

TEST_F(GroundTruthTest, ScreenRecordingWithADialog) {
  const fs::path clip = harness_.clip_dir() / "screen.mp4";
  make_screen_recording_clip(clip, {});  // a dialog opens from 12 s to 15 s
  expect_fixed_camera_uncut(harness_, "screen", clip, 12, 15);
}

// A fixed camera filmed from a still picture, with shots after it: rare
// events stand only where the camera is fixed and something crosses its
// view, and nowhere across a cut.
struct RareEventCase {
  std::string name;
  std::vector<CameraShot> (*shots)(const std::vector<fs::path>& pictures);
};

void PrintTo(const RareEventCase& c, std::ostream* os) { *os << c.name; }

// A case's name as a test name ("fixed-with-a-cut" -> "fixed_with_a_cut").
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : info.param.name) name += c == '-' ? '_' : c;
  return name;
}

CameraShot still_view(const fs::path& picture, double seconds, std::optional<ShotCrossing> crossing = std::nullopt) {
  CameraShot shot;
  shot.picture = picture;
  shot.seconds = seconds;
  shot.crossing = crossing;
  shot.noise = 3;
  return shot;
}

// Nine minutes of a fixed camera that something crosses at 200 s, then a
// slow zoom-in shot and a slow zoom-out shot of 30 s each.
std::vector<CameraShot> fixed_then_zooms(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = {still_view(pictures[0], 540, ShotCrossing{200, 205})};
  const CameraMove moves[] = {CameraMove::kZoom, CameraMove::kZoomOut};
  for (std::size_t i = 0; i < 2; ++i) {
    CameraShot shot = still_view(pictures[(i + 1) % pictures.size()], 30);
    shot.move = moves[i];
    out.push_back(shot);
  }
  return out;
}

// A fixed camera cut to another fixed camera; something crosses the first
// view up to the cut and the second view soon after it. The cut falls just
// after a sample of the prescan's 2-s grid, whose reach would carry a row
// of the first view past it.
std::vector<CameraShot> fixed_with_a_cut(const std::vector<fs::path>& pictures) {
  return {still_view(pictures[2 % pictures.size()], 200.2, ShotCrossing{196.5, 200.2}),
          still_view(pictures[3 % pictures.size()], 30, ShotCrossing{5, 10})};
}

// A fixed camera knocked 4 px sideways once, at 100 s, and crossed at
// 200 s: still a fixed camera, with nothing to report at the knock.
std::vector<CameraShot> fixed_knocked_once(const std::vector<fs::path>& pictures) {
  CameraShot shot = still_view(pictures[4 % pictures.size()], 300, ShotCrossing{200, 205});
  shot.move = CameraMove::kKnocked;
  shot.knock_at = 100;
  shot.knock_pixels = 4;
  return {shot};
}

const RareEventCase kRareEventCases[] = {
    {"fixed-then-zooms", fixed_then_zooms},
    {"fixed-with-a-cut", fixed_with_a_cut},
    {"fixed-knocked-once", fixed_knocked_once},
};

class RareEventGroundTruthTest : public ::testing::TestWithParam<RareEventCase> {
 protected:
  PipelineHarness harness_;
};

TEST_P(RareEventGroundTruthTest, RareEventsOnlyWhereAFixedViewChanges) {
  const RareEventCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  const std::vector<CameraShot> shots = c.shots(pictures);
  ClipFormat format;
  format.width = 320;
  format.height = 180;
  format.fps = 15;
  const fs::path clip = harness_.clip_dir() / (c.name + ".mp4");
  make_camera_clip(clip, shots, format);
  auto run = harness_.run(clip);
  ASSERT_TRUE(run) << run.error().message();
  print_run(c.name, *run);
  for (const auto& e : run->rare_events) {
    std::fprintf(stderr, "[ground-truth] %s: rare event %s %.2f-%.2f peak %.2f\n", c.name.c_str(), e.kind.c_str(),
                 e.start, e.end, e.peak);
  }
  expect_inside_the_video(*run);

  // The truth: each shot's span, whether its camera is fixed, and where
  // something crosses a fixed view (on the clip's time line).
  struct Span {
    double start, end;
    bool fixed;
  };
  std::vector<Span> spans;
  std::vector<std::pair<double, double>> crossings;
  double t = 0;
  for (const auto& shot : shots) {
    spans.push_back({t, t + shot.seconds, shot.move == CameraMove::kFixed || shot.move == CameraMove::kKnocked});
    if (shot.crossing) crossings.emplace_back(t + shot.crossing->start, t + shot.crossing->end);
    t += shot.seconds;
  }
  const std::vector<double> cuts = cut_times(shots);

  ASSERT_TRUE(run->prescan);
  EXPECT_EQ(run->prescan->route_kind, "rare_event_finder") << "mostly one fixed camera";
  const BoundaryMatch match = match_boundaries(cuts, run->scene_boundaries(), kBoundaryTolerance);
  EXPECT_EQ(match.recall, 1.0) << describe(match, cuts.size(), run->scene_boundaries().size());
  EXPECT_EQ(match.precision, 1.0) << describe(match, cuts.size(), run->scene_boundaries().size());

  // A rare event lies in one shot of a fixed camera, where something
  // crosses it: an event elsewhere is a shot or a camera move taken for one.
  auto expect_where_the_view_changes = [&](std::string_view what, double start, double end) {
    SCOPED_TRACE(fmt::format("{} {:.2f}-{:.2f}", what, start, end));
    const auto in = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
      return start >= s.start - kBoundaryTolerance && end <= s.end + kBoundaryTolerance;
    });
    ASSERT_NE(in, spans.end()) << "reaches across a cut";
    EXPECT_TRUE(in->fixed) << "on a moving camera";
    // The scan samples a few frames a second and merges what changes
    // within a second: an event lies within a second of its crossing.
    const bool at_crossing = std::any_of(crossings.begin(), crossings.end(), [&](const auto& x) {
      return start >= x.first - 1.0 && end <= x.second + 1.0;
    });
    EXPECT_TRUE(at_crossing) << "where nothing crosses the view";
  };
  // No row of any kind reaches across a cut.
  for (const auto& m : run->moments) {
    for (double cut : cuts) {
      EXPECT_FALSE(m.start < cut - kBoundaryTolerance && cut + kBoundaryTolerance < m.end)
          << m.kind << " " << m.start << "-" << m.end << " across the cut at " << cut;
    }
  }
  for (const auto& m : run->moments_of("rare_event")) expect_where_the_view_changes("rare_event row", m.start, m.end);
  for (const auto& e : run->rare_events) expect_where_the_view_changes("rare event", e.start, e.end);
  // Each crossing is found, and each event has its "rare_event" row at its
  // own time, whether or not a provisional moment scored high near it.
  expect_an_event_at_each_crossing(*run, crossings);
  expect_a_row_at_each_rare_event(*run);
}

INSTANTIATE_TEST_SUITE_P(FixedCameras, RareEventGroundTruthTest, ::testing::ValuesIn(kRareEventCases),
                         case_name<RareEventCase>);

}  // namespace
}  // namespace zarvo::engine::ground_truth

namespace zarvo::engine::ground_truth {
namespace {

// Where the truth puts one change of shot: a hard cut's frame (with the
// tolerance of a sample), or a whole fade through black.
struct Change {
  double from = 0;
  double to = 0;
};

// Scenes whatever the scene method: the stored boundaries and the "shot"
// rows come from one list of cuts, every boundary with its shot and every
// shot with its boundary.
struct SceneMethodCase {
  std::string name;
  std::vector<CameraShot> (*shots)(const std::vector<fs::path>& pictures);
  std::vector<Change> (*changes)(const std::vector<CameraShot>& shots);
  std::optional<std::string> method;  // none: the default
};

void PrintTo(const SceneMethodCase& c, std::ostream* os) { *os << c.name; }

CameraShot black_for(const fs::path& picture, double seconds) {
  CameraShot shot = still_view(picture, seconds);
  shot.black = true;
  shot.noise = 0;
  return shot;
}

// Two black frames before the first picture, a fade through a second of
// black, and a hard cut.
std::vector<CameraShot> black_start_and_a_fade(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = {black_for(pictures[0], 2.0 / 25), still_view(pictures[5 % pictures.size()], 6),
                                 black_for(pictures[0], 1), still_view(pictures[6 % pictures.size()], 6),
                                 still_view(pictures[7 % pictures.size()], 6)};
  out[1].fade_out = true;
  out[3].fade_in = true;
  return out;
}

std::vector<Change> fade_and_cut(const std::vector<CameraShot>& shots) {
  const std::vector<double> joins = cut_times(shots);
  // joins: picture at 0.08, black at 6.08, picture at 7.08, cut at 13.08.
  return {{joins[1] - 0.5 - kBoundaryTolerance, joins[2] + 0.5 + kBoundaryTolerance},
          {joins[3] - kBoundaryTolerance, joins[3] + kBoundaryTolerance}};
}

// A minute of black between two shots: a stretch of its own, not a fade.
std::vector<CameraShot> a_minute_of_black(const std::vector<fs::path>& pictures) {
  return {still_view(pictures[8 % pictures.size()], 10), black_for(pictures[0], 60),
          still_view(pictures[9 % pictures.size()], 10)};
}

std::vector<Change> hard_changes(const std::vector<CameraShot>& shots) {
  std::vector<Change> out;
  for (double t : cut_times(shots)) out.push_back({t - kBoundaryTolerance, t + kBoundaryTolerance});
  return out;
}

const SceneMethodCase kSceneMethodCases[] = {
    {"black-start-and-a-fade", black_start_and_a_fade, fade_and_cut, std::nullopt},
    {"black-start-and-a-fade-content-detector", black_start_and_a_fade, fade_and_cut, "ffmpeg"},
    {"a-minute-of-black", a_minute_of_black, hard_changes, std::nullopt},
    {"a-minute-of-black-content-detector", a_minute_of_black, hard_changes, "ffmpeg"},
};

class SceneMethodGroundTruthTest : public ::testing::TestWithParam<SceneMethodCase> {
 protected:
  PipelineHarness harness_;
};

TEST_P(SceneMethodGroundTruthTest, BoundariesAndShotsFromOneListOfCuts) {
  const SceneMethodCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  const std::vector<CameraShot> shots = c.shots(pictures);
  const std::vector<Change> changes = c.changes(shots);
  ClipFormat format;
  format.width = 320;
  format.height = 180;
  format.fps = 25;
  const fs::path clip = harness_.clip_dir() / (c.name + ".mp4");
  make_camera_clip(clip, shots, format);
  records::IngestionOptions options = ground_truth_options();
  options.scene_detection_method = c.method;
  auto run = harness_.run(clip, options);
  ASSERT_TRUE(run) << run.error().message();
  print_run(c.name, *run);
  expect_inside_the_video(*run);

  const std::vector<double> stored = run->scene_boundaries();
  for (double b : stored) {
    const bool inside =
        std::any_of(changes.begin(), changes.end(), [&](const Change& ch) { return b >= ch.from && b <= ch.to; });
    EXPECT_TRUE(inside) << "a stored boundary at " << b << " s where no shot changes";
  }
  for (const auto& ch : changes) {
    const auto n = std::count_if(stored.begin(), stored.end(), [&](double b) { return b >= ch.from && b <= ch.to; });
    EXPECT_EQ(n, 1) << "stored boundaries in the change " << ch.from << "-" << ch.to;
  }
  // One list: a shot at every stored boundary, a stored boundary at every
  // shot.
  const std::vector<StoredMoment> shot_rows = run->moments_of("shot");
  for (double b : stored) {
    const bool shot = std::any_of(shot_rows.begin(), shot_rows.end(),
                                  [&](const StoredMoment& m) { return std::fabs(m.start - b) <= kBoundaryTolerance; });
    EXPECT_TRUE(shot) << "no shot at the stored boundary at " << b << " s";
  }
  for (const auto& m : shot_rows) {
    const bool boundary =
        std::any_of(stored.begin(), stored.end(), [&](double b) { return std::fabs(m.start - b) <= kBoundaryTolerance; });
    EXPECT_TRUE(boundary) << "a shot at " << m.start << " s with no stored boundary";
  }
}

INSTANTIATE_TEST_SUITE_P(SceneMethods, SceneMethodGroundTruthTest, ::testing::ValuesIn(kSceneMethodCases),
                         case_name<SceneMethodCase>);

}  // namespace
}  // namespace zarvo::engine::ground_truth
