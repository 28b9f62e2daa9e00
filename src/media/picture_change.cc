#include "media/picture_change.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "concurrency/thread.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARVO_GRID_PASS_VECTOR256 1
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo::media {
namespace {

// The samples of a band of cells are first added down its rows, column by
// column, and the band's column sums cut into cells once: per row, sixteen
// short horizontal sums cost more than the whole vertical add. A strip of
// 16 columns is added down all the band's rows in registers (a loop the
// compiler turns into wide vector adds) and stored once. `Wide` holds a
// column's sum of the rows added at once without overflow.
template <typename Sample, typename Wide>
void add_rows(const std::uint8_t* first_row, std::ptrdiff_t row_stride, int rows, int count, Wide* column_sums) {
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    std::array<Wide, 16> strip{};
    const std::uint8_t* row = first_row;
    int r = 0;
    // Two rows an iteration, which halves the loop's own steps.
    for (; r + 2 <= rows; r += 2, row += 2 * row_stride) {
      const Sample* upper = reinterpret_cast<const Sample*>(row) + x;
      const Sample* lower = reinterpret_cast<const Sample*>(row + row_stride) + x;
      for (int i = 0; i < 16; ++i) strip[i] = static_cast<Wide>(strip[i] + upper[i] + lower[i]);
    }
    if (r < rows) {
      const Sample* samples = reinterpret_cast<const Sample*>(row) + x;
      for (int i = 0; i < 16; ++i) strip[i] = static_cast<Wide>(strip[i] + samples[i]);
    }
    std::copy(strip.begin(), strip.end(), column_sums + x);
  }
  for (; x < count; ++x) {
    Wide sum = 0;
    const std::uint8_t* row = first_row;
    for (int r = 0; r < rows; ++r, row += row_stride) sum = static_cast<Wide>(sum + reinterpret_cast<const Sample*>(row)[x]);
    column_sums[x] = sum;
  }
}

// A band's column sums cut into its cells. Where the columns are adjacent
// (a planar picture) a cell's are added 8 at a time, in lanes twice as wide
// as a column's sum (so that a cell of the widest picture, 512 columns,
// cannot overflow one), which the compiler vectorises as it does the rows.
template <typename Wide>
void add_band(const std::vector<Wide>& column_sums, int step, const std::array<int, kGridWidth + 1>& columns,
              std::uint64_t* sums) {
  using Lane = std::conditional_t<sizeof(Wide) < sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;
  for (int c = 0; c < kGridWidth; ++c) {
    std::uint64_t sum = 0;
    int x = columns[c];
    if (step == 1) {
      std::array<Lane, 8> lanes{};
      for (; x + 8 <= columns[c + 1]; x += 8) {
        const Wide* in = column_sums.data() + x;
        for (int i = 0; i < 8; ++i) lanes[i] += in[i];
      }
      for (const Lane lane : lanes) sum += lane;
    }
    for (; x < columns[c + 1]; ++x) sum += column_sums[static_cast<std::size_t>(x) * step];
    sums[c] += sum;
  }
}

#if ZARVO_GRID_PASS_VECTOR256
// The same two steps for 8-bit samples of a planar picture (nearly every
// decoded picture), in 256-bit vectors: 16 samples of a row widened and
// added in two instructions, four strips of 16 columns added down all the
// rows at once in registers; then 8 column sums of a cell at a time, in
// 32-bit lanes as above. The portable loops above vectorise to 128 bits
// at best: 15 instructions for two rows of 16 samples, against 4 here.
__attribute__((target("avx2"))) inline __m256i sixteen_samples_at(const std::uint8_t* at) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

__attribute__((target("avx2"))) void add_rows_vector256(const std::uint8_t* first_row, std::ptrdiff_t row_stride,
                                                          int rows, int count, std::uint16_t* column_sums) {
  int x = 0;
  for (; x + 64 <= count; x += 64) {
    __m256i s0 = _mm256_setzero_si256();
    __m256i s1 = s0;
    __m256i s2 = s0;
    __m256i s3 = s0;
    const std::uint8_t* row = first_row + x;
    for (int r = 0; r < rows; ++r, row += row_stride) {
      s0 = _mm256_add_epi16(s0, sixteen_samples_at(row));
      s1 = _mm256_add_epi16(s1, sixteen_samples_at(row + 16));
      s2 = _mm256_add_epi16(s2, sixteen_samples_at(row + 32));
      s3 = _mm256_add_epi16(s3, sixteen_samples_at(row + 48));
    }
    __m256i* out = reinterpret_cast<__m256i*>(column_sums + x);
    _mm256_storeu_si256(out, s0);
    _mm256_storeu_si256(out + 1, s1);
    _mm256_storeu_si256(out + 2, s2);
    _mm256_storeu_si256(out + 3, s3);
  }
  for (; x + 16 <= count; x += 16) {
    __m256i s = _mm256_setzero_si256();
    const std::uint8_t* row = first_row + x;
    for (int r = 0; r < rows; ++r, row += row_stride) s = _mm256_add_epi16(s, sixteen_samples_at(row));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(column_sums + x), s);
  }
  for (; x < count; ++x) {
    std::uint16_t sum = 0;
    const std::uint8_t* row = first_row + x;
    for (int r = 0; r < rows; ++r, row += row_stride) sum = static_cast<std::uint16_t>(sum + *row);
    column_sums[x] = sum;
  }
}

__attribute__((target("avx2"))) void add_band_vector256(const std::uint16_t* column_sums,
                                                          const std::array<int, kGridWidth + 1>& columns,
                                                          std::uint64_t* sums) {
  for (int c = 0; c < kGridWidth; ++c) {
    int x = columns[c];
    __m256i lanes = _mm256_setzero_si256();
    for (; x + 8 <= columns[c + 1]; x += 8) {
      lanes = _mm256_add_epi32(
          lanes, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column_sums + x))));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    std::uint64_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
    for (; x < columns[c + 1]; ++x) sum += column_sums[x];
    sums[c] += sum;
  }
}

bool vector256_runs_here() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return runs;
}
#endif

// Grid sums of a plane of `Sample`s: every `row_step`th row, summed by
// columns in `Wide`s a band of cells at a time, or `rows_per_flush` rows of
// a band at a time where more could overflow a column's sum.
template <typename Sample, typename Wide>
void sum_plane(GridPassBuild build, const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
               int sample_step, int row_step, int rows_per_flush, const std::array<int, kGridWidth + 1>& columns,
               std::array<std::uint64_t, kGridCells>& sums, std::array<std::uint64_t, kGridHeight>& rows_in) {
  // The last sample read is (width - 1) steps in: one of two interleaved
  // planes ends a sample before its row does.
  const int count = (width - 1) * sample_step + 1;
  std::vector<Wide> column_sums(static_cast<std::size_t>(count), Wide{0});
  // `rows` rows read from `first` added into the cells of `band_sums`.
  auto add_rows_of_band = [&](const std::uint8_t* first, int rows, std::uint64_t* band_sums) {
#if ZARVO_GRID_PASS_VECTOR256
    if constexpr (std::is_same_v<Sample, std::uint8_t>) {
      if (sample_step == 1 && build == GridPassBuild::kVector256) {
        add_rows_vector256(first, stride * row_step, rows, count, column_sums.data());
        add_band_vector256(column_sums.data(), columns, band_sums);
        return;
      }
    }
#endif
    add_rows<Sample, Wide>(first, stride * row_step, rows, count, column_sums.data());
    add_band(column_sums, sample_step, columns, band_sums);
  };
  int y = 0;
  for (int band = 0; band < kGridHeight; ++band) {
    // Row y lies in band y * kGridHeight / height: this band ends before
    // the first row of the next, worked out once rather than row by row.
    const int end = std::min(height, ((band + 1) * height + kGridHeight - 1) / kGridHeight);
    while (y < end) {
      const int rows = std::min(rows_per_flush, (end - y + row_step - 1) / row_step);
      add_rows_of_band(plane + static_cast<std::ptrdiff_t>(y) * stride, rows,
                       sums.data() + static_cast<std::size_t>(band) * kGridWidth);
      rows_in[static_cast<std::size_t>(band)] += static_cast<std::uint64_t>(rows);
      y += rows * row_step;
    }
  }
}

std::uint8_t abs_difference(std::uint8_t a, std::uint8_t b) { return a > b ? a - b : b - a; }

// In 8-bit lanes, so that the sweeps over all cells below vectorise.
std::uint8_t channel_change(const PictureGrid& a, const PictureGrid& b, std::size_t i) {
  return std::max(abs_difference(a.luma.cells[i], b.luma.cells[i]),
                  std::max(abs_difference(a.blue.cells[i], b.blue.cells[i]),
                           abs_difference(a.red.cells[i], b.red.cells[i])));
}

}  // namespace

std::span<const GridPassBuild> grid_pass_builds() {
  static constexpr GridPassBuild kPortableOnly[] = {GridPassBuild::kPortable};
#if ZARVO_GRID_PASS_VECTOR256
  static constexpr GridPassBuild kBoth[] = {GridPassBuild::kPortable, GridPassBuild::kVector256};
  if (vector256_runs_here()) return kBoth;
#endif
  return kPortableOnly;
}

