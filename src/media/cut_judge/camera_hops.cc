#include "media/cut_judge/camera_hops.h"

#include <cmath>

#include "media/cut_judge/shift_search.h"

namespace zarvo::media {

std::vector<CameraHop> camera_hops(std::span<const TimedPictureGrid> pictures) {
  // The camera moved from picture i to j where a whole shift takes out
  // half of the luma change (grid_shift's `explained`); two pictures alike
  // on the view have no change to take out.
  auto explained = [&](std::size_t i, std::size_t j) {
    const PlaneGrid& a = pictures[i].grid.luma;
    const PlaneGrid& b = pictures[j].grid.luma;
    bool explains = false;
    const cut_judge::Shift s = cut_judge::grid_shift(a, b, &explains);
    return explains && (std::lround(s.x) != 0 || std::lround(s.y) != 0) &&
           cut_judge::luma_cost_between(a, b, 0, 0) > 0;
  };
  std::vector<CameraHop> hops;
  std::size_t first = 0;
  std::size_t longer = 0;
  for (std::size_t k = 1; k < pictures.size(); ++k) {
    if (pictures[k].seconds - pictures[first].seconds < kCameraHopSeconds) continue;
    while (longer + 1 < pictures.size() && pictures[longer].seconds - pictures[first].seconds < kCameraSpanSeconds) {
      ++longer;
    }
    const bool spans = pictures[longer].seconds - pictures[first].seconds >= kCameraSpanSeconds;
    const bool moved = explained(first, k) || (spans && explained(first, longer));
    hops.push_back({pictures[first].seconds, pictures[k].seconds, moved});
    first = k;
  }
  return hops;
}

}  // namespace zarvo::media
