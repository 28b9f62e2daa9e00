// Whether a picture is a blend of two others: a dissolve's middle is one of
// its ends, a fade's of an end and black; a pan's or a zoom's middle is
// not. On moving shots each end is first read where its camera carried it.
#pragma once

#include <array>
#include <cstddef>

#include "media/cut_judge/between.h"

namespace zarvo::media::cut_judge {

// An end of a blend read where its camera carried its view: each of the
// middle's cells reads the end's three planes at the cell moved by `to`,
// between cells (or at the cell itself for an end that stays put), where
// that lies inside the end's grid. The blend search reads each end at five
// shifts against the other's five, and reads each once.
struct EndRead {
  std::array<bool, kGridCells> inside{};
  std::array<std::array<double, kGridCells>, 3> level{};  // luma, blue, red
};
// `g` read at every cell moved by `to`.
EndRead end_read(const PictureGrid& g, Shift to);

// How far picture m lies from every blend of pictures a and b, p a + q b
// with p, q >= 0 and p + q at most kBlendShares, over the levels above black
// (luma less the black level, colour differences less grey), as a share of
// how far a and b lie apart (root mean square over cells and planes). A
// dissolve's pictures are blends of its two ends and a fade's of an end and
// black: nothing is left but the noise and the encoder's ripple. A pan or a
// zoom shows at its middle what the ends show at other cells, which no blend
// of the ends gives, and a change of light that brightens the view (an
// exposure catching up with daylight) lights it beyond any blend. On moving
// shots each end is read where its camera has carried its view by m's time
// (end_read); over the cells both ends see, and none judged (1) when they
// see less than half the picture. `as_an_end`, when given, is set to how far
// m lies from either end as it is (all of a or all of b) or under more light
// (a or b alone, scaled up to fit m), on the same scale: a middle that is an
// end brightened is that end.
double blend_residual(const EndRead& a, const PictureGrid& m, const EndRead& b, double* as_an_end = nullptr);

}  // namespace zarvo::media::cut_judge