PlaneGrid plane_grid_of(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int bits_per_sample,
                        int sample_step) {
  static const GridPassBuild fastest = grid_pass_builds().back();
  return plane_grid_of(fastest, plane, stride, width, height, bits_per_sample, sample_step);
}

PlaneGrid plane_grid_of(GridPassBuild build, const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                        int bits_per_sample, int sample_step) {
  PlaneGrid grid;
  if (plane == nullptr || width <= 0 || height <= 0 || sample_step <= 0) return grid;
  std::array<int, kGridWidth + 1> columns{};
  for (int c = 0; c <= kGridWidth; ++c) columns[c] = c * width / kGridWidth;
  std::array<std::uint64_t, kGridCells> sums{};
  std::array<std::uint64_t, kGridHeight> rows_in{};
  const int row_step = grid_row_step(height);
  if (bits_per_sample > 8) {
    // 16-bit samples: a 32-bit column sum holds 65537 rows of them.
    sum_plane<std::uint16_t, std::uint32_t>(build, plane, stride, width, height, sample_step, row_step, 65536,
                                            columns, sums, rows_in);
  } else {
    // 8-bit samples: a 16-bit column sum holds 257 rows of them.
    sum_plane<std::uint8_t, std::uint16_t>(build, plane, stride, width, height, sample_step, row_step, 256,
                                           columns, sums, rows_in);
  }
  const double scale = bits_per_sample > 8 ? std::ldexp(1.0, 8 - bits_per_sample) : 1.0;
  for (int r = 0; r < kGridHeight; ++r) {
    for (int c = 0; c < kGridWidth; ++c) {
      const std::size_t cell = static_cast<std::size_t>(r) * kGridWidth + c;
      const std::uint64_t count = rows_in[static_cast<std::size_t>(r)] *
                                  static_cast<std::uint64_t>(columns[c + 1] - columns[c]);
      if (count == 0) continue;
      const double mean = static_cast<double>(sums[cell]) / static_cast<double>(count) * scale;
      // Rounded half up, as lround rounds a mean that is never negative: a
      // mean is either a half exactly, or at least 1 / (2 x count) of a
      // level away from one (count being at most some ten thousand
      // samples), far more than a double's rounding error near 255.
      grid.cells[cell] = static_cast<std::uint8_t>(std::min(mean + 0.5, 255.0));
    }
  }
  return grid;
}

int grid_row_step(int height) {
  constexpr int kRowsReadPerCell = 20;
  if (height < 16 * kGridHeight) return 1;
  return std::max(2, height / (kGridHeight * kRowsReadPerCell));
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

constexpr int kW = kGridWidth;
constexpr int kH = kGridHeight;

std::size_t at(int x, int y) { return static_cast<std::size_t>(y * kW + x); }

// Mean difference of each cell to its (up to four) neighbours in one
// plane: how much a shift finer than a cell can move that cell's mean.
using Plane = std::array<float, kGridCells>;

Plane texture_of(const PlaneGrid& grid) {
  Plane out{};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int here = grid.cells[at(x, y)];
      int sum = 0;
      int count = 0;
      auto add = [&](int nx, int ny) {
        if (nx < 0 || ny < 0 || nx >= kW || ny >= kH) return;
        sum += std::abs(here - int{grid.cells[at(nx, ny)]});
        ++count;
      };
      add(x - 1, y);
      add(x + 1, y);
      add(x, y - 1);
      add(x, y + 1);
      out[at(x, y)] = static_cast<float>(sum) / static_cast<float>(count);
    }
  }
  return out;
}

// What the judge reads of one picture, worked out once: its planes' cells
// and textures, and its luma and colour primaries (the cell means of a
// linear conversion are the conversion of the means) for the structure.
struct Picture {
  const PictureGrid* grid = nullptr;
  std::array<Plane, 3> texture{};  // luma, Cb, Cr
  // Luma, red, green, blue, Cb, Cr (less grey); the primaries and colour
  // differences are only used when the picture has colour.
  std::array<Plane, 6> light{};
  bool coloured = false;
};

Picture picture_of(const PictureGrid& grid) {
  Picture p;
  p.grid = &grid;
  p.texture = {texture_of(grid.luma), texture_of(grid.blue), texture_of(grid.red)};
  for (std::size_t i = 0; i < kGridCells; ++i) {
    const float y = grid.luma.cells[i];
    const float cb = static_cast<float>(grid.blue.cells[i]) - 128.0f;
    const float cr = static_cast<float>(grid.red.cells[i]) - 128.0f;
    p.light[0][i] = y;
    p.light[1][i] = y + 1.402f * cr;
    p.light[2][i] = y - 0.344f * cb - 0.714f * cr;
    p.light[3][i] = y + 1.772f * cb;
    p.light[4][i] = cb;
    p.light[5][i] = cr;
    p.coloured = p.coloured || std::abs(cb) > 2 || std::abs(cr) > 2;
  }
  return p;
}

// A cell black in both pictures shows nothing of the view: the bars of a
// letterboxed or pillarboxed picture, a part of the view gone dark in both.
bool black_in_both(double a_luma, double b_luma) { return a_luma < kBlackCellLuma && b_luma < kBlackCellLuma; }

// The bars of two pictures: the cells black in both at the same place (the
// bars of a letterboxed or pillarboxed picture, a part of the view gone
// dark in both), and the cells beside them. A bar's edge rarely falls on a
// cell's, and a cell it covers in part is darker by the share it covers,
// in every shot alike, and keeps that share still while the camera moves
// the view beside it (a phone's portrait picture pillarboxed in a
// landscape frame is six cells wide, two of them part bar). Pictures are
// compared on the view alone, a cell whose place either side is a bar
// left out: compared over the bars, their edges resist every shift, and
// no shift explains a pan inside the portrait picture. `view` counts the
// other cells.
struct Bars {
  std::array<bool, kGridCells> cell{};
  int view = static_cast<int>(kGridCells);
  bool any() const { return view < static_cast<int>(kGridCells); }
};
Bars bars_of(const PlaneGrid& a, const PlaneGrid& b) {
  // Most pictures have no black cell: one pass over a's cells tells.
  if (*std::min_element(a.cells.begin(), a.cells.end()) >= kBlackCellLuma) return {};
  std::array<bool, kGridCells> black{};
  bool any_black = false;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    black[i] = black_in_both(a.cells[i], b.cells[i]);
    any_black = any_black || black[i];
  }
  Bars bars;
  if (!any_black) return bars;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool beside = (x > 0 && black[at(x - 1, y)]) || (x + 1 < kW && black[at(x + 1, y)]) ||
                          (y > 0 && black[at(x, y - 1)]) || (y + 1 < kH && black[at(x, y + 1)]);
      bars.cell[at(x, y)] = black[at(x, y)] || beside;
      bars.view -= bars.cell[at(x, y)] ? 1 : 0;
    }
  }
  return bars;
}
// Whether a shift compares under half of the view: too little to judge it
// by.
bool too_little_shared(int shared, const Bars& bars) { return 2 * shared < bars.view; }

// The cells a shift (dx, dy) lets both pictures see: a's (x, y) is b's
// (x + dx, y + dy). `left_out`, when set, marks a's cells whose gradients
// the comparison leaves out.
struct Overlap {
  int x0, x1, y0, y1;  // a's cells [x0, x1) x [y0, y1)
  const std::array<bool, kGridCells>* left_out = nullptr;
  int cells() const { return std::max(0, x1 - x0) * std::max(0, y1 - y0); }
  // Whether the gradient between a's cells i and j is compared.
  bool compared(std::size_t i, std::size_t j) const { return left_out == nullptr || !((*left_out)[i] || (*left_out)[j]); }
};
Overlap overlap_of(int dx, int dy) {
  return {std::max(0, -dx), std::min(kW, kW - dx), std::max(0, -dy), std::min(kH, kH - dy)};
}

// Share of the shared cells that changed beyond what the shift leaves
// unexplained: by more than `threshold` and than kShiftTolerance times the
// cell's texture in the smoother of the two pictures (a flat picture
// explains no change), in any plane. Cells black in both are no part of
// the view (the bars of a letterboxed picture) and count for neither side,
// nor does a cell whose place either side is a bar.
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

