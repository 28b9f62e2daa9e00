// The kinds of change a cut judge must tell apart, through the real
// pipeline on clips made at test time from still pictures: a change of
// light on a fixed view is no cut (lights off and on under gain noise,
// coloured stage light, a light switched on, a switch to infrared,
// exposure settling, headlights sweeping a night view); shots shorter than
// a second are each a shot; a cut between two fast pans is a cut and a whip
// pan inside one take (between fixed views or slow pans) is none; a
// dissolve or a fade through black gives one boundary, inside it, between
// fixed and between panning shots. Scored against the generated truth:
// the stored scene boundaries and the prescan's cuts, recall and precision.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "support/ffmpeg_fixture.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

// A hard cut's boundary is stored within this of the cut's frame.
constexpr double kCutTolerance = 0.1;

std::vector<double> prescan_cuts(const PrescanDetail& detail) {
  std::vector<double> out;
  for (const auto& c : detail.cuts) out.push_back(c.seconds);
  return out;
}

// One still picture filmed by a fixed camera whose light the filters after
// the scale change (each with its own times), encoded as a camera would.
struct LitView {
  std::size_t picture = 0;
  double seconds = 20;
  std::string light;  // filters on the scaled yuv picture
};

void make_lit_view_clip(const fs::path& out, const fs::path& picture, const LitView& view, const ClipFormat& format) {
  fs::create_directories(out.parent_path());
  const fs::path canvas = out.parent_path() / fmt::format("{}-{}x{}.bmp", picture.stem().string(), format.width,
                                                          format.height);
  if (!fs::exists(canvas)) {
    testing::run_ffmpeg({"-i", picture.string(), "-vf",
                         fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}", format.width,
                                     format.height),
                         "-frames:v", "1", "-pix_fmt", "bgr24", canvas.string()});
  }
  std::vector<std::string> args = {"-loop", "1", "-framerate", std::to_string(format.fps), "-t",
                                   fmt::format("{}", view.seconds), "-i", canvas.string(), "-vf",
                                   fmt::format("format=yuv420p,{},format=yuv420p", view.light)};
  args.insert(args.end(), format.encode.begin(), format.encode.end());
  args.push_back(out.string());
  testing::run_ffmpeg(args);
}

ClipFormat small_format(int fps = 25) {
  ClipFormat f;
  f.width = 320;
  f.height = 180;
  f.fps = fps;
  f.encode = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  return f;
}

// The same at 640 x 360.
ClipFormat wide_format(int fps) {
  ClipFormat f = small_format(fps);
  f.width = 640;
  f.height = 360;
  return f;
}

struct LightCase {
  std::string name;
  LitView view;
};

void PrintTo(const LightCase& c, std::ostream* os) { *os << c.name; }

// Temporal gain noise over the whole clip, as a camera's sensor gives.
const std::string kSensorNoise = "noise=alls=6:allf=t";

const LightCase kLightCases[] = {
    // A garage: the lights go off at 7 s (the gain lifts the dark picture
    // and its noise) and on again at 14 s.
    {"lights-off-and-on",
     {0, 20,
      "eq=contrast=0.3:brightness=-0.12:enable='between(t,7,14)',noise=alls=22:allf=t:enable='between(t,7,14)'," +
          kSensorNoise}},
    // A stage under a light that turns red, green and blue every 1.5 s.
    {"coloured-stage-light",
     {1, 18,
      "colorchannelmixer=rr=1:gg=0.3:bb=0.2:enable='lt(mod(t,4.5),1.5)',"
      "colorchannelmixer=rr=0.25:gg=1:bb=0.3:enable='between(mod(t,4.5),1.5,3)',"
      "colorchannelmixer=rr=0.2:gg=0.35:bb=1:enable='gte(mod(t,4.5),3)'"}},
    // A dark room until a light is switched on at 10 s.
    {"light-switched-on", {2, 20, "eq=contrast=0.35:brightness=-0.2:enable='lt(t,10)'," + kSensorNoise}},
    // A night camera switching to infrared at 10 s: grey, flatter, brighter.
    {"switch-to-infrared", {3, 20, "hue=s=0:enable='gte(t,10)',eq=contrast=0.7:brightness=0.15:enable='gte(t,10)'," + kSensorNoise}},
    // A door opens at 10 s: the picture is overexposed and the exposure
    // settles in 0.25 s.
    {"exposure-settling",
     {4, 20, "eq=brightness='if(gte(t,10),0.1+0.3*max(0,1-(t-10)/0.25),0)':contrast=1.2:eval=frame," + kSensorNoise}},
    // A night view: a car's headlights sweep in from the left (8-9 s),
    // stand lighting the middle of the view sixfold while it waits, and
    // sweep out to the right (14-14.8 s).
    {"headlights-sweeping-a-night-view",
     {5, 20,
      "eq=contrast=0.4:brightness=-0.2,"
      "geq=lum='min(255,lum(X,Y)*(1+5*between(T,8,14.8)*exp(-pow(X-W*if(lt(T,9),0.5*(T-8),"
      "if(lt(T,14),0.5,0.5+(T-14)/0.8)),2)/(2*pow(W/3,2)))))':cb='cb(X,Y)':cr='cr(X,Y)'," +
          kSensorNoise}},
};

