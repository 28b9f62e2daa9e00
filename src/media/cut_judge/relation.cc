#include "media/cut_judge/relation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/cut_judge/light.h"
#include "media/cut_judge/relate.h"
#include "media/cut_judge/shift_search.h"
#include "media/cut_judge/structure.h"

namespace zarvo::media {
namespace {

std::uint8_t abs_difference(std::uint8_t a, std::uint8_t b) { return a > b ? a - b : b - a; }

// In 8-bit lanes, so that the sweeps over all cells below vectorise.
std::uint8_t channel_change(const PictureGrid& a, const PictureGrid& b, std::size_t i) {
  return std::max(abs_difference(a.luma.cells[i], b.luma.cells[i]),
                  std::max(abs_difference(a.blue.cells[i], b.blue.cells[i]),
                           abs_difference(a.red.cells[i], b.red.cells[i])));
}

// The cells a change left as they were, within `threshold` in every plane.
std::array<bool, kGridCells> unchanged_cells(const PictureGrid& a, const PictureGrid& b, double threshold) {
  std::array<bool, kGridCells> out{};
  for (std::size_t i = 0; i < kGridCells; ++i) out[i] = static_cast<double>(channel_change(a, b, i)) <= threshold;
  return out;
}

}  // namespace

double mean_cell_change(const PictureGrid& a, const PictureGrid& b) {
  int sum = 0;
  for (std::size_t i = 0; i < kGridCells; ++i) sum += channel_change(a, b, i);
  return static_cast<double>(sum) / static_cast<double>(kGridCells);
}

double changed_share(const PictureGrid& a, const PictureGrid& b, double threshold) {
  int changed = 0;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    changed += static_cast<double>(channel_change(a, b, i)) > threshold ? 1 : 0;
  }
  return static_cast<double>(changed) / static_cast<double>(kGridCells);
}

namespace cut_judge {

PictureRelation relate(const Picture& a, const Picture& b, double threshold) {
  PictureRelation out{.unexplained_share = unexplained_share(a, b, 0, 0, threshold)};
  if (out.unexplained_share < kMinChangedShare) return out;
  // The shift that matches best, at the cell and between cells: the
  // camera moved when it explains nearly all of the change.
  const Shift s = grid_shift(a.grid->luma, b.grid->luma);
  int sx = static_cast<int>(std::lround(s.x));
  int sy = static_cast<int>(std::lround(s.y));
  double moved = 1.0;
  Shift moved_by{};  // the shift that leaves `moved`
  if (sx != 0 || sy != 0) {
    moved = unexplained_share(a, b, sx, sy, threshold);
    moved_by = {static_cast<double>(sx), static_cast<double>(sy)};
  }
  if (s.x != sx || s.y != sy) {
    const double there = unexplained_share_between(a, b, s.x, s.y, threshold);
    if (there < moved) {
      moved = there;
      moved_by = s;
    }
  }
  if (moved > kShiftExplains) {
    const Shift fine = sub_cell_shift(a.grid->luma, b.grid->luma, sx, sy);
    if (fine.x != s.x || fine.y != s.y) {
      const double there = unexplained_share_between(a, b, fine.x, fine.y, threshold);
      if (there < moved) {
        moved = there;
        moved_by = fine;
        sx = static_cast<int>(std::lround(fine.x));
        sy = static_cast<int>(std::lround(fine.y));
      }
    }
  }
  if (moved <= kShiftExplains) return {.shift_x = sx, .shift_y = sy, .unexplained_share = moved};
  // A knock or a shake that moves the view by less than a cell from one
  // picture to the next, over detail finer than a cell, moves the cells'
  // means in ways no reading between cells quite matches (knocks of two
  // fifths of a cell each way leave 0.35 to 0.55 of the view changed): the
  // change is then what that shift leaves, not what no shift does. Another
  // picture read less than a cell away keeps its difference (0.8 to 0.9 of
  // the view, on views of such detail). Further off, a shift can line up
  // half the cells of another picture by chance (smooth scenes, repeating
  // patterns: 0.43 of one left at two cells across and one down), so there
  // only a shift that explains nearly all of the change is the camera's.
  if (std::abs(moved_by.x) < 1 && std::abs(moved_by.y) < 1) {
    out.unexplained_share = std::min(out.unexplained_share, moved);
    if (out.unexplained_share < kMinChangedShare) return out;
  }
  // The structure is read where the picture changed: the cells it left as
  // they were keep their gradients whatever else is new. Slides of one
  // template share a dark title bar, the strongest edge of either picture,
  // whose gradients kept 0.61 of the structure across a change of two
  // thirds of the cells (a diagram giving way to a photograph; 0.08 on the
  // same slides without the bar, 0.18 read where they changed). A change
  // of light changes nearly every cell of the view it lights, and keeps
  // its structure there.
  const std::array<bool, kGridCells> unchanged = unchanged_cells(*a.grid, *b.grid, threshold);
  out.structure = kept_structure(a, b, 0, 0, &unchanged);
  if (out.structure < kKeptStructure) {
    if (const std::optional<PictureRelation> lit = moved_under_new_light(a, b, threshold)) return *lit;
  }
  return out;
}

}  // namespace cut_judge

PictureRelation relate_pictures(const PictureGrid& a, const PictureGrid& b, double threshold) {
  const cut_judge::Picture pa = cut_judge::picture_of(a);
  const cut_judge::Picture pb = cut_judge::picture_of(b);
  return cut_judge::relate(pa, pb, threshold);
}

bool another_picture(const PictureRelation& relation) {
  return relation.unexplained_share >= kMinChangedShare && relation.structure < kKeptStructure;
}

}  // namespace zarvo::media