// Gradients from cell to cell relative to the cells' light, (v - u) / (u +
// v + a floor for the grid's rounding in the dark): a light that falls on
// part of the view multiplies the cells there, which scales their
// differences and leaves these.
std::vector<float> relative_gradients(const Plane& plane, const Overlap& o, int dx, int dy) {
  constexpr float kDarkFloor = 16;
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

// The structure b keeps of a at the shift. A light, white or coloured,
// scales what the view reflects primary by primary (a primary is the
// light's share of it times the surface's), so each primary keeps its own
// structure unless it goes dark; a camera's gain, exposure and contrast
// work on the luma and leave the colour differences as they were, so luma
// and colour differences each keep theirs. Another view changes the
// structure of a primary and of a colour difference that both pictures
// show: two smooth ramps that run alike in luma run apart in red or in
// either colour difference. Where either picture has no colour (an
// infrared or monochrome camera sees one plane), its luma against the
// other's is what is left to compare.
//
// The bars (bars_of) are left out, with the gradients from them: the bars
// around a letterboxed or pillarboxed picture are black in every shot, and
// their edges, the sharpest gradients of any picture, would read as
// structure that every cut keeps.
//
// `also_left_out`, when given, marks more of a's cells to leave out.
double kept_structure(const Picture& a, const Picture& b, int dx = 0, int dy = 0,
                      const std::array<bool, kGridCells>* also_left_out = nullptr) {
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
AxisPlace place_on_axis(double b, int cells) {
  if (b < 0 || b > cells - 1) return AxisPlace{};
  const int first = std::min(static_cast<int>(b), cells - 2);
  return AxisPlace{true, first, b - first};
}
// The grid read between its cells at a column's and a row's places, both
// inside.
Between between_of(const AxisPlace& column, const AxisPlace& row) {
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
double cell_change_between(const PictureGrid& a, const PictureGrid& b, double fx, double fy) {
  const PlaneGrid* planes_a[] = {&a.luma, &a.blue, &a.red};
  const PlaneGrid* planes_b[] = {&b.luma, &b.blue, &b.red};
  const Bars bars = bars_of(a.luma, b.luma);
  double sum = 0;
  const int shared = for_cells_between(fx, fy, bars, [&](std::size_t i, const Between& between) {
    double change = 0;
    for (std::size_t p = 0; p < 3; ++p) {
      change = std::max(change, std::abs(planes_a[p]->cells[i] -
                                         between.read([&](std::size_t j) { return planes_b[p]->cells[j]; })));
    }
    sum += change;
  });
  return too_little_shared(shared, bars) ? 1e9 : sum / std::max(shared, 1);
}

// Share of a's cells that changed beyond what the shift explains, b read
// between its cells at a's cells moved by (fx, fy); cells black in both
// and the bars left out, as unexplained_share has it.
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
      const double allowed =
          std::max(threshold, kShiftTolerance * std::min(static_cast<double>(a.texture[p][i]), texture));
      cell_changed = std::abs(planes_a[p]->cells[i] - value) > allowed;
    }
    changed += cell_changed ? 1 : 0;
  });
  if (shared == 0) return 1.0;
  return shared == off_view ? 0.0 : static_cast<double>(changed) / static_cast<double>(shared - off_view);
}

// The structure b keeps of a (kept_structure) with b read between its
// cells at a's cells moved by (fx, fy): a pan carries the view by
// fractions of a cell too. a's cells whose place lies outside b, or on a
// bar, are left out; where under half the view is left, none is kept (a
// few gradients can run alike by chance).
double kept_structure_between(const Picture& a, const PictureGrid& b, double fx, double fy) {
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
  return kept_structure(a, picture_of(read), 0, 0, &outside);
}

// A shift is the camera's when it leaves at most this share of the mean
// luma change the pictures show unshifted: a camera's move leaves at its
// shift the noise and the part finer than a cell, while a step of a
// dissolve or of a change of light, which no move makes, is barely matched
// better by any shift (grid_shift's `explained` asks the same).
constexpr double kMoveExplains = 0.5;
// How far a steady camera's shift over a hold may lie from its speed over a
// longer span of its shot, in cells: the lattice between cells reads a
// shift to an eighth of a cell and the grid reads a shift finer than a cell
// over fine detail short by a tenth or so, at either measure; a light
// sweeping a dark view matches a shift only here and there, cells apart.
constexpr double kSteadyCells = 0.5;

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

// The camera's shift from a to b that matches the luma best: every whole
// shift up to kMaxShiftX x kMaxShiftY cells that leaves half the picture
// shared (and half the view, where there are bars), then the fraction of
// a cell from a parabola through the neighbouring costs. `explained`,
// when given, is set to whether that shift takes out at least half of the
// mean luma change the pictures show unshifted: a camera's move leaves at
// its shift the noise and the part finer than a cell, while a step of a
// dissolve or of a change of light, which no move makes, is barely matched
// better by any shift.
Shift grid_shift(const PlaneGrid& a, const PlaneGrid& b, bool* explained = nullptr) {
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

// Mean luma difference of a's cells to b read between its cells at a's
// cells moved by (fx, fy), over the cells of the view both see (`bars`
// being bars_of(a, b)).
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

// The shift between cells near (cx, cy) that matches the luma best, on a
// lattice of QuarterLattice::kSteps per cell within a cell of it: a fast pan
// moves the view by cells and fractions of a cell from picture to picture,
// and at a fraction the whole shifts either side match alike badly (a
// wrong row can then match better).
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

// Whether a moving camera's shift explains b once the light is matched: a
// pan turning towards a window as the exposure follows changes every
// cell's level, so no shift explains the levels and the search for one is
// led astray by the light. The shift is searched on the lumas freed of
// gain and offset (light_free), and it explains b when a, relit to b's
// light there (relit_like), leaves no more than kShiftExplains unexplained
// and b keeps a's structure at it: a gain and an offset fitted to each
// plane alone let another picture between fast pans pass.
// A fixed camera's change of light is the structure's to judge (no shift),
// and pictures between bars (whose black the levels' spread would move)
// are left to it too.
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

// Whether b keeps a's structure once the camera's travel between them is
// taken out: `travel` (measured, not searched for), or the best shift
// between cells within a cell of it on the levels freed of the light. The
// ends of a pan whose exposure follows it towards a window or away are one
// view, which the blend test cannot tell from a dissolve (a picture halfway
// through a change of exposure is a blend of the two exposures), and every
// cell's level changes; a change of light keeps the structure, on a moving
// camera as on a fixed one (relate), and another picture does not. The
// ends of a slow pan relit by a third keep 0.59 to 0.74 of it at the
// travel; those of a 1-s dissolve between pans keep 0.33 at most at any
// shift. Pictures between bars are left to the blend test, as
// moved_under_new_light leaves them.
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
  out.structure = kept_structure(a, b);
  if (out.structure < kKeptStructure) {
    if (const std::optional<PictureRelation> lit = moved_under_new_light(a, b, threshold)) return *lit;
  }
  return out;
}

// An end of a blend read where its camera carried its view: each of the
// middle's cells reads the end's three planes at the cell moved by `to`,
// between cells (or at the cell itself for an end that stays put), where
// that lies inside the end's grid. The blend search reads each end at five
// shifts against the other's five, and reads each once.
struct EndRead {
  std::array<bool, kGridCells> inside{};
  std::array<std::array<double, kGridCells>, 3> level{};  // luma, blue, red
};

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

// How far picture m lies from every blend of pictures a and b, p a + q b
// with p, q >= 0 over the levels above black (luma less the black level,
// colour differences less grey), as a share of how far a and b lie apart
// (root mean square over cells and planes). A dissolve's pictures are
// blends of its two ends and a fade's of an end and black: nothing is left
// but the noise and the encoder's ripple. A pan or a zoom shows at its
// middle what the ends show at other cells, which no blend of the ends
// gives. On moving shots each end is read where its camera has carried its
// view by m's time (end_read); over the cells both ends see, and none
// judged (1) when they see less than half the picture. `as_an_end`, when
// given, is set to how far m lies from either end as it is (all of a or
// all of b), on the same scale.
double blend_residual(const EndRead& a, const PictureGrid& m, const EndRead& b, double* as_an_end = nullptr) {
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
  double least = mm;  // p = q = 0: black
  if (aa > 0) least = std::min(least, residual(std::max(0.0, am / aa), 0));
  if (bb > 0) least = std::min(least, residual(0, std::max(0.0, bm / bb)));
  const double det = aa * bb - ab * ab;
  if (det > 1e-9 * aa * bb) {
    const double p = (am * bb - bm * ab) / det;
    const double q = (bm * aa - am * ab) / det;
    if (p >= 0 && q >= 0) least = std::min(least, residual(p, q));
  }
  if (as_an_end != nullptr) *as_an_end = std::sqrt(std::min(residual(1, 0), residual(0, 1)) / apart);
  return std::sqrt(least / apart);
}

}  // namespace

PictureRelation relate_pictures(const PictureGrid& a, const PictureGrid& b, double threshold) {
  const Picture pa = picture_of(a);
  const Picture pb = picture_of(b);
  return relate(pa, pb, threshold);
}

bool another_picture(const PictureRelation& relation) {
  return relation.unexplained_share >= kMinChangedShare && relation.structure < kKeptStructure;
}

namespace {

// A clip as the cut judge reads it: its pictures and what every judgement
// of them reads, worked out once for the whole clip before any picture is
// judged on it (the hard cuts before the gradual changes, which are judged
// around them).
struct Clip {
  std::span<const TimedPictureGrid> pictures;
  std::size_t n = 0;
  std::vector<double> step;      // mean cell change from picture k - 1 to k
  std::vector<double> step_sum;  // the steps up to picture k added up
  std::vector<PictureCut> cuts;  // the hard cuts, once judged
  // The camera's travel up to each picture, and the first picture of the
  // hop it lies in (below, where it is measured).
  std::vector<Shift> travelled;
  std::vector<std::size_t> hop_of;
  // Where the black (or white) stretch each picture lies in begins and
  // ends: the picture itself when it is neither, or the stretch is longer
  // than a transition (a shot of its own).
  std::vector<std::size_t> lit_from, lit_to;

