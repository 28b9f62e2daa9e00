#include "media/picture_change.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zarvo::media {
namespace {

// Cell sums of one row of samples: the row is cut into kLumaGridWidth
// column ranges that the caller computed once for the picture.
template <typename Sample>
void add_row(const Sample* row, const std::array<int, kLumaGridWidth + 1>& columns, std::uint64_t* sums) {
  for (int c = 0; c < kLumaGridWidth; ++c) {
    std::uint32_t sum = 0;
    for (int x = columns[c]; x < columns[c + 1]; ++x) sum += row[x];
    sums[c] += sum;
  }
}

}  // namespace

LumaGrid luma_grid_of_plane(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                            int bits_per_sample) {
  LumaGrid grid;
  if (plane == nullptr || width <= 0 || height <= 0) return grid;
  std::array<int, kLumaGridWidth + 1> columns{};
  for (int c = 0; c <= kLumaGridWidth; ++c) columns[c] = c * width / kLumaGridWidth;
  std::array<std::uint64_t, kLumaGridCells> sums{};
  std::array<std::uint64_t, kLumaGridHeight> rows_in{};
  for (int y = 0; y < height; ++y) {
    const int cell_row = y * kLumaGridHeight / height;
    const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint64_t* cell_sums = sums.data() + static_cast<std::size_t>(cell_row) * kLumaGridWidth;
    if (bits_per_sample > 8) {
      add_row(reinterpret_cast<const std::uint16_t*>(row), columns, cell_sums);
    } else {
      add_row(row, columns, cell_sums);
    }
    ++rows_in[static_cast<std::size_t>(cell_row)];
  }
  const double scale = bits_per_sample > 8 ? std::ldexp(1.0, 8 - bits_per_sample) : 1.0;
  for (int r = 0; r < kLumaGridHeight; ++r) {
    for (int c = 0; c < kLumaGridWidth; ++c) {
      const std::size_t cell = static_cast<std::size_t>(r) * kLumaGridWidth + c;
      const std::uint64_t count = rows_in[static_cast<std::size_t>(r)] *
                                  static_cast<std::uint64_t>(columns[c + 1] - columns[c]);
      if (count == 0) continue;
      const double mean = static_cast<double>(sums[cell]) / static_cast<double>(count) * scale;
      grid.cells[cell] = static_cast<std::uint8_t>(std::clamp(std::lround(mean), 0L, 255L));
    }
  }
  return grid;
}

double mean_cell_change(const LumaGrid& a, const LumaGrid& b) {
  int sum = 0;
  for (std::size_t i = 0; i < kLumaGridCells; ++i) sum += std::abs(int{a.cells[i]} - int{b.cells[i]});
  return static_cast<double>(sum) / static_cast<double>(kLumaGridCells);
}

double changed_share(const LumaGrid& a, const LumaGrid& b, double threshold) {
  int changed = 0;
  for (std::size_t i = 0; i < kLumaGridCells; ++i) {
    changed += static_cast<double>(std::abs(int{a.cells[i]} - int{b.cells[i]})) > threshold ? 1 : 0;
  }
  return static_cast<double>(changed) / static_cast<double>(kLumaGridCells);
}

