#include "media/cut_judge/structure.h"

#include <cmath>
#include <cstdlib>

namespace zarvo::media::cut_judge {
namespace {

// Gradients from cell to cell relative to the cells' light, (v - u) / (u +
// v + a floor for the grid's rounding in the dark): a light that falls on
// part of the view multiplies the cells there, which scales their
// differences and leaves these.
std::vector<float> relative_gradients(const Plane& plane, const Overlap& o, int dx, int dy) {
  std::vector<float> out;
  out.reserve(2 * kGridCells);
  auto rel = [&](std::size_t i, std::size_t j) { return (plane[j] - plane[i]) / (plane[i] + plane[j] + kDarkFloor); };
  for (int y = o.y0; y < o.y1; ++y) {
    for (int x = o.x0; x < o.x1; ++x) {
      if (x + 1 < o.x1 && o.compared(at(x, y), at(x + 1, y))) {
        out.push_back(rel(at(x + dx, y + dy), at(x + dx + 1, y + dy)));
      }
      if (y + 1 < o.y1 && o.compared(at(x, y), at(x, y + 1))) {
        out.push_back(rel(at(x + dx, y + dy), at(x + dx, y + dy + 1)));
      }
    }
  }
  return out;
}

// How alike two lists of gradients run (-1..1). Gradients of levels are
// compared about zero: a change of light offsets the levels (which the
// gradients drop) and scales them, while the gradients' mean is the
// picture's overall slope, structure as much as its detail (two smooth
// ramps that rise to the right in one plane and cross in another are told
// apart by that mean alone). Gradients relative to the light are compared
// about their means (`centred`): a light's smooth fall-off across the view
// adds its own slope to each of them, and that mean is the light's.
double correlation(const std::vector<float>& a, const std::vector<float>& b, bool centred = false) {
  double ma = 0, mb = 0;
  if (centred && !a.empty()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      ma += a[i];
      mb += b[i];
    }
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(b.size());
  }
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double u = a[i] - ma;
    const double v = b[i] - mb;
    ab += u * v;
    aa += u * u;
    bb += v * v;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// How well one plane's gradients in b follow a's at the shift, as they are
// or (`relative`) relative to the cells' light (a light falling on part of
// the view scales the gradients there), and how clearly both pictures show
// that plane (the lesser mean square gradient: a dim plane is mostly the
// grid's rounding, whose gradients follow nothing); none when either
// picture is featureless in that plane.
struct PlaneStructure {
  double kept = 0;
  double weight = 0;
};
std::optional<PlaneStructure> plane_structure(const Plane& a, const Plane& b, const Overlap& o, int dx, int dy,
                                              bool relative) {
  const auto ga = gradients(a, o, 0, 0);
  const auto gb = gradients(b, o, dx, dy);
  if (!ga || !gb) return std::nullopt;
  auto energy = [](const std::vector<float>& g) {
    double sum = 0;
    for (float v : g) sum += static_cast<double>(v) * v;
    return sum / static_cast<double>(g.size());
  };
  PlaneStructure out{.kept = correlation(*ga, *gb), .weight = std::min(energy(*ga), energy(*gb))};
  if (relative) {
    out.kept = std::max(out.kept, correlation(relative_gradients(a, o, 0, 0), relative_gradients(b, o, dx, dy), true));
  }
  return out;
}

// The structure kept over planes [first, last) of two pictures, each plane
// weighing as clearly as both show it; none when no plane shows any.
template <std::size_t N>
std::optional<double> planes_structure(const std::array<Plane, N>& a, const std::array<Plane, N>& b,
                                       std::size_t first, std::size_t last, const Overlap& o, int dx, int dy,
                                       bool relative) {
  double kept = 0;
  double weight = 0;
  for (std::size_t c = first; c < last; ++c) {
    if (const auto plane = plane_structure(a[c], b[c], o, dx, dy, relative)) {
      kept += plane->kept * plane->weight;
      weight += plane->weight;
    }
  }
  if (weight <= 0) return std::nullopt;
  return kept / weight;
}

}  // namespace

double unexplained_share(const Picture& a, const Picture& b, int dx, int dy, double threshold) {
  const PlaneGrid* planes_a[] = {&a.grid->luma, &a.grid->blue, &a.grid->red};
  const PlaneGrid* planes_b[] = {&b.grid->luma, &b.grid->blue, &b.grid->red};
  const Overlap o = overlap_of(dx, dy);
  if (o.cells() == 0) return 1.0;
  const Bars bars = bars_of(a.grid->luma, b.grid->luma);
  int changed = 0;
  int seen = 0;
  for (int y = o.y0; y < o.y1; ++y) {
    for (int x = o.x0; x < o.x1; ++x) {
      const std::size_t i = at(x, y);
      const std::size_t j = at(x + dx, y + dy);
      if (bars.cell[i] || bars.cell[j] || black_in_both(a.grid->luma.cells[i], b.grid->luma.cells[j])) continue;
      ++seen;
      bool cell_changed = false;
      for (std::size_t p = 0; p < 3 && !cell_changed; ++p) {
        const double allowed = std::max(
            threshold, kShiftTolerance * static_cast<double>(std::min(a.texture[p][i], b.texture[p][j])));
        cell_changed = std::abs(int{planes_a[p]->cells[i]} - int{planes_b[p]->cells[j]}) > allowed;
      }
      changed += cell_changed ? 1 : 0;
    }
  }
  return seen == 0 ? 0.0 : static_cast<double>(changed) / static_cast<double>(seen);
}

// Gradients from cell to cell (right and down) of one plane over the
// overlap, as one list; none when the picture is featureless there.
std::optional<std::vector<float>> gradients(const Plane& plane, const Overlap& o, int dx, int dy) {
  std::vector<float> out;
  out.reserve(2 * kGridCells);
  for (int y = o.y0; y < o.y1; ++y) {
    for (int x = o.x0; x < o.x1; ++x) {
      if (x + 1 < o.x1 && o.compared(at(x, y), at(x + 1, y))) {
        out.push_back(plane[at(x + dx + 1, y + dy)] - plane[at(x + dx, y + dy)]);
      }
      if (y + 1 < o.y1 && o.compared(at(x, y), at(x, y + 1))) {
        out.push_back(plane[at(x + dx, y + dy + 1)] - plane[at(x + dx, y + dy)]);
      }
    }
  }
  double energy = 0;
  for (float g : out) energy += static_cast<double>(g) * g;
  if (out.empty() || std::sqrt(energy / static_cast<double>(out.size())) < kFeaturelessGradient) return std::nullopt;
  return out;
}

bool featureless(const Picture& picture) { return !gradients(picture.light[0], overlap_of(0, 0), 0, 0); }

double kept_structure(const Picture& a, const Picture& b, int dx, int dy,
                      const std::array<bool, kGridCells>* also_left_out) {
  Overlap o = overlap_of(dx, dy);
  std::array<bool, kGridCells> left_out = bars_of(a.grid->luma, b.grid->luma).cell;
  if (also_left_out != nullptr) {
    for (std::size_t i = 0; i < kGridCells; ++i) left_out[i] = left_out[i] || (*also_left_out)[i];
  }
  o.left_out = &left_out;
  const std::optional<PlaneStructure> luma = plane_structure(a.light[0], b.light[0], o, dx, dy, true);
  if (!a.coloured || !b.coloured) return luma ? luma->kept : 0.0;
  // Primaries and colour differences are compared as they are: a light's
  // fall-off scales a primary's detail and slope alike, and the colour
  // differences are signed about grey.
  const std::optional<double> primaries = planes_structure(a.light, b.light, 1, 4, o, dx, dy, false);
  const std::optional<double> colour = planes_structure(a.light, b.light, 4, 6, o, dx, dy, false);
  double kept = primaries.value_or(0.0);
  if (luma) kept = std::max(kept, std::min(luma->kept, colour.value_or(1.0)));
  return kept;
}

}  // namespace zarvo::media::cut_judge
