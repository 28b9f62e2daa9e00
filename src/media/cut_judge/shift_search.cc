#include "media/cut_judge/shift_search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/cut_judge/structure.h"

namespace zarvo::media::cut_judge {
namespace {

// Sum over a grid row's 16 cells of |a - b| where `lanes` is 0xFF (0
// elsewhere). A shift search sums some 700 rows (77 shifts of up to 9
// rows), and a judgement asks for thousands of searches: on x86-64 one sum
// of absolute differences does a row (masking both rows leaves 0 - 0 off
// the lanes), elsewhere a loop the compiler vectorises.
int masked_row_difference(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* lanes) {
  static_assert(kW == 16, "a grid row is one 16-byte vector");
#if defined(__SSE2__)
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
  const __m128i sums =
      _mm_sad_epu8(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), mask),
                   _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), mask));
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
#else
  std::uint16_t row = 0;  // 16 lanes of at most 255
  for (int x = 0; x < kW; ++x) {
    const std::uint8_t d = a[x] > b[x] ? a[x] - b[x] : b[x] - a[x];
    row = static_cast<std::uint16_t>(row + (d & lanes[x]));
  }
  return row;
#endif
}

// b read between its cells at every quarter of a cell, as for_cells_between
// reads it there, and the luma cost of a picture against b at shifts of
// whole quarters, as luma_cost_between has it to the bit: a search over a
// lattice of shifts reads each of b's points under many shifts, and reads
// it once here. At a quarter the weights of a read between cells are
// sixteenths, so every read, every difference from a cell and their sum
// over the grid are whole sixteenths (under 2^20 of them), which doubles
// hold exactly in any order: the sums are made on whole numbers, a row of
// cells at a time. Pictures between bars are no lattice's (a read there
// also asks whether its corners lie on a bar).
class QuarterLattice {
 public:
  static constexpr int kSteps = 4;

  explicit QuarterLattice(const PlaneGrid& b) {
    // A point p quarters past cell c (p < kSteps) is read as place_on_axis
    // places it: from c and the next cell, weighted kSteps - p and p (the
    // last cell at p = 0 from itself alone, as place_on_axis's weight of 1
    // on it reads it). Along each row first, then down the columns.
    std::array<std::array<std::array<std::int16_t, kW>, kH>, kSteps> along{};  // in quarters, by phase across
    for (int y = 0; y < kH; ++y) {
      const std::uint8_t* cells = &b.cells[at(0, y)];
      for (int x = 0; x < kW; ++x) along[0][y][x] = static_cast<std::int16_t>(kSteps * cells[x]);
      for (int px = 1; px < kSteps; ++px) {
        for (int x = 0; x + 1 < kW; ++x) {
          along[px][y][x] = static_cast<std::int16_t>((kSteps - px) * cells[x] + px * cells[x + 1]);
        }
      }
    }
    for (int px = 0; px < kSteps; ++px) {
      const int columns = px == 0 ? kW : kW - 1;
      for (int y = 0; y < kH; ++y) {
        std::int16_t* out = sixteenths_[phase(0, px)][y].data() + kPad;
        for (int x = 0; x < columns; ++x) out[x] = static_cast<std::int16_t>(kSteps * along[px][y][x]);
      }
      for (int py = 1; py < kSteps; ++py) {
        for (int y = 0; y + 1 < kH; ++y) {
          std::int16_t* out = sixteenths_[phase(py, px)][y].data() + kPad;
          for (int x = 0; x < columns; ++x) {
            out[x] = static_cast<std::int16_t>((kSteps - py) * along[px][y][x] + py * along[px][y + 1][x]);
          }
        }
      }
    }
  }

  // luma_cost_between(a, b, bars, qx / kSteps, qy / kSteps), bars being
  // bars_of(a, b) and none.
  double luma_cost(const PlaneGrid& a, const Bars& bars, int qx, int qy) const {
    // a's cell x reads b's point at kSteps * x + qx quarters: the lattice
    // column x + ox at phase px, inside while that is on b.
    const auto [ox, px] = split(qx);
    const auto [oy, py] = split(qy);
    const int x0 = std::max(0, -ox);
    const int x1 = std::min(kW, (px == 0 ? kW : kW - 1) - ox);
    const int y0 = std::max(0, -oy);
    const int y1 = std::min(kH, (py == 0 ? kH : kH - 1) - oy);
    const int shared = std::max(0, x1 - x0) * std::max(0, y1 - y0);
    if (too_little_shared(shared, bars)) return 1e9;
    std::array<std::int16_t, kW> lanes{};
    for (int x = x0; x < x1; ++x) lanes[x] = -1;
    const auto& plane = sixteenths_[phase(py, px)];
    int total = 0;
    for (int y = y0; y < y1; ++y) {
      const std::int16_t* read = plane[y + oy].data() + kPad + ox;
      const std::uint8_t* cells = &a.cells[at(0, y)];
      for (int x = 0; x < kW; ++x) {
        const int difference = kSteps * kSteps * cells[x] - read[x];
        total += (difference < 0 ? -difference : difference) & lanes[x];
      }
    }
    return total / static_cast<double>(kSteps * kSteps) / shared;
  }