namespace {

// Mean luma difference of each cell to its (up to four) neighbours: how
// much a small camera shift can move that cell's mean.
using Texture = std::array<float, kLumaGridCells>;

Texture texture_of(const LumaGrid& grid) {
  Texture out{};
  for (int y = 0; y < kLumaGridHeight; ++y) {
    for (int x = 0; x < kLumaGridWidth; ++x) {
      const int here = grid.cells[static_cast<std::size_t>(y * kLumaGridWidth + x)];
      int sum = 0;
      int count = 0;
      auto add = [&](int nx, int ny) {
        if (nx < 0 || ny < 0 || nx >= kLumaGridWidth || ny >= kLumaGridHeight) return;
        sum += std::abs(here - int{grid.cells[static_cast<std::size_t>(ny * kLumaGridWidth + nx)]});
        ++count;
      };
      add(x - 1, y);
      add(x + 1, y);
      add(x, y - 1);
      add(x, y + 1);
      out[static_cast<std::size_t>(y * kLumaGridWidth + x)] = static_cast<float>(sum) / static_cast<float>(count);
    }
  }
  return out;
}

struct Picture {
  const TimedLumaGrid* timed;
  Texture texture;
};

// Share of cells that changed beyond what a small camera shift explains:
// by more than `threshold` and than kShiftTolerance times the cell's
// texture in the smoother of the two pictures (a flat picture explains no
// change).
double unexplained_share(const Picture& a, const Picture& b, double threshold) {
  int changed = 0;
  for (std::size_t i = 0; i < kLumaGridCells; ++i) {
    const double allowed =
        std::max(threshold, kShiftTolerance * static_cast<double>(std::min(a.texture[i], b.texture[i])));
    changed += std::abs(int{a.timed->grid.cells[i]} - int{b.timed->grid.cells[i]}) > allowed ? 1 : 0;
  }
  return static_cast<double>(changed) / static_cast<double>(kLumaGridCells);
}

// True when every picture of `after` differs from every picture of `before`
// so in at least kMinChangedShare of its cells.
bool unlike_all(std::span<const Picture> after, std::span<const Picture> before, double threshold) {
  for (const Picture& a : after) {
    for (const Picture& b : before) {
      if (unexplained_share(a, b, threshold) < kMinChangedShare) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<PictureCut> find_picture_cuts(std::span<const TimedLumaGrid> pictures) {
  const std::size_t n = pictures.size();
  std::vector<PictureCut> cuts;
  if (n < 2) return cuts;
  std::vector<double> step(n, 0.0);
  for (std::size_t k = 1; k < n; ++k) step[k] = mean_cell_change(pictures[k].grid, pictures[k - 1].grid);
  // Textures are needed around candidates only; computed once each.
  std::vector<std::optional<Picture>> held(n);
  auto picture = [&](std::size_t i) -> const Picture& {
    if (!held[i]) held[i] = Picture{&pictures[i], texture_of(pictures[i].grid)};
    return *held[i];
  };
  std::vector<Picture> before;
  std::vector<Picture> after;

  std::vector<double> scratch;
  // Window bounds, advanced with k: the pictures within kSpanSeconds before
  // (from span_from) and after (up to span_to) picture k.
  std::size_t span_from = 0;
  std::size_t span_to = 0;
  for (std::size_t k = 1; k < n; ++k) {
    const double t = pictures[k].seconds;
    while (pictures[span_from].seconds < t - kSpanSeconds) ++span_from;
    span_to = std::max(span_to, k);
    while (span_to + 1 < n && pictures[span_to + 1].seconds <= t + kSpanSeconds) ++span_to;
    // If a share S of the cells moved by at least kMinCellChange, the mean
    // moved by at least S times that: most pictures end here.
    if (step[k] < kMinChangedShare * kMinCellChange) continue;

    scratch.assign(step.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(span_from, 1)),
                   step.begin() + static_cast<std::ptrdiff_t>(span_to + 1));
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    const double level = *middle;
    const double threshold = std::max(kStepOverLevel * level, kMinCellChange);
    const double share = unexplained_share(picture(k), picture(k - 1), threshold);
    if (share < kMinChangedShare) continue;
    before.clear();
    after.clear();
    for (std::size_t i = span_from; i < k; ++i) before.push_back(picture(i));
    for (std::size_t i = k; i <= span_to; ++i) after.push_back(picture(i));
    if (!unlike_all(after, before, threshold)) continue;

    const PictureCut cut{.picture = k, .seconds = t, .changed_share = share, .step = step[k],
                         .level = level};
    if (!cuts.empty() && t - cuts.back().seconds < kSpanSeconds) {
      if (cut.step > cuts.back().step) cuts.back() = cut;
      continue;
    }
    cuts.push_back(cut);
  }
  return cuts;
}

}  // namespace zarvo::media