class LightGroundTruthTest : public ::testing::TestWithParam<LightCase> {
 protected:
  PipelineHarness harness_;
};

// A case's name as a test name ("lights-off-and-on" -> "lights_off_and_on").
template <typename Case>
std::string test_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : info.param.name) name += c == '-' ? '_' : c;
  return name;
}

TEST_P(LightGroundTruthTest, AChangeOfLightIsNoCut) {
  const LightCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  const fs::path path = harness_.clip_dir() / (c.name + ".mp4");
  make_lit_view_clip(path, pick(pictures, c.view.picture), c.view, small_format());
  auto run = harness_.run(path);
  ASSERT_TRUE(run) << run.error().message();
  auto detail = read_prescan_detail(harness_, *run);
  ASSERT_TRUE(detail) << detail.error().message();
  ASSERT_TRUE(run->prescan);
  const std::vector<double> stored = run->scene_boundaries();
  std::fprintf(stderr, "[light] %s: prescan cuts %s, stored boundaries %s, route %s\n", c.name.c_str(),
               times_text(prescan_cuts(*detail)).c_str(), times_text(stored).c_str(),
               run->prescan->route_kind.value_or("-").c_str());
  EXPECT_TRUE(detail->cuts.empty()) << "prescan cuts " << times_text(prescan_cuts(*detail));
  EXPECT_EQ(run->prescan->cut_count, 0);
  EXPECT_TRUE(stored.empty()) << "stored boundaries " << times_text(stored);
  EXPECT_TRUE(run->moments_of("shot").empty()) << "a fixed view has no shot to start";
}

INSTANTIATE_TEST_SUITE_P(Light, LightGroundTruthTest, ::testing::ValuesIn(kLightCases), test_name<LightCase>);

// Edited clips whose every join is a hard cut.
struct EditCase {
  std::string name;
  std::vector<CameraShot> (*shots)(const std::vector<fs::path>& pictures);
  ClipFormat format;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Nine cuts 0.4 to 0.8 s apart between two longer shots.
std::vector<CameraShot> nine_fast_cuts(const std::vector<fs::path>& pictures) {
  const double seconds[] = {2.0, 0.4, 0.6, 0.8, 0.5, 0.7, 0.4, 0.6, 0.8, 2.0};
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < std::size(seconds); ++i) out.push_back(filmed(pick(pictures, i), seconds[i]));
  return out;
}

// Twelve shots of 0.6 s between two longer shots.
std::vector<CameraShot> twelve_short_shots(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = {filmed(pick(pictures, 0), 1.5)};
  for (std::size_t i = 1; i <= 12; ++i) out.push_back(filmed(pick(pictures, i), 0.6));
  out.push_back(filmed(pick(pictures, 13), 1.5));
  return out;
}

// Eight fast pans (a width a second) with hard cuts between them.
std::vector<CameraShot> fast_pans(const std::vector<fs::path>& pictures) {
  const double seconds[] = {2.0, 1.6, 2.4, 1.8, 2.2, 1.5, 2.6, 2.0};
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    CameraShot pan = filmed(pick(pictures, i), seconds[i], CameraMove::kPan);
    pan.pan_speed = 1.0;
    out.push_back(pan);
  }
  return out;
}

// Eight fast tilts (a height a second) with hard cuts between them.
std::vector<CameraShot> fast_tilts(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = fast_pans(pictures);
  for (CameraShot& shot : out) shot.move = CameraMove::kTilt;
  return out;
}

