// Two pictures compared at a whole shift of the camera: the share of the
// view that changed beyond what the shift explains, and how much of one's
// structure (its gradients from cell to cell) the other keeps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "media/cut_judge/picture.h"

namespace zarvo::media::cut_judge {

// The cells a shift (dx, dy) lets both pictures see: a's (x, y) is b's
// (x + dx, y + dy). `left_out`, when set, marks a's cells whose gradients
// the comparison leaves out.
struct Overlap {
  int x0, x1, y0, y1;  // a's cells [x0, x1) x [y0, y1)
  const std::array<bool, kGridCells>* left_out = nullptr;
  int cells() const { return std::max(0, x1 - x0) * std::max(0, y1 - y0); }
  // Whether the gradient between a's cells i and j is compared.
  bool compared(std::size_t i, std::size_t j) const { return left_out == nullptr || !((*left_out)[i] || (*left_out)[j]); }
};
inline Overlap overlap_of(int dx, int dy) {
  return {std::max(0, -dx), std::min(kW, kW - dx), std::max(0, -dy), std::min(kH, kH - dy)};
}

// Share of the shared cells that changed beyond what the shift leaves
// unexplained: by more than `threshold` and than kShiftTolerance times the
// cell's texture in the smoother of the two pictures (a flat picture
// explains no change), in any plane. Cells black in both are no part of
// the view (the bars of a letterboxed picture) and count for neither side,
// nor does a cell whose place either side is a bar.
double unexplained_share(const Picture& a, const Picture& b, int dx, int dy, double threshold);

// Gradients from cell to cell (right and down) of one plane over the
// overlap, as one list; none when the picture is featureless there.
std::optional<std::vector<float>> gradients(const Plane& plane, const Overlap& o, int dx, int dy);

// A picture that shows nothing: no cell stands out from its neighbours in
// the light (black, white, one flat colour, a view whose light has gone
// under the sensor's noise), whatever its level.
bool featureless(const Picture& picture);

// The structure b keeps of a at the shift. A light, white or coloured,
// scales what the view reflects primary by primary (a primary is the
// light's share of it times the surface's), so each primary keeps its own
// structure unless it goes dark; a camera's gain, exposure and contrast
// work on the luma and leave the colour differences as they were, so luma
// and colour differences each keep theirs. Another view changes the
// structure of a primary and of a colour difference that both pictures
// show: two smooth ramps that run alike in luma run apart in red or in
// either colour difference. Where either picture has no colour (an
// infrared or monochrome camera sees one plane), its luma against the
// other's is what is left to compare.
//
// The bars (bars_of) are left out, with the gradients from them: the bars
// around a letterboxed or pillarboxed picture are black in every shot, and
// their edges, the sharpest gradients of any picture, would read as
// structure that every cut keeps.
//
// `also_left_out`, when given, marks more of a's cells to leave out.
double kept_structure(const Picture& a, const Picture& b, int dx = 0, int dy = 0,
                      const std::array<bool, kGridCells>* also_left_out = nullptr);

}  // namespace zarvo::media::cut_judge
