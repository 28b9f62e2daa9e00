// A part of a still picture drawn anew in one step: a screen recording's
// new slide on the same template, a new list of bullets or a new chart
// beside a kept diagram. The grid sees a quarter or half of its cells
// change, as it does for a figure entering a fixed view, a pointer over
// fine detail or a video call's speaker border moving to another tile,
// none of which is a cut. The fine luma grid tells them apart: a region
// drawn anew changes fine cells side by side and above one another, all in
// the one step, and holds still before and after it, where a line or a
// pointer changes a cell's width at most, and whatever moves in the view
// (a figure, a scroll, a shake) changes the same cells again within a hold.
#pragma once

#include <span>

#include "media/cut_judge/grid_pass.h"

namespace zarvo::media::cut_judge {

// Whether the step from `before` to `after` leaves the grid in doubt, so
// that the fine grids of both pictures are wanted: the step moves the mean
// cell by kLeastCandidateStep or more (it can hold a change of picture),
// changes a part of the picture (kMinRedrawnShare of the cells or more by
// over kMinCellChange: a region drawn anew changes at least the grid cells
// it lies in, where a fade's step moves every cell a little) and leaves a
// share kMinKeptShare of the cells as they were (what a redraw keeps of the
// picture: the background, the template, the side not drawn anew), where a
// pan, a shake or new light moves nearly every cell.
bool fine_grid_wanted(const PictureGrid& before, const PictureGrid& after);

// The pictures a redraw at a step is judged on.
struct RedrawStep {
  const FineLumaGrid& before;  // the picture before the step
  const FineLumaGrid& after;   // the picture after it
  // The luma grids of the pictures kHoldSeconds before the step up to the
  // picture before it, and of those from the picture after it to
  // kHoldSeconds on: the old picture stood, and the new one stands.
  std::span<const PlaneGrid* const> held_before;
  std::span<const PlaneGrid* const> held_after;
};

// What a step redrew, measured on the fine grid: the share (0..1) of the
// fine cells that are inside a region drawn anew (the cell and its four
// neighbours changed by more than kFineNoiseScale times `threshold`, the
// grid cell of each holding within `threshold` over both holds), and how
// much of the old structure the region keeps (the correlation of the fine
// gradients within it, before against after: 0 where the old part was
// plain, near 1 where a light brightened it).
struct Redraw {
  double share = 0;
  double structure = 0;
};
Redraw redraw_of(const RedrawStep& step, double threshold);

// A region drawn anew: at least kMinRedrawnShare of the fine cells inside
// it, and too little of the old structure kept there for new light on the
// same part of the view.
bool redrawn(const Redraw& redraw);

}  // namespace zarvo::media::cut_judge