const EditCase kEditCases[] = {
    {"nine-cuts-under-a-second-apart", nine_fast_cuts, small_format(25)},
    {"twelve-shots-of-600-ms", twelve_short_shots, small_format(30)},
    {"cuts-between-fast-pans", fast_pans, small_format(25)},
    // A camera of 10 fps: the 24 fps proxy shows each picture two or three
    // times, and the pan moves by a fifth of the width between them.
    {"cuts-between-fast-pans-10fps", fast_pans, small_format(10)},
    {"cuts-between-fast-tilts", fast_tilts, small_format(25)},
    {"cuts-between-fast-pans-interlaced", fast_pans, interlaced(wide_format(50))},
    {"cuts-between-fast-pans-exposure", fast_pans, exposure_swings(wide_format(30))},
    // A match on television: the channel's logo and the score stay put
    // over the pans and across the cuts.
    {"cuts-between-fast-pans-under-broadcast-graphics", fast_pans, broadcast(small_format(25))},
};

class EditGroundTruthTest : public ::testing::TestWithParam<EditCase> {
 protected:
  PipelineHarness harness_;
};

// Every hard cut is found by the prescan and stored as a boundary within
// kCutTolerance, and nothing else is.
TEST_P(EditGroundTruthTest, EveryCutFoundAndStored) {
  const EditCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_GE(pictures.size(), 3u);
  const std::vector<CameraShot> shots = c.shots(pictures);
  auto made = run_camera_clip(harness_, c.name, shots, c.format);
  ASSERT_TRUE(made) << made.error().message();
  const StoredRun* run = &made->run;
  const PrescanDetail* detail = &made->detail;
  ASSERT_TRUE(run->prescan);
  expect_changes_found_and_stored("edit " + c.name, cut_times(shots), *run, *detail, kCutTolerance);
}

INSTANTIATE_TEST_SUITE_P(Edits, EditGroundTruthTest, ::testing::ValuesIn(kEditCases), test_name<EditCase>);

// A whip pan inside one take: the camera pans at `speed` (widths a second,
// 0 for a fixed view), whips one and a half widths on in 0.4 s at 5 s, and
// pans on at `speed`. Where it pans either side, the camera is steady at
// both ends of the span a dissolve is judged on and travels far further
// between them than their speed carries it.
struct WhipCase {
  std::string name;
  double speed = 0;
};

void PrintTo(const WhipCase& c, std::ostream* os) { *os << c.name; }

const WhipCase kWhipCases[] = {
    {"between-fixed-views", 0},
    {"between-pans", 0.3},
};

class WhipPanGroundTruthTest : public ::testing::TestWithParam<WhipCase> {};

TEST_P(WhipPanGroundTruthTest, AWhipPanInsideOneTakeIsNoCut) {
  const WhipCase& c = GetParam();
  PipelineHarness harness;
  const std::vector<fs::path> pictures = still_pictures(harness.clip_dir() / "pictures");
  ASSERT_FALSE(pictures.empty());
  const ClipFormat format = small_format(25);
  const fs::path dir = harness.clip_dir();
  fs::create_directories(dir);
  const fs::path canvas = dir / "whip-canvas.bmp";
  constexpr double kSeconds = 10;
  constexpr double kWhipWidths = 1.5;
  const int whip = static_cast<int>(format.width * kWhipWidths);
  const int panned = static_cast<int>(std::ceil(format.width * c.speed * (kSeconds - 0.4)));
  const int strip = format.width + whip + panned + 2;
  testing::run_ffmpeg({"-i", pick(pictures, 6).string(), "-vf",
                       fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}", strip,
                                   format.height),
                       "-frames:v", "1", "-pix_fmt", "bgr24", canvas.string()});
  const fs::path path = dir / "whip-pan.mp4";
  const double pixels_a_second = format.width * c.speed;
  std::vector<std::string> args = {
      "-loop", "1", "-framerate", std::to_string(format.fps), "-t", fmt::format("{}", kSeconds), "-i",
      canvas.string(), "-vf",
      fmt::format("crop={0}:{1}:x='{3}*min(t,5)+{3}*max(0,t-5.4)+if(lt(t,5),0,if(lt(t,5.4),(t-5)/0.4*{2},{2}))'"
                  ":y=0,format=yuv420p",
                  format.width, format.height, whip, pixels_a_second)};
  args.insert(args.end(), format.encode.begin(), format.encode.end());
  args.push_back(path.string());
  testing::run_ffmpeg(args);
  auto run = harness.run(path);
  ASSERT_TRUE(run) << run.error().message();
  auto detail = read_prescan_detail(harness, *run);
  ASSERT_TRUE(detail) << detail.error().message();
  const std::vector<double> stored = run->scene_boundaries();
  std::fprintf(stderr, "[whip] %s: prescan cuts %s, stored boundaries %s\n", c.name.c_str(),
               times_text(prescan_cuts(*detail)).c_str(), times_text(stored).c_str());
  EXPECT_TRUE(detail->cuts.empty()) << "prescan cuts " << times_text(prescan_cuts(*detail));
  EXPECT_TRUE(stored.empty()) << "stored boundaries " << times_text(stored);
}