  explicit Clip(std::span<const TimedPictureGrid> in)
      : pictures(in), n(in.size()), step(n, 0.0), step_sum(n, 0.0) {
    for (std::size_t k = 1; k < n; ++k) step[k] = mean_cell_change(pictures[k].grid, pictures[k - 1].grid);
    for (std::size_t k = 1; k < n; ++k) step_sum[k] = step_sum[k - 1] + step[k];
  }

  double seconds(std::size_t i) const { return pictures[i].seconds; }

  // Index of the first picture at or after `t`.
  std::size_t first_at(double t) const {
    return static_cast<std::size_t>(
        std::lower_bound(pictures.begin(), pictures.end(), t,
                         [](const TimedPictureGrid& p, double s) { return p.seconds < s; }) -
        pictures.begin());
  }

  // Picture k repeats the one before while the pictures around it move: a
  // clip of 10 or 15 fps in a 24 fps proxy shows each of its pictures two
  // or three times, and a film's pulldown or a cartoon drawn on twos
  // repeats them too. Such a step is no step of the clip's own: the clip
  // moves by its next picture's step in the repeats' time as well, and
  // counted, the repeats (most of the steps at 10 fps) put the clip's usual
  // step at nothing, so that every step of a pan read as a cut. A repeat
  // differs from its picture by the encoder's rounding alone, under
  // kRepeatedStep (at most 0.4 of a level a cell on the proxies of 10 and
  // 15 fps pans measured); a still view's steps are as small, but no step
  // beside them moves the picture as much as a candidate's must.
  bool repeated(std::size_t k) const {
    constexpr double kRepeatedStep = 0.5;
    constexpr double kMoved = kMinChangedShare * kMinCellChange;
    return step[k] < kRepeatedStep && ((k >= 2 && step[k - 1] >= kMoved) || (k + 1 < n && step[k + 1] >= kMoved));
  }

  // A black (or white) picture: even its brightest cell dark (its darkest
  // bright).
  bool blank(std::size_t i) const {
    const auto& cells = pictures[i].grid.luma.cells;
    const auto [darkest, brightest] = std::minmax_element(cells.begin(), cells.end());
    return *brightest < kBlackCellLuma || *darkest > kWhiteCellLuma;
  }

  // The pictures `reach` seconds either side of t that a gradual change is
  // judged on (n for none after). An end in a short black or white stretch
  // is read beyond it: a fade out and in through black compares the views
  // either side of the black (none when it is the same view, a light
  // switched off and on), a cut out of or into the black is then among the
  // pictures compared, and a fade is no moving shot.
  std::pair<std::size_t, std::size_t> ends_around(double t, double reach) const {
    const std::size_t after = first_at(t + reach);
    return {lit_from[first_at(t - reach)], after < n ? lit_to[after] : n};
  }

  // Whether a hard cut lies in [from, to] seconds.
  bool hard_cut_among(double from, double to) const {
    const auto first = std::lower_bound(cuts.begin(), cuts.end(), from,
                                        [](const PictureCut& c, double s) { return c.seconds < s; });
    return first != cuts.end() && first->seconds <= to;
  }
};

// Values worked out at most once a picture for the pictures [from, to),
// and afresh each time for any other.
template <typename T>
class PerPicture {
 public:
  PerPicture(std::size_t from, std::size_t to) : from_(from), slots_(to - from) {}

  template <typename Work>
  T get(std::size_t i, Work&& work) {
    if (i < from_ || i - from_ >= slots_.size()) return work();
    std::optional<T>& slot = slots_[i - from_];
    if (!slot) slot = work();
    return *slot;
  }

 private:
  std::size_t from_;
  std::vector<std::optional<T>> slots_;
};

// A fixed camera's gradual change at a picture (CutJudge::fixed_change).
struct FixedJudgement {
  bool judged = false;  // both ends lie in the clip
  bool changed = false;
  bool cut_between = false;
  bool settled = false;  // both ends hold still
  double ends = 0;       // mean cell change between the ends
  double still = 0;      // what a still view's ends change by
};

// How far around the pictures it judges a judge keeps what it works out:
// a judgement reads the pictures twice a transition either side at most,
// and what their own shots and the clip's level hold around them; a value
// further out is worked out again where it is read.
constexpr double kKeptAroundSeconds = 2 * kTransitionSeconds;

// The judgements of pictures of a clip, made on one thread, with what they
// work out about the pictures they read (a picture's cells read for the
// judge, the clip's level of change around it, the camera's shift over its
// step and its holds) kept for the pictures within kKeptAroundSeconds of
// those the judge was made for and let go with it. Every value is a pure
// function of the clip, so a judge may be asked about any picture, and
// judges of different pictures on different threads agree.
class CutJudge {
 public:
  // A judge for the pictures [from, to) of `clip`, which must outlive it.
  CutJudge(const Clip& clip, std::size_t from, std::size_t to)
      : c_(clip),
        kept_from_(clip.first_at(clip.seconds(from) - kKeptAroundSeconds)),
        kept_to_(std::max(clip.first_at(clip.seconds(to - 1) + kKeptAroundSeconds), to)),
        step_shift_(kept_from_, kept_to_),
        residual_(kept_from_, kept_to_),
        level_(kept_from_, kept_to_),
        change_into_(kept_from_, kept_to_),
        change_out_of_(kept_from_, kept_to_),
        moved_step_(kept_from_, kept_to_),
        shift_into_(kept_from_, kept_to_),
        shift_out_of_(kept_from_, kept_to_) {}

  // Whether picture k is a hard cut: another picture than the one before,
  // for good (the cut's step and the clip's level there), or none.
  std::optional<PictureCut> hard_cut_at(std::size_t k) {
    // If a share S of the cells moved by at least kMinCellChange, the mean
    // moved by at least S times that: most pictures are no candidate.
    if (k == 0 || c_.step[k] < kMinChangedShare * kMinCellChange) return std::nullopt;
    const double threshold = threshold_at(k);
    const PictureRelation here = relate(picture(k - 1), picture(k), threshold);
    if (!for_good(k - 1, k, threshold, here)) return std::nullopt;
    return PictureCut{.picture = k, .seconds = c_.seconds(k), .changed_share = here.unexplained_share,
                      .step = c_.step[k], .level = level_at(k)};
  }

  bool another(std::size_t i, std::size_t j, double threshold) {
    return another_picture(relate(picture(i), picture(j), threshold));
  }

  double threshold_at(std::size_t k) {
    return std::max(kStepOverLevel * level_at(std::max<std::size_t>(k, 1)), kMinCellChange);
  }

  // The local level of change at k: the median of the steps within
  // kLevelSeconds that do not repeat the one before, each step's camera
  // shift taken out.
  double level_at(std::size_t k) {
    return level_.get(k, [&] {
      const double t = c_.seconds(k);
      const std::size_t from = std::max<std::size_t>(c_.first_at(t - kLevelSeconds), 1);
      const std::size_t to = std::max(c_.first_at(t + kLevelSeconds + 1e-9), k + 1);
      return median_over(from, to, [this](std::size_t m) { return residual_at(m); });
    });
  }

  // The change of step k once the camera's shift between its pictures is
  // taken out, in all planes (a light moving over a dark view moves the
  // luma as a pan would, not the colour).
  double moved_step_at(std::size_t k) {
    return moved_step_.get(k, [&] {
      double r = c_.step[k];
      if (kStepOverLevel * r > kMinCellChange) {
        const Shift s = step_shift_at(k);
        r = std::min(r, cell_change_between(c_.pictures[k - 1].grid, c_.pictures[k].grid, s.x, s.y));
      }
      return r;
    });
  }

  FixedJudgement fixed_change(std::size_t k, double reach, double residual);
  bool moving_change(std::size_t k, double reach);

 private:
  // What the judge reads of picture i (5 KB), worked out where first asked
  // for: most pictures of a fixed shot are never compared but with their
  // neighbour's grid.
  const Picture& picture(std::size_t i) {
    std::unique_ptr<Picture>& held = held_[i];
    if (!held) held = std::make_unique<Picture>(picture_of(c_.pictures[i].grid));
    return *held;
  }

  // The camera's shift over step k.
  Shift step_shift_at(std::size_t k) {
    return step_shift_.get(k, [&] { return grid_shift(c_.pictures[k - 1].grid.luma, c_.pictures[k].grid.luma); });
  }

  // The change from picture k - 1 to k that the camera's shift leaves:
  // what noise, shake and things moving in the view change, which a cut
  // must stand out from (a pan changes every cell, and a shift explains
  // it). Below a third of kMinCellChange it cannot raise the threshold,
  // and is left as it is.
  double residual_at(std::size_t k) {
    return residual_.get(k, [&] {
      double r = c_.step[k];
      if (k > 0 && kStepOverLevel * r > kMinCellChange) {
        const PlaneGrid& a = c_.pictures[k - 1].grid.luma;
        const PlaneGrid& b = c_.pictures[k].grid.luma;
        const Shift s = step_shift_at(k);
        const Bars bars = bars_of(a, b);
        r = std::min({r, luma_cost_between(a, b, bars, s.x, s.y),
                      luma_cost_between(a, b, bars, std::round(s.x), std::round(s.y))});
      }
      return r;
    });
  }

