/*
 * Turns grids of cell means into what the judge compares: one picture's textures and light planes,
 * and for a pair of pictures the mask of cells to leave out. picture_of runs texture_of on each
 * plane, while the blank and bar tests read luma alone. No function keeps state, so each result
 * depends on its arguments only.
 */
#include "media/cut_judge/picture.h"

#include <algorithm>
#include <cstdlib>

namespace zarvo::media::cut_judge {

Plane texture_of(const PlaneGrid& grid) {
  Plane out{};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int here = grid.cells[at(x, y)];
      int sum = 0;
      int count = 0;
      auto add = [&](int nx, int ny) {
        if (nx < 0 || ny < 0 || nx >= kW || ny >= kH) return;
        sum += std::abs(here - int{grid.cells[at(nx, ny)]});
        ++count;
      };
      add(x - 1, y);
      add(x + 1, y);
      add(x, y - 1);
      add(x, y + 1);
      // Edge cells divide by the neighbours they have: 100 beside 90, 110 and 104 gives 24 / 3 =
      // 8.
      out[at(x, y)] = static_cast<float>(sum) / static_cast<float>(count);
    }
  }
  return out;
}

Picture picture_of(const PictureGrid& grid) {
  Picture p;
  p.grid = &grid;
  p.texture = {texture_of(grid.luma), texture_of(grid.blue), texture_of(grid.red)};
  for (std::size_t i = 0; i < kGridCells; ++i) {
    const float y = grid.luma.cells[i];
    // Chroma is stored around 128, so grey becomes 0 here; the sums below are not clamped and may
    // leave 0..255.
    const float cb = static_cast<float>(grid.blue.cells[i]) - 128.0f;
    const float cr = static_cast<float>(grid.red.cells[i]) - 128.0f;
    p.light[0][i] = y;
    p.light[1][i] = y + 1.402f * cr;
    p.light[2][i] = y - 0.344f * cb - 0.714f * cr;
    p.light[3][i] = y + 1.772f * cb;
    p.light[4][i] = cb;
    p.light[5][i] = cr;
    p.coloured = p.coloured || std::abs(cb) > 2 || std::abs(cr) > 2;
  }
  return p;
}

bool blank_picture(const PlaneGrid& luma) {
  const auto [darkest, brightest] = std::minmax_element(luma.cells.begin(), luma.cells.end());
  return *brightest < kBlackCellLuma || *darkest > kWhiteCellLuma;
}

Bars bars_of(const PlaneGrid& a, const PlaneGrid& b) {
  // Most pictures have no black cell: one pass over a's cells tells.
  if (*std::min_element(a.cells.begin(), a.cells.end()) >= kBlackCellLuma) return {};
  std::array<bool, kGridCells> black{};
  bool any_black = false;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    black[i] = black_in_both(a.cells[i], b.cells[i]);
    any_black = any_black || black[i];
  }
  Bars bars;
  if (!any_black) return bars;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Reads `black`, not the mask being filled, so the widening stops after one cell: a black
      // column 0 masks columns 0 and 1, not 2.
      const bool beside = (x > 0 && black[at(x - 1, y)]) || (x + 1 < kW && black[at(x + 1, y)]) ||
                          (y > 0 && black[at(x, y - 1)]) || (y + 1 < kH && black[at(x, y + 1)]);
      bars.cell[at(x, y)] = black[at(x, y)] || beside;
      bars.view -= bars.cell[at(x, y)] ? 1 : 0;
    }
  }
  return bars;
}

}  // namespace zarvo::media::cut_judge