INSTANTIATE_TEST_SUITE_P(WhipPans, WhipPanGroundTruthTest, ::testing::ValuesIn(kWhipCases), test_name<WhipCase>);

// Gradual changes: each must give exactly one boundary, inside it (with the
// tolerance of a cut at either end), and the hard cuts theirs.
struct TransitionCase {
  std::string name;
  std::vector<CameraShot> (*shots)(const std::vector<fs::path>& pictures);
  ClipFormat format = small_format(25);
};

void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

// A slideshow: 3.5 s slides joined by cross-dissolves of 0.5 to 2 s.
std::vector<CameraShot> dissolving_slideshow(const std::vector<fs::path>& pictures) {
  const double dissolves[] = {0.5, 1.0, 1.5, 2.0, 1.0, 0.5, 1.0};
  std::vector<CameraShot> out = {filmed(pick(pictures, 0), 3.5)};
  for (std::size_t i = 0; i < std::size(dissolves); ++i) {
    CameraShot slide = filmed(pick(pictures, i + 1), 3.5 + dissolves[i]);
    slide.dissolve = dissolves[i];
    out.push_back(slide);
  }
  return out;
}

// A slideshow's longer cross-dissolves, of 2.5 to 4 s, with each slide
// alone for 3 s between them (a shot overlaps the one before by its
// dissolve).
std::vector<CameraShot> long_dissolves(const std::vector<fs::path>& pictures) {
  const double dissolves[] = {2.5, 3.0, 4.0, 3.0};
  constexpr std::size_t kCount = std::size(dissolves);
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i <= kCount; ++i) {
    const double in = i > 0 ? dissolves[i - 1] : 0.0;
    const double out_of = i < kCount ? dissolves[i] : 0.0;
    CameraShot slide = filmed(pick(pictures, i), in + 3 + out_of);
    slide.dissolve = in;
    out.push_back(slide);
  }
  return out;
}

// The same under a camera's heavy sensor noise.
std::vector<CameraShot> noisy_long_dissolves(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = long_dissolves(pictures);
  for (auto& shot : out) shot.noise = 12;
  return out;
}

// Hard cuts, two fades out and in through black (one with a held black)
// and 1-s dissolves, one after the other.
std::vector<CameraShot> mixed_transitions(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out;
  std::size_t p = 0;
  auto add = [&](double seconds) -> CameraShot& {
    out.push_back(filmed(pick(pictures, p++), seconds));
    return out.back();
  };
  add(3);
  add(3);                       // hard cut at 3
  add(4).fade_out = true;       // fade out 9.5-10
  add(4).fade_in = true;        // fade in 10-10.5
  add(4).dissolve = 1;          // dissolve
  add(4).fade_out = true;       // hard cut, then a fade out
  CameraShot& black = add(0.8);  // held black
  black.black = true;
  add(4).fade_in = true;
  add(4).dissolve = 1;
  add(4);                        // hard cut
  add(4).dissolve = 1;
  return out;
}

// A hard cut, then a 1.5-s and a 0.5-s dissolve with two seconds of a
// still view between them.
std::vector<CameraShot> close_dissolves(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = {filmed(pick(pictures, 0), 3), filmed(pick(pictures, 1), 4)};
  out.push_back(filmed(pick(pictures, 2), 4));
  out.back().dissolve = 1.5;
  out.push_back(filmed(pick(pictures, 3), 3));
  out.back().dissolve = 0.5;
  return out;
}