  // The median of value(m) over the pictures [from, end) that do not
  // repeat the one before, 0 for none.
  // `value` must not itself take a median (it would take `scratch_`).
  template <typename Value>
  double median_over(std::size_t from, std::size_t end, const Value& value) {
    scratch_.clear();
    for (std::size_t m = from; m < end; ++m) {
      if (!c_.repeated(m)) scratch_.push_back(value(m));
    }
    if (scratch_.empty()) return 0.0;
    const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
    std::nth_element(scratch_.begin(), middle, scratch_.end());
    return *middle;
  }

  bool featureless(std::size_t i) { return !gradients(picture(i).light[0], overlap_of(0, 0), 0, 0); }

  // Picture j is another than picture i for good: the new picture holds
  // for kHoldSeconds against i, the old one held as long against j, and a
  // featureless new picture (a flash, a body across the lens) does not give
  // way to the old one within kReturnSeconds.
  bool for_good(std::size_t i, std::size_t j, double threshold, const PictureRelation& relation);

  // How much picture i changes over the kHoldSeconds before it and over
  // those after it (an end of a gradual change holds still across them).
  double held_into(std::size_t i) {
    return change_into_.get(i, [&] {
      return mean_cell_change(c_.pictures[c_.first_at(c_.seconds(i) - kHoldSeconds)].grid, c_.pictures[i].grid);
    });
  }
  double held_out_of(std::size_t i) {
    return change_out_of_.get(i, [&] {
      const std::size_t last = std::min(c_.first_at(c_.seconds(i) + kHoldSeconds), c_.n - 1);
      return mean_cell_change(c_.pictures[i].grid, c_.pictures[last].grid);
    });
  }

  // The camera's shift from picture i to j: the best whole shift and the
  // best between cells near it, where either matches better than none.
  Shift camera_shift(std::size_t i, std::size_t j) const {
    const PlaneGrid& a = c_.pictures[i].grid.luma;
    const PlaneGrid& b = c_.pictures[j].grid.luma;
    const Shift whole = grid_shift(a, b);
    const Shift fine =
        sub_cell_shift(a, b, static_cast<int>(std::lround(whole.x)), static_cast<int>(std::lround(whole.y)));
    const Bars bars = bars_of(a, b);
    double best = luma_cost_between(a, b, bars, 0, 0);
    Shift out{};
    for (const Shift& s : {whole, fine}) {
      const double cost = luma_cost_between(a, b, bars, s.x, s.y);
      if (cost < best) {
        best = cost;
        out = s;
      }
    }
    return out;
  }

  // The camera's shift over the hold into picture i and out of it.
  Shift moved_into(std::size_t i) {
    return shift_into_.get(i, [&] { return camera_shift(c_.first_at(c_.seconds(i) - kHoldSeconds), i); });
  }
  Shift moved_out_of(std::size_t i) {
    return shift_out_of_.get(
        i, [&] { return camera_shift(i, std::min(c_.first_at(c_.seconds(i) + kHoldSeconds), c_.n - 1)); });
  }

  // The usual change of a shot from picture to picture once each step's
  // camera shift is taken out, in all planes (as the hold measures it):
  // the median over pictures [from, to].
  double usual_moved_step(std::size_t from, std::size_t to) {
    return median_over(std::max<std::size_t>(from, 1), to + 1, [this](std::size_t m) { return moved_step_at(m); });
  }

  bool holds(std::size_t from, std::size_t to, std::size_t level_of, const Shift& moved, const Shift& steady,
             std::size_t usual_from, std::size_t usual_to);

