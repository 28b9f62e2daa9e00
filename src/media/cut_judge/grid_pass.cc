#include "media/cut_judge/grid_pass.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "media/cut_judge/grid_pass_vector256.h"

namespace zarvo::media {
namespace {

#if ZARVO_GRID_PASS_VECTOR256
using cut_judge::add_band_vector256;
using cut_judge::add_rows_vector256;
using cut_judge::vector256_runs_here;
#endif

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

FineLumaGrid fine_luma_grid_of(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                               int bits_per_sample) {
  FineLumaGrid grid;
  if (plane == nullptr || width <= 0 || height <= 0) return grid;
  std::array<int, kFineGridWidth + 1> columns{};
  for (int c = 0; c <= kFineGridWidth; ++c) columns[c] = c * width / kFineGridWidth;
  const int row_step = grid_row_step(height);
  const bool wide = bits_per_sample > 8;
  std::vector<std::uint32_t> column_sums(static_cast<std::size_t>(width), 0);
  int y = 0;
  for (int band = 0; band < kFineGridHeight; ++band) {
    // As plane_grid_of's bands: rows read from the first, every row_step-th.
    const int end = std::min(height, ((band + 1) * height + kFineGridHeight - 1) / kFineGridHeight);
    const int rows = y < end ? (end - y + row_step - 1) / row_step : 0;
    const std::uint8_t* first = plane + static_cast<std::ptrdiff_t>(y) * stride;
    // A 32-bit column sum holds 65537 rows of 16-bit samples, more than a
    // band ever reads.
    if (wide) {
      add_rows<std::uint16_t, std::uint32_t>(first, stride * row_step, rows, width, column_sums.data());
    } else {
      add_rows<std::uint8_t, std::uint32_t>(first, stride * row_step, rows, width, column_sums.data());
    }
    y += rows * row_step;
    if (rows == 0) continue;
    const double scale = wide ? std::ldexp(1.0, 8 - bits_per_sample) : 1.0;
    for (int c = 0; c < kFineGridWidth; ++c) {
      std::uint64_t sum = 0;
      for (int x = columns[c]; x < columns[c + 1]; ++x) sum += column_sums[static_cast<std::size_t>(x)];
      const auto count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns[c + 1] - columns[c]);
      if (count == 0) continue;
      const double mean = static_cast<double>(sum) / static_cast<double>(count) * scale;
      grid.cells[static_cast<std::size_t>(band) * kFineGridWidth + c] =
          static_cast<std::uint8_t>(std::min(mean + 0.5, 255.0));
    }
  }
  return grid;
}

int grid_row_step(int height) {
  constexpr int kRowsReadPerCell = 20;
  if (height < 16 * kGridHeight) return 1;
  return std::max(2, height / (kGridHeight * kRowsReadPerCell));
}

}  // namespace zarvo::media
