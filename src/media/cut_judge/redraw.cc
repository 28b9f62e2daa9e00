#include "media/cut_judge/redraw.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "media/cut_judge/judgement_constants.h"
#include "media/cut_judge/relation.h"

namespace zarvo::media::cut_judge {
namespace {

constexpr int kFW = kFineGridWidth;
constexpr int kFH = kFineGridHeight;

std::size_t fine_at(int x, int y) { return static_cast<std::size_t>(y * kFW + x); }
// The grid cell a fine cell lies in.
std::size_t grid_cell_of(int x, int y) { return static_cast<std::size_t>((y / 2) * kGridWidth + x / 2); }

// Whether every grid in `held` lies within `threshold` of the first at the
// grid cell `cell`.
bool held_at(std::span<const PlaneGrid* const> held, std::size_t cell, double threshold) {
  if (held.empty()) return false;
  const int first = held.front()->cells[cell];
  for (const PlaneGrid* grid : held) {
    if (std::abs(int{grid->cells[cell]} - first) > threshold) return false;
  }
  return true;
}

}  // namespace

bool fine_grid_wanted(const PictureGrid& before, const PictureGrid& after) {
  if (mean_cell_change(before, after) < kLeastCandidateStep) return false;
  const double changed = changed_share(before, after, kMinCellChange);
  return changed >= kMinRedrawnShare && 1.0 - changed >= kMinKeptShare;
}

Redraw redraw_of(const RedrawStep& step, double threshold) {
  const double fine_threshold = kFineNoiseScale * threshold;
  // The grid cells that held over both holds, worked out once.
  std::array<bool, kGridCells> held{};
  for (std::size_t i = 0; i < kGridCells; ++i) {
    held[i] = held_at(step.held_before, i, threshold) && held_at(step.held_after, i, threshold);
  }
  std::array<bool, kFineGridCells> drawn{};
  for (int y = 0; y < kFH; ++y) {
    for (int x = 0; x < kFW; ++x) {
      const std::size_t i = fine_at(x, y);
      drawn[i] = held[grid_cell_of(x, y)] &&
                 std::abs(int{step.after.cells[i]} - int{step.before.cells[i]}) > fine_threshold;
    }
  }
  // A cell is inside the region when its neighbours were drawn too (a
  // neighbour beyond the picture's edge does not count against it).
  std::array<bool, kFineGridCells> inside{};
  int count = 0;
  for (int y = 0; y < kFH; ++y) {
    for (int x = 0; x < kFW; ++x) {
      auto drawn_at = [&](int nx, int ny) {
        return nx < 0 || ny < 0 || nx >= kFW || ny >= kFH || drawn[fine_at(nx, ny)];
      };
      inside[fine_at(x, y)] = drawn[fine_at(x, y)] && drawn_at(x - 1, y) && drawn_at(x + 1, y) &&
                              drawn_at(x, y - 1) && drawn_at(x, y + 1);
      count += inside[fine_at(x, y)] ? 1 : 0;
    }
  }
  Redraw out{.share = static_cast<double>(count) / static_cast<double>(kFineGridCells)};
  if (count == 0) return out;
  // The gradients to the right and down from each cell of the region, in
  // both pictures, correlated: a light scales and offsets them, a redraw
  // puts others in their place.
  double ab = 0, aa = 0, bb = 0;
  int pairs = 0;
  auto add = [&](std::size_t i, std::size_t j) {
    ++pairs;
    const double ga = static_cast<double>(step.before.cells[j]) - static_cast<double>(step.before.cells[i]);
    const double gb = static_cast<double>(step.after.cells[j]) - static_cast<double>(step.after.cells[i]);
    ab += ga * gb;
    aa += ga * ga;
    bb += gb * gb;
  };
  for (int y = 0; y < kFH; ++y) {
    for (int x = 0; x < kFW; ++x) {
      if (!drawn[fine_at(x, y)]) continue;
      if (x + 1 < kFW) add(fine_at(x, y), fine_at(x + 1, y));
      if (y + 1 < kFH) add(fine_at(x, y), fine_at(x, y + 1));
    }
  }
  // A part that was plain (or is) keeps no structure: under a level's
  // gradient a cell, on average, there is none to keep.
  if (aa < pairs || bb < pairs) return out;
  out.structure = ab / std::sqrt(aa * bb);
  return out;
}

bool redrawn(const Redraw& redraw) { return redraw.share >= kMinRedrawnShare && redraw.structure < kKeptStructure; }

}  // namespace zarvo::media::cut_judge