  const Clip& c_;
  const std::size_t kept_from_;
  const std::size_t kept_to_;
  std::unordered_map<std::size_t, std::unique_ptr<Picture>> held_;
  PerPicture<Shift> step_shift_;
  PerPicture<double> residual_;
  PerPicture<double> level_;
  PerPicture<double> change_into_;
  PerPicture<double> change_out_of_;
  PerPicture<double> moved_step_;
  PerPicture<Shift> shift_into_;
  PerPicture<Shift> shift_out_of_;
  std::vector<double> scratch_;  // median_over's
};

bool CutJudge::for_good(std::size_t i, std::size_t j, double threshold, const PictureRelation& relation) {
  if (!another_picture(relation)) return false;
  const double ti = c_.seconds(i);
  const double tj = c_.seconds(j);
  for (std::size_t m = j + 1; m < c_.n && c_.seconds(m) <= tj + kHoldSeconds; ++m) {
    if (!another(i, m, threshold)) return false;
  }
  for (std::size_t m = c_.first_at(ti - kHoldSeconds); m < i; ++m) {
    if (!another(m, j, threshold)) return false;
  }
  // The old picture is back when its structure is (a dim picture fading
  // in is near any other dim picture in levels, but not in structure).
  auto same_view = [&](std::size_t u, std::size_t v) {
    return kept_structure(picture(u), picture(v)) >= kKeptStructure;
  };
  if (relation.structure <= 0) {
    if (featureless(j)) {
      for (std::size_t m = j + 1; m < c_.n && c_.seconds(m) <= tj + kReturnSeconds; ++m) {
        if (same_view(i, m)) return false;
      }
    }
    if (featureless(i)) {
      for (std::size_t m = c_.first_at(ti - kReturnSeconds); m < i; ++m) {
        if (same_view(m, j)) return false;
      }
    }
  }
  return true;
}

// Pictures [from, to] hold still once the camera's steps are taken out:
// their mean step, each step's shift taken out, stays under what a still
// end of a fixed shot may change, kMinChangedShare times the cut
// threshold at the level of the shot they are in (`level_of`). Where the
// camera moves over them, and steadily (their shift `moved` takes out at
// least kMoveExplains of the luma change they show unshifted, and lies
// within kSteadyCells of `steady`, what the camera's speed over a longer
// span of the shot moves it by over the hold), that level is at least
// the shot's own usual step measured as the hold is, over the pictures
// [usual_from, usual_to] beyond the hold, away from the change judged:
// the cut threshold's level is the luma's, but a pan over detail finer
// than a cell leaves more than that in every step (the grid reads a
// shift finer than a cell between its cells, which such detail does not
// follow), and colour detail over a smooth luma leaves it in the colour
// planes, which the luma's level does not see. A change still under way
// at the end (a dissolve, a light sweeping the view) is no steady move,
// and is held to a still end's threshold.
bool CutJudge::holds(std::size_t from, std::size_t to, std::size_t level_of, const Shift& moved, const Shift& steady,
                     std::size_t usual_from, std::size_t usual_to) {
  if (to <= from) return true;
  double sum = 0;
  for (std::size_t m = from + 1; m <= to; ++m) sum += moved_step_at(m);
  const double mean = sum / static_cast<double>(to - from);
  double threshold = threshold_at(level_of);
  const PlaneGrid& a = c_.pictures[from].grid.luma;
  const PlaneGrid& b = c_.pictures[to].grid.luma;
  if (mean >= kMinChangedShare * threshold && (moved.x != 0 || moved.y != 0) &&
      std::abs(moved.x - steady.x) <= kSteadyCells && std::abs(moved.y - steady.y) <= kSteadyCells && [&] {
        const Bars bars = bars_of(a, b);
        return luma_cost_between(a, b, bars, moved.x, moved.y) <= kMoveExplains * luma_cost_between(a, b, bars, 0, 0);
      }()) {
    threshold = std::max(threshold, kStepOverLevel * usual_moved_step(usual_from, usual_to));
  }
  return mean < kMinChangedShare * threshold;
}

// Gradual changes between moving shots. A camera that moves holds no
// picture still and carries the view beyond the shifts looked for in a
// transition's span, so the pictures compared are `reach` either side
// (kMovingHalfSeconds, and twice that for a longer dissolve), and each
// comparison takes the camera's shift out: an end holds still when its
// steps from picture to picture are ordinary steps of its shot once each
// step's shift is taken out, and the middle is a blend of the ends each
// read where its camera carried it by then.
bool CutJudge::moving_change(std::size_t k, double reach) {
  const std::size_t n = c_.n;
  const auto& pictures = c_.pictures;
  const double t = c_.seconds(k);
  if (t - reach < pictures.front().seconds) return false;
  const auto [before, after] = c_.ends_around(t, reach);
  if (after >= n || before >= k || after <= k) return false;
  const std::size_t settled_before = c_.first_at(c_.seconds(before) - kHoldSeconds);
  const std::size_t settled_after = std::min(c_.first_at(c_.seconds(after) + kHoldSeconds), n - 1);
  const double hold_a = c_.seconds(before) - c_.seconds(settled_before);
  const double hold_b = c_.seconds(settled_after) - c_.seconds(after);
  if (hold_a <= 0 || hold_b <= 0) return false;
  if (c_.hard_cut_among(c_.seconds(before) - kHoldSeconds, c_.seconds(after) + kHoldSeconds)) return false;
  // The ends are compared as far as the camera's travel between them
  // leaves them sharing half the picture, which every comparison of two
  // pictures at a shift asks (the blend reads the ends where the camera
  // carried them, and sees only the cells both ends still show).
  auto shares_half = [](const Shift& travel) {
    return 2 * std::max(0.0, kW - travel.x) * std::max(0.0, kH - travel.y) >= kGridCells;
  };
  const std::vector<Shift>& travelled = c_.travelled;
  const bool travel_shares =
      shares_half({travelled[after].x - travelled[before].x, travelled[after].y - travelled[before].y});
  const double threshold = threshold_at(k);
  const double still = kMinChangedShare * threshold;
  // A camera at rest at both ends is the fixed shots' judgement. A picture
  // changes from another by no more than the steps between them add up
  // to: most pictures of a still or slow clip are let go on those sums.
  auto stepped = [&](std::size_t from, std::size_t to) { return c_.step_sum[to] - c_.step_sum[from]; };
  if (stepped(before, after) < kMinChangedShare * kMinCellChange ||
      (stepped(settled_before, before) < still && stepped(after, settled_after) < still)) {
    return false;
  }
  const bool moving = held_into(before) >= still || held_out_of(after) >= still;
  if (!moving || mean_cell_change(pictures[before].grid, pictures[after].grid) < kMinChangedShare * kMinCellChange) {
    return false;
  }
  // Most of the picture must change, before a shift is looked for, and
  // no shift the ends' own comparison looks for may explain it: on a pan
  // most ends are one view there, and are let go before the camera's
  // travel over the shots is measured.
  if (changed_share(pictures[before].grid, pictures[after].grid, threshold) < kMinChangedShare) return false;
  const PictureRelation ends = relate(picture(before), picture(after), threshold);
  if (!another_picture(ends)) return false;
  // Each end's camera carried on to k at its speed: m's cell shows a's
  // content moved by a's travel to k (read back against it) and b's moved
  // by the travel from k to b. The speed is the camera's shift over as
  // long a span of the end's shot as it is carried (`reach`,
  // short of a hard cut; the hold at least): the lattice between cells
  // reads a shift to an eighth of a cell, and the grid reads a shift
  // finer than a cell over fine detail short by a tenth of a cell or so,
  // which measured over the hold alone and carried on three holds missed
  // a pan of a quarter of the width a second by a cell. The blend is read
  // at the best of the shifts a quarter of a cell apart up to half a cell
  // either side.
  std::size_t span_a = c_.first_at(c_.seconds(before) - reach);
  std::size_t span_b = std::min(c_.first_at(c_.seconds(after) + reach), n - 1);
  {
    // The hard cuts are in the pictures' order: the last at or before
    // `before`, and the first after `after`.
    const auto beyond = std::upper_bound(c_.cuts.begin(), c_.cuts.end(), after,
                                         [](std::size_t i, const PictureCut& cut) { return i < cut.picture; });
    if (beyond != c_.cuts.end()) span_b = std::min(span_b, beyond->picture - 1);
    const auto past = std::upper_bound(c_.cuts.begin(), c_.cuts.end(), before,
                                       [](std::size_t i, const PictureCut& cut) { return i < cut.picture; });
    if (past != c_.cuts.begin()) span_a = std::max(span_a, std::prev(past)->picture);
  }
  span_a = std::min(span_a, settled_before);
  span_b = std::max(span_b, settled_after);
  // The travel between the ends is measured on the hops between them,
  // which pass through the change judged: a hop within a dissolve
  // compares blends of two shots, which a shift can match by chance (on a
  // dissolve between pans of 0.3 and 0.4 of the width a second, a shift of
  // 4 cells across and 3 down took out over half of one hop's change, and
  // the camera seemed to travel 3 cells down that it never moved). So the
  // ends are also compared where the travel their own shots' speeds carry
  // them over the time to the middle leaves half the picture: each end's
  // speed read from the hops over the span of its own shot that its carry
  // below is measured on (none where that span holds no whole hop). A
  // camera that speeds up between the ends travels further than that; the
  // blend below tells its middle apart.
  if (!travel_shares) {
    auto speed = [&](std::size_t from, std::size_t to) -> std::optional<Shift> {
      const double hops = c_.seconds(c_.hop_of[to]) - c_.seconds(c_.hop_of[from]);
      if (hops <= 0) return std::nullopt;
      return Shift{(travelled[to].x - travelled[from].x) / hops, (travelled[to].y - travelled[from].y) / hops};
    };
    const std::optional<Shift> speed_a = speed(span_a, before);
    const std::optional<Shift> speed_b = speed(after, span_b);
    if (!speed_a || !speed_b) return false;
    const double into = t - c_.seconds(before);
    const double out_of = c_.seconds(after) - t;
    if (!shares_half({speed_a->x * into + speed_b->x * out_of, speed_a->y * into + speed_b->y * out_of})) {
      return false;
    }
  }
  const Shift over_a = camera_shift(span_a, before);
  const Shift over_b = camera_shift(after, span_b);
  const double seconds_a = c_.seconds(before) - c_.seconds(span_a);
  const double seconds_b = c_.seconds(span_b) - c_.seconds(after);
  auto scaled = [](const Shift& s, double by) { return Shift{s.x * by, s.y * by}; };
  // An end holds once its camera's steps are taken out; a steady camera's
  // shift over the hold is its speed's.
  if (!holds(settled_before, before, before, moved_into(before), scaled(over_a, hold_a / seconds_a),
             c_.first_at(c_.seconds(settled_before) - kLevelSeconds), settled_before) ||
      !holds(after, settled_after, after, moved_out_of(after), scaled(over_b, hold_b / seconds_b), settled_after,
             std::min(c_.first_at(c_.seconds(settled_after) + kLevelSeconds), n - 1))) {
    return false;
  }
  const Shift to_a = scaled(over_a, -(t - c_.seconds(before)) / seconds_a);
  const Shift to_b = scaled(over_b, (c_.seconds(after) - t) / seconds_b);
  // The ends of a pan are one view moved by the camera's travel between
  // them, which can lie beyond the shifts relate looks for: b keeps a's
  // structure at that travel, whatever the light did between them (the
  // grid cannot follow a travel finer than a cell over fine detail, which
  // leaves the levels changed where the structure holds); most pictures
  // of a pan are let go here. Or b's cell shows a's moved by both ends'
  // carries, or by the best shift between cells within a cell of it.
  const Shift apart{to_b.x - to_a.x, to_b.y - to_a.y};
  if (keeps_structure_at_travel(picture(before), picture(after), apart)) return false;
  const Shift near = sub_cell_shift(pictures[before].grid.luma, pictures[after].grid.luma,
                                    static_cast<int>(std::lround(apart.x)), static_cast<int>(std::lround(apart.y)));
  if (std::min(unexplained_share_between(picture(before), picture(after), apart.x, apart.y, threshold),
               unexplained_share_between(picture(before), picture(after), near.x, near.y, threshold)) <=
      kShiftExplains) {
    return false;
  }
  // The middle must be a blend of both ends at one of the shifts
  // searched, and one end as it is at none of them: where one end is
  // still under way in the change, the hold may miss a dissolve's small
  // steps over detail the grid cannot follow, and the other end's picture
  // carried on is then the middle itself; and where the camera speeds up
  // between the ends (a whip pan between two slow pans), the middle lies
  // off the ends' speeds, at one end's view carried a little further,
  // which one shift reads as that end and the next, a quarter of a cell
  // off, as a blend with the other end making up the difference.
  constexpr int kSearch = 2;
  std::array<std::optional<EndRead>, 2 * kSearch + 1> reads_a, reads_b;
  auto read_end = [&](auto& reads, int i, std::size_t end, const Shift& to) -> const EndRead& {
    auto& read = reads[static_cast<std::size_t>(i + kSearch)];
    if (!read) read = end_read(pictures[end].grid, {to.x + i * 0.25, to.y});
    return *read;
  };
  double least_residual = 1.0;
  double least_as_an_end = 1.0;
  for (int i = -kSearch; i <= kSearch && least_as_an_end > kBlendResidual; ++i) {
    for (int j = -kSearch; j <= kSearch && least_as_an_end > kBlendResidual; ++j) {
      double as_an_end = 0;
      const double residual = blend_residual(read_end(reads_a, i, before, to_a), pictures[k].grid,
                                             read_end(reads_b, j, after, to_b), &as_an_end);
      // A shift whose ends share too little of the middle reads nothing.
      if (residual >= 1.0) continue;
      least_residual = std::min(least_residual, residual);
      least_as_an_end = std::min(least_as_an_end, as_an_end);
    }
  }
  return least_residual <= kBlendResidual && least_as_an_end > kBlendResidual &&
         for_good(before, after, threshold, ends);
}

// A fixed camera's gradual change at k: the pictures `reach` seconds
// either side are another picture for good, each holding still for
// kHoldSeconds on its side (a change spread over many pictures is over by
// the pictures compared; a light sweeping the view moves on), with no
// hard cut among them or those their hold reads (the cut is the change
// itself), the camera's travel between them leaving them comparable, and
// the picture at k a blend of the two, to within `residual`.
FixedJudgement CutJudge::fixed_change(std::size_t k, double reach, double residual) {
  FixedJudgement out;
  const auto& pictures = c_.pictures;
  const double t = c_.seconds(k);
  const auto [before, after] = c_.ends_around(t, reach);
  if (t - reach < pictures.front().seconds || after >= c_.n) return out;
  out.judged = true;
  out.cut_between = c_.hard_cut_among(c_.seconds(before) - kHoldSeconds, c_.seconds(after) + kHoldSeconds);
  const bool comparable = c_.travelled[after].x - c_.travelled[before].x <= kMaxShiftX &&
                          c_.travelled[after].y - c_.travelled[before].y <= kMaxShiftY;
  out.still = kMinChangedShare * threshold_at(k);
  out.settled = held_into(before) < out.still && held_out_of(after) < out.still;
  out.ends = mean_cell_change(pictures[before].grid, pictures[after].grid);
  out.changed = !out.cut_between && comparable && out.settled && out.ends >= kMinChangedShare * kMinCellChange &&
                blend_residual(end_read(pictures[before].grid, {}), pictures[k].grid,
                               end_read(pictures[after].grid, {})) <= residual &&
                [&] {
                  const double threshold = threshold_at(k);
                  return for_good(before, after, threshold, relate(picture(before), picture(after), threshold));
                }();
  return out;
}

// Pictures one judge takes in turn: ten seconds of a 25 fps clip. A judge
// works out afresh what its first judgements read around them (the clip's
// level over a second either side, the pictures and shifts the ends read),
// which costs some of its judgements' time; a run much longer would leave
// the threads little to share on a short clip.
constexpr std::size_t kJudgedTogether = 256;

// judge(CutJudge&, k) for every picture k of the clip, in its pictures'
// order: the pictures cut into runs of kJudgedTogether, which up to
// `threads` threads (this one among them) take in turn, each run with a
// judge of its own. The judgements are pure, so the results do not depend
// on the threads. A judgement that throws stops the runs not yet taken,
// and its exception is thrown here once every thread is joined.
template <typename T, typename Judge>
std::vector<T> judge_each(const Clip& clip, std::size_t threads, const Judge& judge) {
  std::vector<T> out(clip.n);
  const std::size_t runs = (clip.n + kJudgedTogether - 1) / kJudgedTogether;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written once, by the thread that set `failed`
  auto work = [&] {
    try {
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t run = next.fetch_add(1, std::memory_order_relaxed);
        if (run >= runs) return;
        const std::size_t from = run * kJudgedTogether;
        const std::size_t to = std::min(clip.n, from + kJudgedTogether);
        CutJudge judged(clip, from, to);
        for (std::size_t k = from; k < to; ++k) out[k] = judge(judged, k);
      }
    } catch (...) {
      if (!failed.exchange(true)) failure = std::current_exception();
    }
  };
  {
    // Joined as they go out of scope, before `out` and `failure` are read.
    std::vector<concurrency::Thread> helpers;
    for (std::size_t t = 1; t < std::min(threads, runs); ++t) {
      auto started = concurrency::start_thread({.name = "zarvo-cut-judge"}, work);
      // Where a thread does not start, those started and this one take its
      // runs.
      if (!started) break;
      helpers.push_back(std::move(*started));
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

// The threads find_picture_cuts judges on: the processor's, up to
// kPictureJudgeThreads.
std::size_t picture_judge_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kPictureJudgeThreads);
}

}  // namespace