 private:
  // Room either side of a lattice row for any shift that leaves a column
  // inside, so that a row's 16 lanes are read without a bound's test.
  static constexpr int kPad = kW;
  static std::size_t phase(int py, int px) { return static_cast<std::size_t>(py * kSteps + px); }
  // A shift in quarters as whole cells and the quarters left (0..3).
  static std::pair<int, int> split(int q) {
    const int whole = q >= 0 ? q / kSteps : -((-q + kSteps - 1) / kSteps);
    return {whole, q - kSteps * whole};
  }
  // By phase (the quarters down and across), b's points at that phase in
  // sixteenths of a level: kH rows of kW columns, with kPad columns of
  // room either side.
  std::array<std::array<std::array<std::int16_t, kW + 2 * kPad>, kH>, kSteps * kSteps> sixteenths_{};
};

}  // namespace

Shift grid_shift(const PlaneGrid& a, const PlaneGrid& b, bool* explained) {
  constexpr int kRx = kMaxShiftX;
  constexpr int kRy = kMaxShiftY;
  std::array<double, (2 * kRx + 1) * (2 * kRy + 1)> cost{};
  auto slot = [](int dx, int dy) { return static_cast<std::size_t>((dy + kRy) * (2 * kRx + 1) + dx + kRx); };
  // b's rows with kRx cells of room either side, and a mask of the lanes a
  // shift shares: each row's sum is then one pass over all 16 lanes, which
  // the compiler turns into a few vector instructions (the judgement asks
  // for some thousands of these searches).
  std::array<std::array<std::uint8_t, kW + 2 * kRx>, kH> padded{};
  for (int y = 0; y < kH; ++y) std::copy_n(b.cells.begin() + at(0, y), kW, padded[y].begin() + kRx);
  // With bars, the view's lanes too: 0xFF off the bars, as b's rows
  // padded (a shift's lane is compared where both its cells are view).
  const Bars bars = bars_of(a, b);
  std::array<std::array<std::uint8_t, kW + 2 * kRx>, kH> view{};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) view[y][kRx + x] = bars.cell[at(x, y)] ? 0 : 0xFF;
  }
  auto cost_at = [&](int dx, int dy) {
    const Overlap o = overlap_of(dx, dy);
    if (2 * o.cells() < static_cast<int>(kGridCells)) return 1e9;
    std::array<std::uint8_t, kW> shared{};
    for (int x = o.x0; x < o.x1; ++x) shared[x] = 0xFF;
    int sum = 0;
    int compared = 0;
    for (int y = o.y0; y < o.y1; ++y) {
      const std::uint8_t* row_a = &a.cells[at(0, y)];
      const std::uint8_t* row_b = padded[y + dy].data() + kRx + dx;
      std::array<std::uint8_t, kW> lanes = shared;
      if (bars.any()) {
        const std::uint8_t* view_a = view[y].data() + kRx;
        const std::uint8_t* view_b = view[y + dy].data() + kRx + dx;
        for (int x = 0; x < kW; ++x) {
          lanes[x] &= view_a[x] & view_b[x];
          compared += lanes[x] & 1;
        }
      }
      sum += masked_row_difference(row_a, row_b, lanes.data());
    }
    if (!bars.any()) return static_cast<double>(sum) / o.cells();
    if (bars.view == 0) return 0.0;
    return too_little_shared(compared, bars) ? 1e9 : static_cast<double>(sum) / compared;
  };
  // The camera at rest first: a shift must match strictly better to count
  // (a flat or repeating picture matches many alike).
  int bx = 0;
  int by = 0;
  cost[slot(0, 0)] = cost_at(0, 0);
  for (int dy = -kRy; dy <= kRy; ++dy) {
    for (int dx = -kRx; dx <= kRx; ++dx) {
      if (dx == 0 && dy == 0) continue;
      cost[slot(dx, dy)] = cost_at(dx, dy);
      if (cost[slot(dx, dy)] < cost[slot(bx, by)]) {
        bx = dx;
        by = dy;
      }
    }
  }
  auto fraction = [](double l, double m, double h) {
    const double curve = l - 2 * m + h;
    return curve > 0 && l < 1e8 && h < 1e8 ? std::clamp(0.5 * (l - h) / curve, -0.5, 0.5) : 0.0;
  };
  if (explained != nullptr) *explained = cost[slot(bx, by)] <= 0.5 * cost[slot(0, 0)];
  Shift s{static_cast<double>(bx), static_cast<double>(by)};
  if (bx > -kRx && bx < kRx) s.x += fraction(cost[slot(bx - 1, by)], cost[slot(bx, by)], cost[slot(bx + 1, by)]);
  if (by > -kRy && by < kRy) s.y += fraction(cost[slot(bx, by - 1)], cost[slot(bx, by)], cost[slot(bx, by + 1)]);
  return s;
}

Shift sub_cell_shift(const PlaneGrid& a, const PlaneGrid& b, int cx, int cy) {
  constexpr int kSteps = QuarterLattice::kSteps;
  const Bars bars = bars_of(a, b);
  std::optional<QuarterLattice> reads;
  if (!bars.any()) reads.emplace(b);
  auto cost_at = [&](int i, int j) {
    if (reads) return reads->luma_cost(a, bars, kSteps * cx + i, kSteps * cy + j);
    return luma_cost_between(a, b, bars, cx + static_cast<double>(i) / kSteps, cy + static_cast<double>(j) / kSteps);
  };
  Shift best{static_cast<double>(cx), static_cast<double>(cy)};
  double best_cost = cost_at(0, 0);
  for (int j = -kSteps; j <= kSteps; ++j) {
    for (int i = -kSteps; i <= kSteps; ++i) {
      const double cost = cost_at(i, j);
      if (cost < best_cost) {
        best_cost = cost;
        best = {cx + static_cast<double>(i) / kSteps, cy + static_cast<double>(j) / kSteps};
      }
    }
  }
  return best;
}

}  // namespace zarvo::media::cut_judge
