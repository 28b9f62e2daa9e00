// The search for the camera's shift between two pictures: over every whole
// shift looked for, then between cells near the best.
#pragma once

#include "media/cut_judge/between.h"

namespace zarvo::media::cut_judge {

// The camera's shift from a to b that matches the luma best: every whole
// shift up to kMaxShiftX x kMaxShiftY cells that leaves half the picture
// shared (and half the view, where there are bars), then the fraction of
// a cell from a parabola through the neighbouring costs. `explained`,
// when given, is set to whether that shift takes out at least half of the
// mean luma change the pictures show unshifted: a camera's move leaves at
// its shift the noise and the part finer than a cell, while a step of a
// dissolve or of a change of light, which no move makes, is barely matched
// better by any shift.
Shift grid_shift(const PlaneGrid& a, const PlaneGrid& b, bool* explained = nullptr);

// The shift between cells near (cx, cy) that matches the luma best, on a
// lattice of a quarter of a cell within a cell of it: a fast pan
// moves the view by cells and fractions of a cell from picture to picture,
// and at a fraction the whole shifts either side match alike badly (a
// wrong row can then match better).
Shift sub_cell_shift(const PlaneGrid& a, const PlaneGrid& b, int cx, int cy);

}  // namespace zarvo::media::cut_judge
