#include "media/cut_judge/light.h"

#include <algorithm>
#include <cmath>

#include "media/cut_judge/shift_search.h"
#include "media/cut_judge/structure.h"

namespace zarvo::media::cut_judge {
namespace {

// Picture a under b's light, as far as a change of light can take it: each
// plane's levels mapped by the gain and offset that fit them best to b's
// over the cells the two share with b's cells (dx, dy) from a's (a
// camera's exposure and gain scale and lift the luma, and scale the colour
// differences about grey as the light dims). None where no positive gain
// maps a's luma onto b's (no light inverts a picture), or they share too
// little to fit. Its caller leaves pictures between bars out.
std::optional<PictureGrid> relit_like(const PictureGrid& a, const PictureGrid& b, int dx, int dy) {
  const Overlap o = overlap_of(dx, dy);
  if (2 * o.cells() < static_cast<int>(kGridCells)) return std::nullopt;
  PictureGrid out;
  const PlaneGrid* from[] = {&a.luma, &a.blue, &a.red};
  const PlaneGrid* to[] = {&b.luma, &b.blue, &b.red};
  PlaneGrid* into[] = {&out.luma, &out.blue, &out.red};
  const double n = o.cells();
  for (std::size_t p = 0; p < 3; ++p) {
    double su = 0, sv = 0, suu = 0, suv = 0;
    for (int y = o.y0; y < o.y1; ++y) {
      for (int x = o.x0; x < o.x1; ++x) {
        const double u = from[p]->cells[at(x, y)];
        const double v = to[p]->cells[at(x + dx, y + dy)];
        su += u;
        sv += v;
        suu += u * u;
        suv += u * v;
      }
    }
    const double var = suu - su * su / n;
    double gain = var > 1e-6 ? (suv - su * sv / n) / var : 1.0;
    if (p == 0 && gain <= 0) return std::nullopt;
    gain = std::max(gain, 0.0);
    const double offset = (sv - gain * su) / n;
    for (std::size_t i = 0; i < kGridCells; ++i) {
      into[p]->cells[i] =
          static_cast<std::uint8_t>(std::clamp(std::lround(gain * from[p]->cells[i] + offset), 0L, 255L));
    }
  }
  return out;
}

// The luma's levels about their mean, in units of their spread (48 levels
// to a spread about 128, so that 2.6 spreads either way fit in a byte):
// what a change of gain and offset leaves. None for a featureless picture.
std::optional<PlaneGrid> light_free(const PlaneGrid& plane) {
  double sum = 0, squares = 0;
  for (std::uint8_t v : plane.cells) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double mean = sum / kGridCells;
  const double spread = std::sqrt(std::max(0.0, squares / kGridCells - mean * mean));
  if (spread < kFeaturelessGradient) return std::nullopt;
  PlaneGrid out;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    out.cells[i] = static_cast<std::uint8_t>(std::clamp(std::lround(128 + 48 * (plane.cells[i] - mean) / spread), 0L, 255L));
  }
  return out;
}

}  // namespace

std::optional<PictureRelation> moved_under_new_light(const Picture& a, const Picture& b, double threshold) {
  if (bars_of(a.grid->luma, b.grid->luma).any()) return std::nullopt;
  const std::optional<PlaneGrid> free_a = light_free(a.grid->luma);
  const std::optional<PlaneGrid> free_b = light_free(b.grid->luma);
  if (!free_a || !free_b) return std::nullopt;
  const Shift s = grid_shift(*free_a, *free_b);
  const int sx = static_cast<int>(std::lround(s.x));
  const int sy = static_cast<int>(std::lround(s.y));
  if (sx == 0 && sy == 0) return std::nullopt;
  const std::optional<PictureGrid> relit = relit_like(*a.grid, *b.grid, sx, sy);
  if (!relit) return std::nullopt;
  const Picture lit = picture_of(*relit);
  double left = unexplained_share(lit, b, sx, sy, threshold);
  if (s.x != sx || s.y != sy) left = std::min(left, unexplained_share_between(lit, b, s.x, s.y, threshold));
  if (left > kShiftExplains || kept_structure(a, b, sx, sy) < kKeptStructure) return std::nullopt;
  return PictureRelation{.shift_x = sx, .shift_y = sy, .unexplained_share = left};
}

bool keeps_structure_at_travel(const Picture& a, const Picture& b, const Shift& travel) {
  if (bars_of(a.grid->luma, b.grid->luma).any()) return false;
  if (kept_structure_between(a, *b.grid, travel.x, travel.y) >= kKeptStructure) return true;
  const std::optional<PlaneGrid> free_a = light_free(a.grid->luma);
  const std::optional<PlaneGrid> free_b = light_free(b.grid->luma);
  if (!free_a || !free_b) return false;
  const Shift near = sub_cell_shift(*free_a, *free_b, static_cast<int>(std::lround(travel.x)),
                                    static_cast<int>(std::lround(travel.y)));
  return kept_structure_between(a, *b.grid, near.x, near.y) >= kKeptStructure;
}

}  // namespace zarvo::media::cut_judge