// Editors' dips to white, one straight through and one holding the white
// for 0.6 s, between hard cuts and a dissolve: white is as featureless as
// black, but it is no black for the fade join to know.
std::vector<CameraShot> dips_to_white(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out;
  std::size_t p = 0;
  auto add = [&](double seconds) -> CameraShot& {
    out.push_back(filmed(pick(pictures, p++), seconds));
    out.back().through_white = true;
    return out.back();
  };
  add(3);
  add(4).fade_out = true;  // hard cut at 3, dip to white 6.5-7.5
  add(4).fade_in = true;
  add(4).fade_out = true;  // hard cut at 11
  CameraShot& white = add(0.6);
  white.black = true;      // held white 15-15.6
  add(4).fade_in = true;
  add(4).dissolve = 1;
  return out;
}

// The same under a camera's heavy sensor noise, which a fade does not dim:
// the fade's last pictures are noise over a dying picture, and the black is
// noise over black.
std::vector<CameraShot> noisy_transitions(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = mixed_transitions(pictures);
  for (auto& shot : out) shot.noise = 12;
  return out;
}

// Dissolves of 2 s between slow pans: the pictures either side of the
// middle that a 1-s dissolve is judged on are still blends of the two
// shots here.
std::vector<CameraShot> long_dissolving_pans(const std::vector<fs::path>& pictures) {
  const double speeds[] = {0.06, 0.06, 0.1, 0.05, 0};
  return dissolving_pans_at(pictures, speeds, 2);
}

// The same between pans of a fifth and a quarter of the width a second,
// which carry the view some 9 cells across, over half the width, between
// the pictures 1.25 s either side of a dissolve's middle.
std::vector<CameraShot> long_dissolving_fast_pans(const std::vector<fs::path>& pictures) {
  const double speeds[] = {0.2, 0.25, 0.2, 0.25, 0};
  return dissolving_pans_at(pictures, speeds, 2);
}

// Pans of a twentieth and a tenth of the width a second, the last one
// dissolving into a fixed view.
std::vector<CameraShot> dissolving_pans(const std::vector<fs::path>& pictures) {
  const double speeds[] = {0.05, 0.05, 0.1, 0.1, 0};
  return dissolving_pans_at(pictures, speeds);
}

// Pans of a fifth and a quarter of the width a second: a pan's steps then
// cross fine texture by a fraction of a grid cell each, and the camera
// travels some five cells between the pictures a dissolve is judged on.
std::vector<CameraShot> dissolving_fast_pans(const std::vector<fs::path>& pictures) {
  const double speeds[] = {0.25, 0.25, 0.2, 0.2, 0.25, 0};
  return dissolving_pans_at(pictures, speeds);
}

// Pans of 0.3 to 0.4 of the width a second: the camera travels six cells
// and more between the pictures a dissolve is judged on, beyond the shifts
// looked for between two pictures, while the two still share most of the
// view.
std::vector<CameraShot> dissolving_faster_pans(const std::vector<fs::path>& pictures) {
  const double speeds[] = {0.35, 0.35, 0.3, 0.3, 0.4, 0};
  return dissolving_pans_at(pictures, speeds);
}

// The dips under a camera's heavy noise: the judge's cut out of the held
// white then stands a picture into the fade in.
std::vector<CameraShot> noisy_dips_to_white(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out = dips_to_white(pictures);
  for (auto& shot : out) shot.noise = 12;
  return out;
}

// Where each join's one boundary may stand: a hard cut's frame, a
// dissolve's span, or a fade's whole span from the start of the fade out
// to the end of the fade in.
std::vector<ShotChange> changes_of(const std::vector<CameraShot>& shots) {
  std::vector<ShotChange> out;
  const std::vector<double> starts = join_starts(shots);
  for (std::size_t i = 0; i + 1 < shots.size(); ++i) {
    const CameraShot& before = shots[i];
    const CameraShot& after = shots[i + 1];
    const double join = starts[i];
    if (after.dissolve > 0) {
      out.push_back({join - kCutTolerance, join + after.dissolve + kCutTolerance});
    } else if (before.fade_out && after.black) {
      continue;  // one change with the fade in after the black
    } else if (before.black) {
      const double fade_start = join - before.seconds - 0.5;
      out.push_back({fade_start - kCutTolerance, join + (after.fade_in ? 0.5 : 0) + kCutTolerance});
    } else if (before.fade_out || after.fade_in) {
      out.push_back({join - (before.fade_out ? 0.5 : 0) - kCutTolerance,
                     join + (after.fade_in ? 0.5 : 0) + kCutTolerance});
    } else {
      out.push_back({join - kCutTolerance, join + kCutTolerance});
    }
  }
  return out;
}

