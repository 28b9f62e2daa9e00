// Hard cuts between fast pans, through the real pipeline: clips of eight to
// ten shots, each a photograph panned across at up to 0.8 of the width a
// second, to the right or the left, sharp or with the motion blur a
// shutter gives, and a zoom among them. Every cut is a cut to the eye (the
// pictures either side are unlike), so every one must be stored, and the
// camera's travel inside a pan must give none.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

// A hard cut's boundary is stored within this of the cut's frame (the
// tolerance of the other cut tests).
constexpr double kCutTolerance = 0.1;

// One shot of a case: its camera's speed (widths a second, negative to the
// left; 0 with a zoom), its blur in frames, and whether it zooms instead.
struct Leg {
  double speed = 0;
  int blur = 0;
  bool zoom = false;
};

struct PanCutCase {
  std::string name;
  int fps = 50;
  std::vector<Leg> legs;
  // The pictures filmed, cycled over the shots (none: each shot its own),
  // and the first shot's place in kLengths.
  std::vector<std::size_t> pictures = {};
  std::size_t first_length = 0;
};

void PrintTo(const PanCutCase& c, std::ostream* os) { *os << c.name; }

ClipFormat pan_format(int fps) {
  ClipFormat f;
  f.width = 640;
  f.height = 360;
  f.fps = fps;
  f.encode = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  return f;
}

// Shot lengths between 1.2 and 2.2 s, so that the cuts fall at no regular
// beat and each pan travels over a width or more.
constexpr double kLengths[] = {2.0, 1.4, 1.8, 1.2, 2.2, 1.6, 1.3, 2.0, 1.5, 1.9};

std::vector<CameraShot> shots_of(const PanCutCase& c, const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < c.legs.size(); ++i) {
    const Leg& leg = c.legs[i];
    const std::size_t picture = c.pictures.empty() ? i : c.pictures[i % c.pictures.size()];
    CameraShot shot = filmed(pick(pictures, picture), kLengths[(c.first_length + i) % std::size(kLengths)],
                             leg.zoom ? CameraMove::kZoom : CameraMove::kPan);
    shot.pan_speed = leg.speed;
    shot.blur_frames = leg.blur;
    out.push_back(shot);
  }
  return out;
}

// 1280 wide at 50 fps, a pan of 1000 px/s is 0.78 of the width a second
// and one of 680 px/s 0.53; 640 wide, 512 px/s is 0.8.
const PanCutCase kPanCutCases[] = {
    {"opposite-ways-0.78-and-0.53-50fps", 50,
     {{0.78}, {-0.53}, {0.78}, {-0.53}, {0.78}, {-0.53}, {0.78}, {-0.53}, {0.78}}},
    // Two smooth photographs of like tones (a meadow, rain drops on green)
    // in turn: under the threshold the fast pans' level sets, a shift of
    // four cells across and three down lines up the old picture with the
    // new one's second picture by chance.
    {"opposite-ways-0.78-and-0.53-like-tones-50fps", 50,
     {{0.78}, {-0.53}, {0.78}, {-0.53}, {0.78}, {-0.53}, {0.78}, {-0.53}},
     {5, 7},
     1},
    {"opposite-ways-0.8-blurred-25fps", 25,
     {{0.8, 3}, {-0.8, 3}, {0.8, 3}, {-0.8, 3}, {0.8, 3}, {-0.8, 3}, {0.8, 3}, {-0.8, 3}}},
    {"same-way-right-0.8-blurred-50fps", 50,
     {{0.8, 5}, {0.8, 5}, {0.8, 5}, {0.8, 5}, {0.8, 5}, {0.8, 5}, {0.8, 5}, {0.8, 5}}},
    {"same-way-left-0.8-25fps", 25, {{-0.8}, {-0.8}, {-0.8}, {-0.8}, {-0.8}, {-0.8}, {-0.8}, {-0.8}, {-0.8}}},
    {"mixed-speeds-and-ways-blurred-50fps", 50,
     {{0.8, 4}, {-0.4, 2}, {0.6, 3}, {-0.8, 4}, {0.3, 2}, {-0.7, 4}, {0.5, 3}, {-0.6, 3}, {0.8, 4}, {-0.8, 4}}},
    {"zoom-beside-fast-pans-25fps", 25,
     {{0.8, 3}, {0, 0, true}, {-0.8, 3}, {0, 0, true}, {0.8}, {-0.8, 3}, {0, 0, true}, {0.8, 3}}},
};

template <typename Case>
std::string test_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : info.param.name) name += (c == '-' || c == '.') ? '_' : c;
  return name;
}

class PanCutGroundTruthTest : public ::testing::TestWithParam<PanCutCase> {
 protected:
  PipelineHarness harness_;
};

// Every cut is found by the prescan and stored as a boundary within
// kCutTolerance, nothing else is, and no Moment runs across a cut.
TEST_P(PanCutGroundTruthTest, EveryCutBetweenPansFoundAndNoneInside) {
  const PanCutCase& c = GetParam();
  const std::vector<fs::path> pictures = still_pictures(harness_.clip_dir() / "pictures");
  ASSERT_GE(pictures.size(), 3u);
  const std::vector<CameraShot> shots = shots_of(c, pictures);
  auto made = run_camera_clip(harness_, c.name, shots, pan_format(c.fps));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->run.prescan);
  expect_changes_found_and_stored("pan-cuts " + c.name, cut_times(shots), made->run, made->detail, kCutTolerance);
}

INSTANTIATE_TEST_SUITE_P(PanCuts, PanCutGroundTruthTest, ::testing::ValuesIn(kPanCutCases),
                         test_name<PanCutCase>);

}  // namespace
}  // namespace zarvo::engine::ground_truth
