// How two pictures relate: how much of the picture changed, once the
// camera's shift between them is taken out, and how much of its structure
// survived; whether that makes the second another picture than the first.
#pragma once

#include "media/cut_judge/grid_pass.h"

namespace zarvo::media {

// A cell's change is the largest of its three planes' changes, in levels.
// Mean over cells of that change.
double mean_cell_change(const PictureGrid& a, const PictureGrid& b);
// Share (0..1) of cells whose change exceeds `threshold` levels.
double changed_share(const PictureGrid& a, const PictureGrid& b, double threshold);

// How two pictures relate once the camera's shift between them is taken
// out: the share of the cells that changed beyond what a shift and the
// noise explain, and how much of the picture's structure survived.
struct PictureRelation {
  // Cells of picture b to the right of and below the same content in a,
  // when a shift explains the change.
  int shift_x = 0;
  int shift_y = 0;
  double unexplained_share = 0;  // 0..1 of the cells the two pictures share
  // How much of a's structure b keeps (-1..1): the correlation of the two
  // pictures' gradients from cell to cell, in the least kept of the colour
  // primaries with structure in both (a change of light scales each
  // primary), or in luma where either picture has no colour (0 when either
  // picture is featureless, which keeps no structure of the other).
  double structure = 0;
};
// `threshold` is the least change of a cell, in levels, that counts. Where
// the best shift is under a cell (a knock or a shake over detail finer
// than a cell, which no reading between cells quite matches), the share
// changed is what that shift leaves, even when it leaves more than a
// camera's move would. Where the camera moves while the light changes (the
// exposure following a pan towards a window), no shift explains the levels
// and the light leads the search astray; the shift is then also looked for
// on levels freed of the light's gain and offset, and explains b where a,
// relit to b's light, leaves as little unexplained and keeps its structure
// there.
PictureRelation relate_pictures(const PictureGrid& a, const PictureGrid& b, double threshold);
// True when b is another picture than a: most of it changed beyond what a
// shift explains, and too little of a's structure is left for a change of
// light on the same view.
bool another_picture(const PictureRelation& relation);

}  // namespace zarvo::media