const TransitionCase kTransitionCases[] = {
    {"dissolving-slideshow", dissolving_slideshow},
    {"long-dissolves", long_dissolves},
    {"long-dissolves-30fps-640", long_dissolves, wide_format(30)},
    {"noisy-long-dissolves", noisy_long_dissolves, wide_format(30)},
    {"hard-cuts-fades-and-dissolves", mixed_transitions},
    // The camera's travel between the pictures a dissolve is judged on is
    // measured over 20 pictures at 10 fps and 120 at 60.
    {"close-dissolves-10fps", close_dissolves, small_format(10)},
    {"close-dissolves-60fps", close_dissolves, small_format(60)},
    {"hard-cuts-fades-and-dissolves-10fps", mixed_transitions, small_format(10)},
    {"dissolves-between-pans", dissolving_pans},
    {"dissolves-between-fast-pans", dissolving_fast_pans},
    {"dissolves-between-fast-pans-24fps-640", dissolving_fast_pans, wide_format(24)},
    {"dissolves-between-faster-pans-30fps-640", dissolving_faster_pans, wide_format(30)},
    {"long-dissolves-between-pans", long_dissolving_pans},
    {"long-dissolves-between-pans-24fps-640", long_dissolving_pans, wide_format(24)},
    {"long-dissolves-between-pans-10fps", long_dissolving_pans, small_format(10)},
    {"long-dissolves-between-pans-60fps", long_dissolving_pans, small_format(60)},
    {"long-dissolves-between-fast-pans", long_dissolving_fast_pans},
    // At 320 wide, a hop of the camera's travel through the 0.3 to 0.4
    // dissolve matches a shift of 3 cells down by chance.
    {"dissolves-between-faster-pans", dissolving_faster_pans},
    {"noisy-hard-cuts-fades-and-dissolves", noisy_transitions, wide_format(30)},
    {"dips-to-white", dips_to_white},
    {"dips-to-white-30fps-640", dips_to_white, wide_format(30)},
    {"noisy-dips-to-white", noisy_dips_to_white, wide_format(30)},
    // The bars' edges are the sharpest gradients of every picture, in
    // every shot alike.
    {"letterboxed-cuts-fades-and-dissolves", mixed_transitions, letterboxed(wide_format(25))},
    {"pillarboxed-cuts-fades-and-dissolves", mixed_transitions, pillarboxed(small_format(25))},
    // A phone's portrait picture in a landscape frame: six cells wide, the
    // outer two part bar.
    {"portrait-pillarboxed-cuts-fades-and-dissolves", mixed_transitions, pillarboxed(wide_format(30), 9.0 / 16.0)},
};

class TransitionGroundTruthTest : public ::testing::TestWithParam<TransitionCase> {
 protected:
  PipelineHarness harness_;
};

TEST_P(TransitionGroundTruthTest, OneBoundaryInsideEachChange) {
  const TransitionCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_GE(pictures.size(), 3u);
  const std::vector<CameraShot> shots = c.shots(pictures);
  const std::vector<ShotChange> changes = changes_of(shots);
  auto made = run_camera_clip(harness_, c.name, shots, c.format);
  ASSERT_TRUE(made) << made.error().message();
  const StoredRun* run = &made->run;
  const PrescanDetail* detail = &made->detail;
  const std::vector<double> found = prescan_cuts(*detail);
  const std::vector<double> stored = run->scene_boundaries();
  std::fprintf(stderr, "[transition] %s: changes %s\n", c.name.c_str(), changes_text(changes).c_str());
  std::fprintf(stderr, "[transition] %s: prescan cuts %s, stored boundaries %s\n", c.name.c_str(),
               times_text(found).c_str(), times_text(stored).c_str());
  for (const auto* list : {&found, &stored}) {
    SCOPED_TRACE(list == &found ? "prescan cuts" : "stored boundaries");
    for (double b : *list) {
      EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                              [&](const ShotChange& ch) { return b >= ch.from && b <= ch.to; }))
          << "a boundary at " << b << " s inside a shot";
    }
    for (const auto& ch : changes) {
      EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](double b) { return b >= ch.from && b <= ch.to; }), 1)
          << "boundaries in the change " << ch.from << "-" << ch.to;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transitions, TransitionGroundTruthTest, ::testing::ValuesIn(kTransitionCases),
                         test_name<TransitionCase>);

}  // namespace
}  // namespace zarvo::engine::ground_truth
