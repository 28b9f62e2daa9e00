#include "media/picture_change.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zarvo::media {
namespace {

// Cell sums of one row of samples: the row is cut into kGridWidth
// column ranges that the caller computed once for the plane.
template <typename Sample>
std::uint32_t sum_samples(const Sample* samples, int step, int count) {
  std::uint32_t sum = 0;
  for (int x = 0; x < count; ++x) sum += samples[x * step];
  return sum;
}

// Bytes summed eight at a time in four 16-bit lanes; a lane grows by at
// most 510 a step, so up to 1024 bytes fit.
std::uint32_t sum_bytes(const std::uint8_t* bytes, int count) {
  if (count > 1024) return sum_samples(bytes, 1, count);
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFull;
  std::uint64_t lanes = 0;
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + x, sizeof word);
    lanes += (word & kEven) + ((word >> 8) & kEven);
  }
  std::uint32_t sum = static_cast<std::uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                                 ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
  return sum + sum_samples(bytes + x, 1, count - x);
}

template <typename Sample>
void add_row(const Sample* row, int step, const std::array<int, kGridWidth + 1>& columns, std::uint64_t* sums) {
  for (int c = 0; c < kGridWidth; ++c) {
    const int count = columns[c + 1] - columns[c];
    if constexpr (sizeof(Sample) == 1) {
      if (step == 1) {
        sums[c] += sum_bytes(row + columns[c], count);
        continue;
      }
    }
    sums[c] += sum_samples(row + static_cast<std::ptrdiff_t>(columns[c]) * step, step, count);
  }
}

int channel_change(const PictureGrid& a, const PictureGrid& b, std::size_t i) {
  return std::max({std::abs(int{a.luma.cells[i]} - int{b.luma.cells[i]}),
                   std::abs(int{a.blue.cells[i]} - int{b.blue.cells[i]}),
                   std::abs(int{a.red.cells[i]} - int{b.red.cells[i]})});
}

}  // namespace

PlaneGrid plane_grid_of(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int bits_per_sample,
                        int sample_step) {
  PlaneGrid grid;
  if (plane == nullptr || width <= 0 || height <= 0 || sample_step <= 0) return grid;
  std::array<int, kGridWidth + 1> columns{};
  for (int c = 0; c <= kGridWidth; ++c) columns[c] = c * width / kGridWidth;
  std::array<std::uint64_t, kGridCells> sums{};
  std::array<std::uint64_t, kGridHeight> rows_in{};
  // Every other row of a plane of 144 rows or more: each cell still averages
  // eight rows or more, at half the reading (the picture is read on the
  // decoding thread).
  const int row_step = height >= 16 * kGridHeight ? 2 : 1;
  for (int y = 0; y < height; y += row_step) {
    const int cell_row = y * kGridHeight / height;
    const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint64_t* cell_sums = sums.data() + static_cast<std::size_t>(cell_row) * kGridWidth;
    if (bits_per_sample > 8) {
      add_row(reinterpret_cast<const std::uint16_t*>(row), sample_step, columns, cell_sums);
    } else {
      add_row(row, sample_step, columns, cell_sums);
    }
    ++rows_in[static_cast<std::size_t>(cell_row)];
  }
  const double scale = bits_per_sample > 8 ? std::ldexp(1.0, 8 - bits_per_sample) : 1.0;
  for (int r = 0; r < kGridHeight; ++r) {
    for (int c = 0; c < kGridWidth; ++c) {
      const std::size_t cell = static_cast<std::size_t>(r) * kGridWidth + c;
      const std::uint64_t count = rows_in[static_cast<std::size_t>(r)] *
                                  static_cast<std::uint64_t>(columns[c + 1] - columns[c]);
      if (count == 0) continue;
      const double mean = static_cast<double>(sums[cell]) / static_cast<double>(count) * scale;
      grid.cells[cell] = static_cast<std::uint8_t>(std::clamp(std::lround(mean), 0L, 255L));
    }
  }
  return grid;
}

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

namespace {

// Mean difference of each cell to its (up to four) neighbours in one
// plane: how much a small camera shift can move that cell's mean.
using PlaneTexture = std::array<float, kGridCells>;
using Texture = std::array<PlaneTexture, 3>;

PlaneTexture plane_texture_of(const PlaneGrid& grid) {
  PlaneTexture out{};
  for (int y = 0; y < kGridHeight; ++y) {
    for (int x = 0; x < kGridWidth; ++x) {
      const int here = grid.cells[static_cast<std::size_t>(y * kGridWidth + x)];
      int sum = 0;
      int count = 0;
      auto add = [&](int nx, int ny) {
        if (nx < 0 || ny < 0 || nx >= kGridWidth || ny >= kGridHeight) return;
        sum += std::abs(here - int{grid.cells[static_cast<std::size_t>(ny * kGridWidth + nx)]});
        ++count;
      };
      add(x - 1, y);
      add(x + 1, y);
      add(x, y - 1);
      add(x, y + 1);
      out[static_cast<std::size_t>(y * kGridWidth + x)] = static_cast<float>(sum) / static_cast<float>(count);
    }
  }
  return out;
}

Texture texture_of(const PictureGrid& grid) {
  return {plane_texture_of(grid.luma), plane_texture_of(grid.blue), plane_texture_of(grid.red)};
}

struct Picture {
  const TimedPictureGrid* timed;
  Texture texture;
};

// Share of cells that changed beyond what a small camera shift explains:
// by more than `threshold` and than kShiftTolerance times the cell's
// texture in the smoother of the two pictures (a flat picture explains no
// change).
double unexplained_share(const Picture& a, const Picture& b, double threshold) {
  const PlaneGrid* planes_a[] = {&a.timed->grid.luma, &a.timed->grid.blue, &a.timed->grid.red};
  const PlaneGrid* planes_b[] = {&b.timed->grid.luma, &b.timed->grid.blue, &b.timed->grid.red};
  int changed = 0;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    bool cell_changed = false;
    for (std::size_t p = 0; p < 3 && !cell_changed; ++p) {
      const double allowed =
          std::max(threshold, kShiftTolerance * static_cast<double>(std::min(a.texture[p][i], b.texture[p][i])));
      cell_changed = std::abs(int{planes_a[p]->cells[i]} - int{planes_b[p]->cells[i]}) > allowed;
    }
    changed += cell_changed ? 1 : 0;
  }
  return static_cast<double>(changed) / static_cast<double>(kGridCells);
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

std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures) {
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
