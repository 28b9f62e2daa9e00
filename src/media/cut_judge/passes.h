// The passes of find_picture_cuts over one clip, and how the judgement is
// made.
//
// The cuts of pictures in presentation order. A picture at t is a hard cut
// when
// - it is another picture than the one before (another_picture, with a
//   threshold of kStepOverLevel times the clip's local level of change, the
//   median mean-cell change between neighbouring pictures within
//   kLevelSeconds of t once the camera's shift between them is taken out,
//   a picture that repeats the one before beside pictures that move (a
//   clip of 10 fps in a 24 fps proxy) left out, and at least
//   kMinCellChange);
// - the new picture holds: every picture of [t, t + kHoldSeconds] is
//   another than the picture before t, and t's picture another than every
//   picture of [t - kHoldSeconds, t) (a flash, a jolt, a frame or two of
//   noise bring the old picture back);
// - and, where the new picture is featureless (a flash of light, a body
//   across the lens), the old one (its structure) does not come back within
//   kReturnSeconds;
// or, where the grid sees too little of the picture change for another
// picture, when a part of a still picture is drawn anew in the one step (a
// slide's new list or chart beside what it keeps): on the fine luma grids
// the read made of both pictures, a region of at least kMinRedrawnShare of
// the picture changed side by side and above one another, whose grid
// cells held over kHoldSeconds before the step and after it, and which
// keeps too little of its old structure for new light (redraw.h).
// Hard cuts closer than kMergeSeconds are one (the one of the largest step
// stays); the cuts into and out of a black (or white) stretch of at most
// kTransitionSeconds (a fade through black, a dip to white) are one, at the
// new picture, or none when the view after it is the view before. The cuts
// into and out of a longer stretch that shows nothing (the lights out on a
// fixed camera, a lost signal) are none when the view after it is the view
// before, and stay two where it is another. Cells black in both pictures compared (the bars of a letterbox) are no part of
// the view, nor are the cells beside them, which a bar may cover in part:
// pictures are compared, and shifts measured, on the rest. A gradual
// change is a run of pictures where the picture kTransitionSeconds / 2
// before is another than the one as far after, with no hard cut near, the
// camera steady enough between them to compare them,
// and the picture between them a blend of the two (kBlendResidual: a
// dissolve or a fade, not a pan or a zoom); where none is found so, the
// same with the pictures kTransitionSeconds before and after (a
// slideshow's dissolve of up to twice kTransitionSeconds).
// Where the camera moves at either end (a moving camera holds no picture
// still), the pictures compared are kMovingHalfSeconds either side, the
// camera's travel between them leaving them half the picture to share (the
// travel measured, or the one their own shots' speeds carry them over the
// time: the travel is measured through the change, where a shift can match a
// dissolve's blends by chance), and each comparison takes the camera's shift
// out: an end holds when its steps from picture to picture, each step's
// shift taken out, change on average no more than a still end of a fixed
// shot may, or, where its camera moves steadily, no more than its shot's own
// steps do beyond it (a pan over detail finer than a grid cell leaves some
// of every step); the ends are other pictures once a shift is taken out,
// whether the shift looked for or the camera's travel between them (the ends
// of a pan are one view moved), and keep too little of each other's
// structure at that travel to be one view under new light (the exposure
// following a pan); and the middle is a blend of the ends, each
// read where its camera has carried it by then at its speed over as long a
// span of its shot as it is carried, and a quarter of a cell or two either
// way, at one of those shifts, and one end as it is at none of them (a
// camera that speeds up between the ends carries the middle off their
// speeds); where none is found so, the same with the pictures twice
// kMovingHalfSeconds either side (a dissolve of 2 s between moving shots,
// whose pictures kMovingHalfSeconds either side of its middle are blends
// themselves). The camera's travel is measured from one kHoldSeconds hop to the
// next, counting only shifts that explain the change (a dissolve's steps
// carry the camera nowhere), so it does not grow with the frame rate. An end
// in a black or white stretch of at most kTransitionSeconds is read beyond
// it (a fade into black and a cut out of it are one change). Runs closer than
// kTransitionSeconds / 2 are one change unless the pictures compared between
// them were one view, and its cut is the picture where half its change has
// come.
//
// The passes, in order: the hard cuts (each picture judged on its own, the
// cuts closer than kMergeSeconds made one); the fades (cuts into and out
// of a short black or white stretch joined); the clip's travel and blank
// stretches; the near runs (gradual changes judged half a transition
// either side); the far runs (a whole transition either side, where no
// near run was found); the placing of each run's cut; and the joining of
// the cuts around a longer stretch that shows nothing. The judgements
// of single pictures are made on up to `threads` threads (judge_each), the
// rest on the calling thread.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "media/cut_judge/clip.h"

namespace zarvo::media::cut_judge {

// A run of pictures [first, end) where a gradual change was judged.
using Run = std::pair<std::size_t, std::size_t>;

// What the passes share, each filling in its part for those after it.
struct CutPasses {
  CutPasses(std::span<const TimedPictureGrid> pictures, std::size_t judge_threads)
      : clip(pictures), threads(judge_threads) {}

  Clip clip;  // its hard cuts once the fades are joined; its travel and blank stretches
  std::size_t threads;
  std::vector<PictureCut> hard;  // the hard cuts before the fades are joined
  std::vector<Run> near_runs;
  // Pictures whose ends half a transition either side do not hold still
  // while the view goes on changing between them: the middle of a longer
  // change, which the far runs look for.
  std::vector<char> unsettled;
  std::vector<Run> far_runs;
};

// The hard cuts into `hard`: each picture judged on its own, and cuts
// closer than kMergeSeconds one, the one of the largest step.
void find_hard_cuts(CutPasses& p);
// The hard cuts into the clip's: a fade out and in through black, or a dip
// to white, is one change.
void join_fades(CutPasses& p);
// The gradual changes judged on the pictures half a transition either side
// (or kMovingHalfSeconds on moving shots), as runs; after the clip's
// travel and blank stretches are measured.
void find_near_runs(CutPasses& p);
// The longer ones, judged a whole transition either side where no near run
// was found.
void find_far_runs(CutPasses& p);
// Every cut: the hard cuts and each run's cut, in time order.
std::vector<PictureCut> place_cuts(const CutPasses& p);
// `cuts` less each pair into and out of a longer stretch that shows
// nothing between two pictures of one view.
std::vector<PictureCut> join_flat_stretches(const CutPasses& p, std::vector<PictureCut> cuts);

}  // namespace zarvo::media::cut_judge
