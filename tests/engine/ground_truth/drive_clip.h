// A dashcam's drive, drawn frame by frame in perspective: the clip a camera
// carried forward makes, for the suites that judge travel and light.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarvo::engine::ground_truth {

// How the drive's tunnel looks from the car.
enum class TunnelLook {
  // Only its light: the same view dims to 12 % of its levels over 0.5 s
  // after the entrance and, at the exit, brightens to 150 % over 0.8 s (an
  // exposure still set for the dark: the sky and the white lines clip,
  // the rest washes out), then settles back to 100 % over 1.5 s.
  kShade,
  // Bored through a hill: the portal grows on the approach, inside are
  // walls and a ceiling lit to 8 % of daylight while the exposure opens by
  // half (the inside at 12 %), and the exit is a hole of clipped daylight
  // that grows to fill the picture; the exposure closes back over 1.5 s
  // once outside.
  kBored,
};

// A straight two-lane road under a still sky (at infinity it does not
// move) over the upper two fifths, the vanishing point left of the centre:
// asphalt with a grain, solid edge lines, a dashed centre line and grass,
// all flowing outward from the vanishing point and faster the nearer they
// are, as a camera 1.3 m above the road at `speed` metres a second sees
// them. The camera enters the tunnel at `tunnel_start` seconds and leaves
// it `tunnel_seconds` later.
struct DriveClip {
  int width = 1280;
  int height = 720;
  int fps = 30;
  double seconds = 120;
  double speed = 20;
  double tunnel_start = 60;
  double tunnel_seconds = 10;
  TunnelLook tunnel = TunnelLook::kShade;
  // White posts 1 m tall beside both edges every `post_spacing` metres
  // (none at 0): the sharpest edges of the picture, each growing and
  // leaving it at a side.
  double post_spacing = 0;
  // A row of lamps along a bored tunnel's ceiling every 8 m, each leaving
  // the picture over the top, with pools of their light on the road.
  bool lamps = false;
  // Sensor grain (more in the dark, where the exposure is opened) under a
  // coarse encoder's blocks.
  bool grain = false;
};
void make_drive_clip(const std::filesystem::path& out, const DriveClip& clip);

}  // namespace zarvo::engine::ground_truth
