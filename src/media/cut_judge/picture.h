// One picture's cells as the judge reads them: their places on the grid,
// each plane's texture, the colour primaries, and the black and white
// tests (a black or white picture; the bars two pictures share).
#pragma once

#include <array>
#include <cstddef>

#include "media/cut_judge/grid_pass.h"
#include "media/cut_judge/judgement_constants.h"

namespace zarvo::media::cut_judge {

inline constexpr int kW = kGridWidth;
inline constexpr int kH = kGridHeight;

// The cell at column x, row y.
inline std::size_t at(int x, int y) { return static_cast<std::size_t>(y * kW + x); }

// One value a cell of a plane.
using Plane = std::array<float, kGridCells>;

// Mean difference of each cell to its (up to four) neighbours in one
// plane: how much a shift finer than a cell can move that cell's mean.
Plane texture_of(const PlaneGrid& grid);

// What the judge reads of one picture, worked out once: its planes' cells
// and textures, and its luma and colour primaries (the cell means of a
// linear conversion are the conversion of the means) for the structure.
struct Picture {
  const PictureGrid* grid = nullptr;
  std::array<Plane, 3> texture{};  // luma, Cb, Cr
  // Luma, red, green, blue, Cb, Cr (less grey); the primaries and colour
  // differences are only used when the picture has colour.
  std::array<Plane, 6> light{};
  bool coloured = false;
};
// What the judge reads of `grid`, which must outlive it.
Picture picture_of(const PictureGrid& grid);

// A cell black in both pictures shows nothing of the view: the bars of a
// letterboxed or pillarboxed picture, a part of the view gone dark in both.
inline bool black_in_both(double a_luma, double b_luma) {
  return a_luma < kBlackCellLuma && b_luma < kBlackCellLuma;
}

// A black (or white) picture: even its brightest cell dark (its darkest
// bright).
bool blank_picture(const PlaneGrid& luma);


// The bars of two pictures: the cells black in both at the same place (the
// bars of a letterboxed or pillarboxed picture, a part of the view gone
// dark in both), and the cells beside them. A bar's edge rarely falls on a
// cell's, and a cell it covers in part is darker by the share it covers,
// in every shot alike, and keeps that share still while the camera moves
// the view beside it (a phone's portrait picture pillarboxed in a
// landscape frame is six cells wide, two of them part bar). Pictures are
// compared on the view alone, a cell whose place either side is a bar
// left out: compared over the bars, their edges resist every shift, and
// no shift explains a pan inside the portrait picture. `view` counts the
// other cells.
struct Bars {
  std::array<bool, kGridCells> cell{};
  int view = static_cast<int>(kGridCells);
  bool any() const { return view < static_cast<int>(kGridCells); }
};
Bars bars_of(const PlaneGrid& a, const PlaneGrid& b);
// Whether a shift compares under half of the view: too little to judge it
// by.
inline bool too_little_shared(int shared, const Bars& bars) { return 2 * shared < bars.view; }

}  // namespace zarvo::media::cut_judge
