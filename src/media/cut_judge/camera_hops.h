// The camera's motion over a stream's pictures, hop after hop.
#pragma once

#include <span>
#include <vector>

#include "media/cut_judge/grid_pass.h"
#include "media/cut_judge/judgement_constants.h"

namespace zarvo::media {

// Whether the camera moved over one hop of a stream's pictures: from its
// first picture (at `from` seconds) to its last (at `to`).
struct CameraHop {
  double from = 0;
  double to = 0;
  bool moved = false;
};

// The camera's motion over `pictures` (in presentation order), hop after
// hop of at least kCameraHopSeconds: a hop moved where the best whole
// shift (on the view between any bars) of its last picture against its
// first, or of the picture kCameraSpanSeconds after its first, is not none
// and takes out at least half of the luma change the two show unshifted.
// Noise, a passer-by and a change of light are taken out by no shift. A
// hop across a cut compares two shots: its caller leaves such hops out.
std::vector<CameraHop> camera_hops(std::span<const TimedPictureGrid> pictures);

}  // namespace zarvo::media