std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures) {
  return find_picture_cuts(pictures, picture_judge_threads());
}

std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures, std::size_t threads) {
  const std::size_t n = pictures.size();
  if (n < 2) return {};
  Clip clip(pictures);

  // Hard cuts, each judged on its own; hard cuts closer than kMergeSeconds
  // are one, the one of the largest step.
  std::vector<PictureCut> cuts;
  for (const std::optional<PictureCut>& cut : judge_each<std::optional<PictureCut>>(
           clip, threads, [](CutJudge& judge, std::size_t k) { return judge.hard_cut_at(k); })) {
    if (!cut) continue;
    if (!cuts.empty() && cut->seconds - cuts.back().seconds < kMergeSeconds) {
      if (cut->step > cuts.back().step) cuts.back() = *cut;
      continue;
    }
    cuts.push_back(*cut);
  }

  // A fade out and in through black, or a dip to white, is one change: the
  // cuts into and out of a black (or white) stretch no longer than a
  // transition are one, at the new picture; none when the picture after it
  // is the view before it (a light switched off and on again). Shots of
  // any other flat colour stay shots.
  // A cut into black may stand on the fade's last dim picture, where a
  // camera's noise over the dying picture has already taken its structure:
  // the black then follows within the hold.
  auto blank_within_hold = [&](std::size_t i) {
    for (std::size_t m = i; m < n && clip.seconds(m) <= clip.seconds(i) + kHoldSeconds; ++m) {
      if (clip.blank(m)) return true;
    }
    return false;
  };
  // And a cut out of it may stand a picture or two into the fade in (under
  // heavy noise the largest step comes there): the black or white then
  // lies within the hold before it, after the cut into it (`from`).
  auto blank_before_within_hold = [&](std::size_t i, std::size_t from) {
    for (std::size_t m = i; m-- > from && clip.seconds(m) >= clip.seconds(i) - kHoldSeconds;) {
      if (clip.blank(m)) return true;
    }
    return false;
  };
  std::vector<PictureCut> joined;
  joined.reserve(cuts.size());
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    if (c + 1 < cuts.size() && cuts[c + 1].seconds - cuts[c].seconds <= kTransitionSeconds &&
        blank_within_hold(cuts[c].picture) && blank_before_within_hold(cuts[c + 1].picture, cuts[c].picture)) {
      // The views either side, half a transition out (a fade's last and
      // first pictures are dim alike), and within the shots around.
      std::size_t before = clip.first_at(cuts[c].seconds - kTransitionSeconds / 2);
      if (c > 0) before = std::max(before, cuts[c - 1].picture);
      before = std::min(before, cuts[c].picture - 1);
      std::size_t after = std::min(clip.first_at(cuts[c + 1].seconds + kTransitionSeconds / 2), n - 1);
      if (c + 2 < cuts.size()) after = std::min(after, cuts[c + 2].picture - 1);
      after = std::max(after, cuts[c + 1].picture);
      CutJudge judge(clip, cuts[c].picture, cuts[c + 1].picture + 1);
      if (judge.another(before, after, judge.threshold_at(cuts[c + 1].picture))) {
        joined.push_back(cuts[c + 1]);
      }
      ++c;
      continue;
    }
    joined.push_back(cuts[c]);
  }
  clip.cuts = std::move(joined);

  // Gradual changes: the picture half a transition before k against the one
  // as far after, where the camera's travel between them leaves them
  // comparable. The travel is measured hop by hop, a hop kHoldSeconds long,
  // whatever the frame rate: the shift from a hop's first picture to the
  // next hop's, on the whole grid; where a step of the hop moves the picture
  // markedly (a whip pan can outrun the shifts looked for in a hop), the
  // sum of its steps' shifts. A shift counts only where it explains the
  // change (grid_shift): a still view's noise, a dissolve and a change of
  // light carry the camera nowhere, however a shift happens to match them.
  // Measured from neighbour to neighbour instead, a still view's jitter of
  // a tenth of a cell a step added up to more than kMaxShiftY cells over
  // 2 s at 60 fps, and a dissolve's steps to several cells at 10 fps.
  // A picture's travel is its hop's first picture's (`hop_of`).
  clip.travelled.assign(n, Shift{});
  clip.hop_of.assign(n, 0);
  {
    std::vector<Shift>& travelled = clip.travelled;
    std::size_t hop = 0;
    bool marked = false;
    Shift summed;
    for (std::size_t k = 1; k < n; ++k) {
      if (clip.step[k] >= kMinChangedShare * kMinCellChange) {
        bool explained = false;
        const Shift g = grid_shift(pictures[k - 1].grid.luma, pictures[k].grid.luma, &explained);
        if (explained) {
          summed = {summed.x + std::abs(g.x), summed.y + std::abs(g.y)};
          marked = true;
        }
      }
      travelled[k] = travelled[hop];
      clip.hop_of[k] = hop;
      if (clip.seconds(k) - clip.seconds(hop) >= kHoldSeconds || k + 1 == n) {
        Shift moved = summed;
        if (!marked) {
          bool explained = false;
          const Shift g = grid_shift(pictures[hop].grid.luma, pictures[k].grid.luma, &explained);
          moved = explained ? Shift{std::abs(g.x), std::abs(g.y)} : Shift{};
        }
        travelled[k] = {travelled[hop].x + moved.x, travelled[hop].y + moved.y};
        hop = k;
        clip.hop_of[k] = k;
        marked = false;
        summed = {};
      }
    }
  }
  clip.lit_from.resize(n);
  clip.lit_to.resize(n);
  for (std::size_t i = 0; i < n; ++i) clip.lit_from[i] = clip.blank(i) && i > 0 ? clip.lit_from[i - 1] : i;
  for (std::size_t i = n; i-- > 0;) clip.lit_to[i] = clip.blank(i) && i + 1 < n ? clip.lit_to[i + 1] : i;
  for (std::size_t i = 0; i < n; ++i) {
    if (clip.seconds(clip.lit_to[i]) - clip.seconds(clip.lit_from[i]) > kTransitionSeconds) {
      clip.lit_from[i] = clip.lit_to[i] = i;
    }
  }

  const double half = kTransitionSeconds / 2;
  // A fixed camera's judgement at each picture, and whether a gradual
  // change stands there, on a fixed or a moving camera.
  struct NearJudgement {
    FixedJudgement fixed;
    bool changed = false;
  };
  const std::vector<NearJudgement> near = judge_each<NearJudgement>(clip, threads, [&](CutJudge& judge,
                                                                                       std::size_t k) {
    NearJudgement out{.fixed = judge.fixed_change(k, half, kBlendResidual)};
    out.changed = out.fixed.changed || judge.moving_change(k, kMovingHalfSeconds);
    return out;
  });
  // Runs of judged changes as [first, end) pictures. Runs closer than half
  // a transition are one change: each judgement compares the pictures half
  // a transition either side, so both saw the same change (the judgement
  // breaks off and on as a dissolve on a moving shot passes).
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::optional<std::size_t> run_start;
  // Whether the pictures compared have been one view since the last run
  // ended: the two changes either side are then two, however close.
  bool apart = false;
  auto close_run = [&](std::size_t end) {
    if (!runs.empty() && !apart && clip.seconds(*run_start) - clip.seconds(runs.back().second - 1) < half) {
      runs.back().second = end;
    } else {
      runs.emplace_back(*run_start, end);
    }
    run_start.reset();
    apart = false;
  };
  // Where the pictures compared do not hold still while the view goes on
  // changing between them: the middle of a longer change.
  std::vector<char> unsettled(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const FixedJudgement& fixed = near[k].fixed;
    unsettled[k] = fixed.judged && !fixed.cut_between && !fixed.settled &&
                   fixed.ends >= kMinChangedShare * kMinCellChange;
    // Ends that differ no more than a still view's pictures do: the
    // change before is over and the next has not begun.
    if (fixed.judged && !run_start && !runs.empty() && !fixed.cut_between && fixed.ends < fixed.still) apart = true;
    if (near[k].changed && !run_start) run_start = k;
    if (!near[k].changed && run_start) close_run(k);
  }
  if (run_start) close_run(n);

  // Longer dissolves between still pictures (a slideshow's, of up to twice
  // kTransitionSeconds): the same judgement with the pictures a whole
  // transition either side, where none was found nearer among the pictures
  // compared, and only where those half a transition either side do not
  // hold still: a longer dissolve's pictures there are blends themselves.
  // Between still pictures a dissolve's middle is a blend of its ends to
  // within their noise (0.01 to 0.03 of their distance, measured), while
  // a pan too slow to carry the view half a cell between ends this far
  // apart comes nearer a blend than kBlendResidual allows (0.14 for a
  // third of a cell over fine detail): the middle must be a blend to
  // within half of it. Between moving shots the same holds for a dissolve
  // of up to 2 s, judged as the nearer one is with the ends twice
  // kMovingHalfSeconds either side: each end's camera carried on to the
  // middle at its speed takes the pan out, and the middle must still be
  // one end at none of the shifts searched.
  const double far = 2 * half;
  constexpr double kFarResidual = kBlendResidual / 2;
  constexpr double kFarMovingSeconds = 2 * kMovingHalfSeconds;
  std::vector<char> found_nearer(n, 0);
  {
    std::size_t nearer = 0;  // the first run not before the pictures compared
    for (std::size_t k = 0; k < n; ++k) {
      const auto [before, after] = clip.ends_around(clip.seconds(k), far);
      while (nearer < runs.size() && runs[nearer].second <= before) ++nearer;
      found_nearer[k] = nearer < runs.size() && runs[nearer].first <= std::min(after, n - 1);
    }
  }
  const std::vector<char> far_changed = judge_each<char>(clip, threads, [&](CutJudge& judge, std::size_t k) {
    return static_cast<char>(!found_nearer[k] &&
                             ((unsettled[k] && judge.fixed_change(k, far, kFarResidual).changed) ||
                              judge.moving_change(k, kFarMovingSeconds)));
  });
  std::vector<std::pair<std::size_t, std::size_t>> far_runs;
  {
    std::size_t start = n;  // the open run's first picture (n for none)
    auto close = [&](std::size_t end) {
      if (!far_runs.empty() && clip.seconds(start) - clip.seconds(far_runs.back().second - 1) < half) {
        far_runs.back().second = end;
      } else {
        far_runs.emplace_back(start, end);
      }
      start = n;
    };
    for (std::size_t k = 0; k < n; ++k) {
      if (far_changed[k] && start == n) start = k;
      if (!far_changed[k] && start < n) close(k);
    }
    if (start < n) close(n);
  }

  // A run's cut is the picture midway through its change: where half of
  // the change between the pictures `reach` either side of the run's
  // middle has come, counted step by step with each step's camera shift
  // taken out and less the clip's usual step (noise, what moves in the
  // view), so that neither a pan's own motion nor the noise of the still
  // pictures either side draws it off the dissolve. A run can break off
  // short of its change's end, and a change can stand anywhere in the
  // pictures compared.
  std::vector<PictureCut> gradual;
  auto place = [&](std::size_t first, std::size_t end, double reach) {
    const std::size_t middle = (first + end - 1) / 2;
    const std::size_t from = clip.first_at(clip.seconds(middle) - reach);
    const std::size_t to = std::min(clip.first_at(clip.seconds(middle) + reach), n - 1);
    CutJudge judge(clip, from, to + 1);
    std::vector<double> came(to - from + 1, 0.0);
    for (std::size_t m = from + 1; m <= to; ++m) {
      came[m - from] = came[m - from - 1] + std::max(0.0, judge.moved_step_at(m) - judge.level_at(m));
    }
    std::size_t k = middle;
    double best = -1;
    for (std::size_t m = from; m <= to; ++m) {
      const double off = std::abs(came[m - from] - (came.back() - came[m - from]));
      if (came.back() > 0 && (best < 0 || off < best)) {
        best = off;
        k = m;
      }
    }
    gradual.push_back({.picture = k, .seconds = clip.seconds(k), .changed_share = 0, .step = clip.step[k],
                       .level = judge.level_at(std::max<std::size_t>(k, 1)), .gradual = true});
  };
  for (const auto& [first, end] : runs) place(first, end, half);
  for (const auto& [first, end] : far_runs) place(first, end, far);
  std::sort(gradual.begin(), gradual.end(),
            [](const PictureCut& a, const PictureCut& b) { return a.seconds < b.seconds; });
  if (gradual.empty()) return clip.cuts;
  std::vector<PictureCut> all;
  all.reserve(clip.cuts.size() + gradual.size());
  std::merge(clip.cuts.begin(), clip.cuts.end(), gradual.begin(), gradual.end(), std::back_inserter(all),
             [](const PictureCut& a, const PictureCut& b) { return a.seconds < b.seconds; });
  return all;
}

