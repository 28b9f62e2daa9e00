// The cuts of a clip's pictures, judged on its pictures' grids alone.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "media/cut_judge/grid_pass.h"
#include "media/cut_judge/judgement_constants.h"

namespace zarvo::media {

struct PictureCut {
  std::size_t picture = 0;  // position in the list given to find_picture_cuts
  double seconds = 0;
  double changed_share = 0;  // share of the picture that changed at the cut, 0..1
  double step = 0;           // mean cell change from the picture before, in levels
  double level = 0;          // the clip's local picture-to-picture change there, in levels
  // The cut ends a change spread over many pictures (a dissolve, a fade
  // through black): `seconds` is its middle.
  bool gradual = false;
};


// The changes of shot among `pictures` (in presentation order, their times
// ascending), each once, in time order:
// - a hard cut at the first picture of the new shot: most of the picture
//   changes, by far more than the clip changes from picture to picture
//   around it, beyond what a shift of the camera explains, its structure
//   lost, and the new picture holds;
// - a change spread over many pictures (a dissolve of up to 4 s between
//   still pictures and 2 s between moving ones, a fade out and in through
//   black, a dip to white) once, `gradual`, at the picture where half of
//   the change has come.
// Shake, pans, zooms and whip pans inside one take, changes of light
// (switched, coloured, swept, an exposure following the camera), a flash,
// a figure passing the lens, an object entering a fixed view and noise are
// none; nor is a fade to black, or a stretch of any length that shows
// nothing (the lights out, a lost signal), that comes back to the view it
// left. Such a stretch between two other views is a shot of its own.
// Changes closer than kMergeSeconds are one. Fewer than two pictures have
// no cut.
//
// The pictures are judged on up to kPictureJudgeThreads threads (fewer on a
// processor with fewer), started and joined within the call; the cuts are
// the same to the bit on any number of threads. How the judgement is made:
// media/cut_judge/passes.h.
std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures);
// The same on up to `threads` threads (1: on the calling thread alone).
std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures, std::size_t threads);
// The most threads find_picture_cuts judges on. The prescan waits for the
// cuts between its stream read and the frames it takes at them, and five
// minutes of slow pans (every picture judged as a moving shot) take half a
// second of one core: 0.19 s on 4 threads, 0.13 s on 8. A judge works out
// afresh what the first pictures of its run read around them, so more
// threads than runs of a clip gain nothing.
inline constexpr std::size_t kPictureJudgeThreads = 8;

}  // namespace zarvo::media
