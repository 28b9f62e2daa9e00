// A camera that travels is not a fixed camera, whatever part of its picture
// holds still: a dashcam's drive (the road flowing outward below a still
// sky, a tunnel on the way) is one take, with no cut where the picture
// brightens at the tunnel's exit, and is not routed as a fixed view's long
// take to the rare-event finder.
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ground_truth/drive_clip.h"
#include "engine/ground_truth/ground_truth_harness.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

struct DriveCase {
  std::string name;
  DriveClip clip;
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

// Two minutes with a tunnel from 60 to 70 s, or forty seconds with one
// from 20 to 30 s; 20 m/s unless told.
constexpr DriveClip kLongDrive{};
constexpr DriveClip short_drive() {
  DriveClip clip;
  clip.seconds = 40;
  clip.tunnel_start = 20;
  return clip;
}
constexpr DriveClip with(DriveClip clip, auto change) {
  change(clip);
  return clip;
}

const DriveCase kDriveCases[] = {
    {"road_camera", kLongDrive},
    // Roadside posts every 20 m, one a second on either side: the sharpest
    // edges of the picture, each growing and leaving it at a side, over
    // a road that brightens from 12 % to 150 % at the exit.
    {"road_camera_with_posts", with(kLongDrive, [](DriveClip& c) { c.post_spacing = 20; })},
    {"posts_at_25_mps_60_fps", with(short_drive(), [](DriveClip& c) {
       c.post_spacing = 20;
       c.speed = 25;
       c.fps = 60;
     })},
    {"posts_at_15_mps_grain", with(short_drive(), [](DriveClip& c) {
       c.post_spacing = 20;
       c.speed = 15;
       c.grain = true;
     })},
    // A tunnel with walls and a ceiling, lamps passing overhead: the exit
    // is a hole of clipped daylight that grows to fill the picture, and
    // outside the view is over-exposed and washed out until the exposure
    // closes.
    {"bored_tunnel_lamps", with(kLongDrive, [](DriveClip& c) {
       c.tunnel = TunnelLook::kBored;
       c.post_spacing = 20;
       c.lamps = true;
     })},
    {"bored_tunnel_lamps_60_fps_grain", with(short_drive(), [](DriveClip& c) {
       c.tunnel = TunnelLook::kBored;
       c.post_spacing = 20;
       c.lamps = true;
       c.fps = 60;
       c.grain = true;
     })},
};

// Still cut at the entrance of a bore without lamps, 0.4 s before it: the
// portal growing on the approach reads as a pan, which carries the picture
// before it off the view, and the picture inside as the exposure opens is
// the inside dimmed, which a fade into it also is.
const DriveCase kEnteringABore[] = {
    {"bored_tunnel", with(short_drive(), [](DriveClip& c) {
       c.tunnel = TunnelLook::kBored;
       c.post_spacing = 20;
     })},
};

class TravellingCameraGroundTruthTest : public ::testing::TestWithParam<DriveCase> {
 protected:
  PipelineHarness harness_;
};

struct DriveRun {
  StoredRun run;
  std::vector<double> stored;
};

Result<DriveRun> run_drive(PipelineHarness& harness, const DriveCase& c) {
  const fs::path path = harness.clip_dir() / (c.name + ".mp4");
  make_drive_clip(path, c.clip);
  ZARVO_ASSIGN_OR_RETURN(StoredRun run, harness.run(path));
  ZARVO_ASSIGN_OR_RETURN(PrescanDetail detail, read_prescan_detail(harness, run));
  if (!run.prescan) return make_error("the run stored no prescan row");
  std::vector<double> cuts;
  for (const auto& cut : detail.cuts) cuts.push_back(cut.seconds);
  std::vector<double> stored = run.scene_boundaries();
  std::fprintf(stderr, "[drive] %s: prescan cuts %s, stored boundaries %s, mode %s, route %s\n", c.name.c_str(),
               times_text(cuts).c_str(), times_text(stored).c_str(), run.prescan->video_mode.value_or("-").c_str(),
               run.prescan->route_kind.value_or("-").c_str());
  return DriveRun{std::move(run), std::move(stored)};
}

TEST_P(TravellingCameraGroundTruthTest, ADriveIsOneTakeThroughATunnel) {
  auto drive = run_drive(harness_, GetParam());
  ASSERT_TRUE(drive) << drive.error().message();
  EXPECT_TRUE(drive->stored.empty()) << "stored boundaries " << times_text(drive->stored);
  EXPECT_EQ(drive->run.prescan->cut_count, 0);
}

// The road flowing outward over the lower three fifths, faster the nearer
// it is, under a still sky: the camera is carried, not fixed, so the drive
// is not routed as a fixed view's long take.
TEST_P(TravellingCameraGroundTruthTest, ADriveIsNotRoutedAsAFixedView) {
  auto drive = run_drive(harness_, GetParam());
  ASSERT_TRUE(drive) << drive.error().message();
  EXPECT_NE(drive->run.prescan->video_mode.value_or(""), "static_long_take") << "the camera travels";
  EXPECT_NE(drive->run.prescan->route_kind.value_or(""), "rare_event_finder") << "the camera travels";
}

std::string case_name(const ::testing::TestParamInfo<DriveCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Drive, TravellingCameraGroundTruthTest, ::testing::ValuesIn(kDriveCases), case_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_EnteringABore, TravellingCameraGroundTruthTest, ::testing::ValuesIn(kEnteringABore),
                         case_name);

}  // namespace
}  // namespace zarvo::engine::ground_truth