std::vector<CameraHop> camera_hops(std::span<const TimedPictureGrid> pictures) {
  // The camera moved from picture i to j where a whole shift takes out
  // half of the luma change (grid_shift's `explained`); two pictures alike
  // on the view have no change to take out.
  auto explained = [&](std::size_t i, std::size_t j) {
    const PlaneGrid& a = pictures[i].grid.luma;
    const PlaneGrid& b = pictures[j].grid.luma;
    bool explains = false;
    const Shift s = grid_shift(a, b, &explains);
    return explains && (std::lround(s.x) != 0 || std::lround(s.y) != 0) && luma_cost_between(a, b, 0, 0) > 0;
  };
  std::vector<CameraHop> hops;
  std::size_t first = 0;
  std::size_t longer = 0;
  for (std::size_t k = 1; k < pictures.size(); ++k) {
    if (pictures[k].seconds - pictures[first].seconds < kCameraHopSeconds) continue;
    while (longer + 1 < pictures.size() && pictures[longer].seconds - pictures[first].seconds < kCameraSpanSeconds) {
      ++longer;
    }
    const bool spans = pictures[longer].seconds - pictures[first].seconds >= kCameraSpanSeconds;
    const bool moved = explained(first, k) || (spans && explained(first, longer));
    hops.push_back({pictures[first].seconds, pictures[k].seconds, moved});
    first = k;
  }
  return hops;
}

namespace {

// The darkest and the brightest luma of full-range RGB cells; none for an
// empty grid.
std::optional<std::pair<double, double>> rgb_luma_range(std::span<const std::uint8_t> rgb) {
  if (rgb.size() < 3) return std::nullopt;
  double darkest = 255;
  double brightest = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const double luma = 0.2126 * rgb[i] + 0.7152 * rgb[i + 1] + 0.0722 * rgb[i + 2];
    darkest = std::min(darkest, luma);
    brightest = std::max(brightest, luma);
  }
  return std::pair{darkest, brightest};
}

}  // namespace

bool black_rgb_cells(std::span<const std::uint8_t> rgb) {
  const auto range = rgb_luma_range(rgb);
  return range && range->second < kBlackCellLumaFullRange;
}

bool white_rgb_cells(std::span<const std::uint8_t> rgb) {
  const auto range = rgb_luma_range(rgb);
  return range && range->first > kWhiteCellLumaFullRange;
}

}  // namespace zarvo::media
