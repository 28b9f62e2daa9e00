/*
 * Scores how well picture b, read at a fractional shift, matches picture a. Each measure hands a
 * visitor to for_cells_between, which chooses the cells both pictures share and supplies the four
 * weights; the visitor accumulates, and the returned count turns the total into a mean or share.
 * Bars come from the two luma planes and apply to the colour planes as well.
 */
#include "media/cut_judge/between.h"

#include <cmath>
#include <cstdint>

#include "media/cut_judge/structure.h"

namespace zarvo::media::cut_judge {

double cell_change_between(const PictureGrid& a, const PictureGrid& b, double fx, double fy) {
  const PlaneGrid* planes_a[] = {&a.luma, &a.blue, &a.red};
  const PlaneGrid* planes_b[] = {&b.luma, &b.blue, &b.red};
  const Bars bars = bars_of(a.luma, b.luma);
  double sum = 0;
  const int shared = for_cells_between(fx, fy, bars, [&](std::size_t i, const Between& between) {
    double change = 0;
    // One set of weights serves all three planes. With fx 0.25 and fy 0, neighbours 100 and 120
    // read as 105.
    for (std::size_t p = 0; p < 3; ++p) {
      change = std::max(change, std::abs(planes_a[p]->cells[i] -
                                         between.read([&](std::size_t j) { return planes_b[p]->cells[j]; })));
    }
    sum += change;
  });
  // Too small an overlap gets a cost far above any mean of 8-bit differences, so a search for the
  // lowest cost does not settle on a shift that barely overlaps.
  return too_little_shared(shared, bars) ? 1e9 : sum / std::max(shared, 1);
}

double unexplained_share_between(const Picture& a, const Picture& b, double fx, double fy, double threshold) {
  const PlaneGrid* planes_a[] = {&a.grid->luma, &a.grid->blue, &a.grid->red};
  const PlaneGrid* planes_b[] = {&b.grid->luma, &b.grid->blue, &b.grid->red};
  const Bars bars = bars_of(a.grid->luma, b.grid->luma);
  if (bars.view == 0) return 0.0;
  int changed = 0;
  int off_view = 0;
  const int shared = for_cells_between(fx, fy, bars, [&](std::size_t i, const Between& between) {
    if (black_in_both(a.grid->luma.cells[i], between.read([&](std::size_t j) { return planes_b[0]->cells[j]; }))) {
      ++off_view;
      return;
    }
    bool cell_changed = false;
    for (std::size_t p = 0; p < 3 && !cell_changed; ++p) {
      const double value = between.read([&](std::size_t j) { return planes_b[p]->cells[j]; });
      const double texture = between.read([&](std::size_t j) { return b.texture[p][j]; });
      // Slack grows with the smaller of the two textures, so a cell must be textured in both
      // pictures to be allowed more than `threshold`.
      const double allowed =
          std::max(threshold, kShiftTolerance * std::min(static_cast<double>(a.texture[p][i]), texture));
      cell_changed = std::abs(planes_a[p]->cells[i] - value) > allowed;
    }
    changed += cell_changed ? 1 : 0;
  });
  if (shared == 0) return 1.0;
  // Cells black in both were still counted in `shared`, so they are taken out here: 100 shared, 20
  // black and 8 changed give 8 / 80 = 0.1. If all were black, nothing changed and the division by
  // zero is avoided.
  return shared == off_view ? 0.0 : static_cast<double>(changed) / static_cast<double>(shared - off_view);
}

double kept_structure_between(const Picture& a, const PictureGrid& b, double fx, double fy) {
  // Starts as a copy of a, so cells never visited hold a's own values; `outside` marks them so
  // that they are not taken for matches.
  PictureGrid read = *a.grid;
  std::array<bool, kGridCells> outside;
  outside.fill(true);
  const Bars bars = bars_of(a.grid->luma, b.luma);
  const PlaneGrid* from[] = {&b.luma, &b.blue, &b.red};
  PlaneGrid* into[] = {&read.luma, &read.blue, &read.red};
  const int shared = for_cells_between(fx, fy, bars, [&](std::size_t i, const Between& between) {
    outside[i] = false;
    for (std::size_t p = 0; p < 3; ++p) {
      into[p]->cells[i] = static_cast<std::uint8_t>(
          std::clamp(std::lround(between.read([&](std::size_t j) { return from[p]->cells[j]; })), 0L, 255L));
    }
  });
  if (too_little_shared(shared, bars)) return 0.0;
  // The shift is already applied in `read`, hence the zero shift here.
  return kept_structure(a, picture_of(read), 0, 0, &outside);
}

// Bars do not depend on the shift, so a caller trying many shifts can work them out once and pass
// them in.
double luma_cost_between(const PlaneGrid& a, const PlaneGrid& b, const Bars& bars, double fx, double fy) {
  double sum = 0;
  const int shared = for_cells_between(fx, fy, bars, [&](std::size_t i, const Between& between) {
    sum += std::abs(a.cells[i] - between.read([&](std::size_t j) { return b.cells[j]; }));
  });
  return too_little_shared(shared, bars) ? 1e9 : sum / std::max(shared, 1);
}
double luma_cost_between(const PlaneGrid& a, const PlaneGrid& b, double fx, double fy) {
  return luma_cost_between(a, b, bars_of(a, b), fx, fy);
}

}  // namespace zarvo::media::cut_judge
