#include "media/cut_judge/blend.h"

#include <algorithm>
#include <cmath>

#include "media/cut_judge/judgement_constants.h"

namespace zarvo::media::cut_judge {

EndRead end_read(const PictureGrid& g, Shift to) {
  const PlaneGrid* planes[] = {&g.luma, &g.blue, &g.red};
  EndRead out;
  if (to.x == 0 && to.y == 0) {
    out.inside.fill(true);
    for (std::size_t p = 0; p < 3; ++p) {
      for (std::size_t i = 0; i < kGridCells; ++i) out.level[p][i] = planes[p]->cells[i];
    }
    return out;
  }
  // Bars and all, as the blend has always read its ends.
  for_cells_between(to.x, to.y, Bars{}, [&](std::size_t i, const Between& between) {
    out.inside[i] = true;
    for (std::size_t p = 0; p < 3; ++p) {
      out.level[p][i] = between.read([&](std::size_t j) { return planes[p]->cells[j]; });
    }
  });
  return out;
}

double blend_residual(const EndRead& a, const PictureGrid& m, const EndRead& b, double* as_an_end) {
  constexpr double kBlackLuma = 16;
  constexpr double kGrey = 128;
  const PlaneGrid* planes_m[] = {&m.luma, &m.blue, &m.red};
  const double zero[] = {kBlackLuma, kGrey, kGrey};
  double aa = 0, bb = 0, ab = 0, am = 0, bm = 0, mm = 0, apart = 0;
  int seen = 0;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    if (!a.inside[i] || !b.inside[i]) continue;
    ++seen;
    for (std::size_t p = 0; p < 3; ++p) {
      const double u = a.level[p][i] - zero[p];
      const double w = planes_m[p]->cells[i] - zero[p];
      const double v = b.level[p][i] - zero[p];
      aa += u * u;
      bb += v * v;
      ab += u * v;
      am += u * w;
      bm += v * w;
      mm += w * w;
      apart += (u - v) * (u - v);
    }
  }
  if (as_an_end != nullptr) *as_an_end = 0.0;
  if (2 * seen < static_cast<int>(kGridCells)) return 1.0;
  if (apart <= 0) return 0.0;
  // The squared residual of p a + q b, from the sums.
  auto residual = [&](double p, double q) {
    return std::max(0.0, mm + p * p * aa + q * q * bb + 2 * p * q * ab - 2 * p * am - 2 * q * bm);
  };
  // A dissolve mixes its ends by shares that add up to one and a fade
  // mixes in black, so that they add up to less: no blend lights a picture
  // beyond its ends (kBlendShares). A middle that only more light makes of
  // an end (the exposure catching up with daylight at a tunnel's exit, the
  // view over-exposed and washed out) is that end's view, not a blend. The
  // residual is convex in (p, q), so its least over the shares allowed lies
  // inside them or on one of their three edges.
  constexpr double kMost = kBlendShares;
  double least = mm;  // p = q = 0: black
  if (aa > 0) least = std::min(least, residual(std::clamp(am / aa, 0.0, kMost), 0));
  if (bb > 0) least = std::min(least, residual(0, std::clamp(bm / bb, 0.0, kMost)));
  const double det = aa * bb - ab * ab;
  if (det > 1e-9 * aa * bb) {
    const double p = (am * bb - bm * ab) / det;
    const double q = (bm * aa - am * ab) / det;
    if (p >= 0 && q >= 0 && p + q <= kMost) least = std::min(least, residual(p, q));
  }
  // On the edge p + q = kMost (apart, the sum of (u - v)^2, is
  // aa + bb - 2 ab).
  const double p = std::clamp((kMost * (bb - ab) + am - bm) / apart, 0.0, kMost);
  least = std::min(least, residual(p, kMost - p));
  // An end as it is, or brightened: less light is a fade's blend with
  // black, more is the same view under more light.
  if (as_an_end != nullptr) {
    const double lit_a = aa > 0 ? std::max(1.0, am / aa) : 1.0;
    const double lit_b = bb > 0 ? std::max(1.0, bm / bb) : 1.0;
    *as_an_end = std::sqrt(std::min(residual(lit_a, 0), residual(0, lit_b)) / apart);
  }
  return std::sqrt(least / apart);
}

}  // namespace zarvo::media::cut_judge
