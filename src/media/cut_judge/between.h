// Reading a picture between its cells: a pan moves the view by fractions
// of a cell, so a camera's shift is read in fractions of a cell too, each
// point from the four cells around it, and two pictures compared with one
// read at the other's cells moved by such a shift.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "media/cut_judge/picture.h"

namespace zarvo::media::cut_judge {

// A camera's shift in cells, right and down.
struct Shift {
  double x = 0;
  double y = 0;
};

// A point between cells, read from the four cells around it (bilinear): a
// pan moves the view by fractions of a cell.
struct Between {
  std::size_t corner[4];  // top left, top right, bottom left, bottom right
  double weight[4];
  template <typename Value>
  double read(Value&& value) const {
    double sum = 0;
    for (std::size_t c = 0; c < 4; ++c) sum += weight[c] * static_cast<double>(value(corner[c]));
    return sum;
  }
};

// Where a point at `b` along an axis of `cells` cells falls: between the
// cell `first` and the next, `weight` of the way; not `inside` off the
// grid.
struct AxisPlace {
  bool inside = false;
  int first = 0;
  double weight = 0;  // of the cell after `first`
};
inline AxisPlace place_on_axis(double b, int cells) {
  if (b < 0 || b > cells - 1) return AxisPlace{};
  const int first = std::min(static_cast<int>(b), cells - 2);
  return AxisPlace{true, first, b - first};
}
// The grid read between its cells at a column's and a row's places, both
// inside.
inline Between between_of(const AxisPlace& column, const AxisPlace& row) {
  const double wx = column.weight;
  const double wy = row.weight;
  return Between{{at(column.first, row.first), at(column.first + 1, row.first), at(column.first, row.first + 1),
                  at(column.first + 1, row.first + 1)},
                 {(1 - wy) * (1 - wx), (1 - wy) * wx, wy * (1 - wx), wy * wx}};
}

// Calls visit(i, between) for each of a's cells i whose place moved by
// (fx, fy) lies inside b, both off the bars (no corner read with weight
// on one); returns how many did. A cell's place is its column's and its
// row's, so each column and each row is placed once: the shift searches
// read some thousands of grids a judgement.
template <typename Visit>
int for_cells_between(double fx, double fy, const Bars& bars, Visit&& visit) {
  std::array<AxisPlace, kW> columns;
  std::array<AxisPlace, kH> rows;
  for (int x = 0; x < kW; ++x) columns[static_cast<std::size_t>(x)] = place_on_axis(x + fx, kW);
  for (int y = 0; y < kH; ++y) rows[static_cast<std::size_t>(y)] = place_on_axis(y + fy, kH);
  int shared = 0;
  for (int y = 0; y < kH; ++y) {
    const AxisPlace& row = rows[static_cast<std::size_t>(y)];
    if (!row.inside) continue;
    for (int x = 0; x < kW; ++x) {
      const AxisPlace& column = columns[static_cast<std::size_t>(x)];
      if (!column.inside || bars.cell[at(x, y)]) continue;
      const Between between = between_of(column, row);
      if (bars.any()) {
        bool on_bar = false;
        for (std::size_t c = 0; c < 4; ++c) {
          on_bar = on_bar || (between.weight[c] > 0 && bars.cell[between.corner[c]]);
        }
        if (on_bar) continue;
      }
      visit(at(x, y), between);
      ++shared;
    }
  }
  return shared;
}

// Mean cell change (the largest of a cell's three planes' changes, as
// mean_cell_change) of a's cells to b read between its cells at a's cells
// moved by (fx, fy), over the cells both see.
double cell_change_between(const PictureGrid& a, const PictureGrid& b, double fx, double fy);

// Share of a's cells that changed beyond what the shift explains, b read
// between its cells at a's cells moved by (fx, fy); cells black in both
// and the bars left out, as unexplained_share has it.
double unexplained_share_between(const Picture& a, const Picture& b, double fx, double fy, double threshold);

// The structure b keeps of a (kept_structure) with b read between its
// cells at a's cells moved by (fx, fy): a pan carries the view by
// fractions of a cell too. a's cells whose place lies outside b, or on a
// bar, are left out; where under half the view is left, none is kept (a
// few gradients can run alike by chance).
double kept_structure_between(const Picture& a, const PictureGrid& b, double fx, double fy);

// Mean luma difference of a's cells to b read between its cells at a's
// cells moved by (fx, fy), over the cells of the view both see (`bars`
// being bars_of(a, b)).
double luma_cost_between(const PlaneGrid& a, const PlaneGrid& b, const Bars& bars, double fx, double fy);
// The same, the bars worked out here.
double luma_cost_between(const PlaneGrid& a, const PlaneGrid& b, double fx, double fy);

}  // namespace zarvo::media::cut_judge
