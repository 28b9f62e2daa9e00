// The grid pass: each decoded picture reduced, on the decoding thread, to
// a small grid of mean luma and colour difference, which is all the cut
// judge reads of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zarvo::media {

inline constexpr int kGridWidth = 16;
inline constexpr int kGridHeight = 9;
inline constexpr std::size_t kGridCells = static_cast<std::size_t>(kGridWidth) * kGridHeight;

// Mean sample (0..255) of each cell of a 16 x 9 grid over one plane of a
// picture, row by row. Averaging some hundreds of samples per cell leaves
// little of a camera's temporal noise.
struct PlaneGrid {
  std::array<std::uint8_t, kGridCells> cells{};
  friend bool operator==(const PlaneGrid&, const PlaneGrid&) = default;
};

// The grid of a plane of `width` x `height` samples, `stride` bytes apart
// row to row and `sample_step` samples apart in a row (2 for one of two
// interleaved colour planes), read on every grid_row_step(height)th row
// from the first; samples of more than 8 bits (`bits_per_sample` 9..16) are
// 16-bit words in host order and are scaled to 8 bits. An empty plane gives
// an all-zero grid.
PlaneGrid plane_grid_of(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                        int bits_per_sample = 8, int sample_step = 1);

// How the grid pass adds a plane's samples: with portable loops, or, for
// 8-bit planar samples (nearly every decoded picture) on an x86-64
// processor that has them, with 256-bit integer vectors, which take a
// quarter of the instructions a sample and half the time. The sums are
// integers, so every build gives the same grid.
enum class GridPassBuild { kPortable, kVector256 };
// The builds this processor runs, the fastest last: the one plane_grid_of
// above takes.
std::span<const GridPassBuild> grid_pass_builds();
// plane_grid_of with one of grid_pass_builds().
PlaneGrid plane_grid_of(GridPassBuild build, const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                        int bits_per_sample = 8, int sample_step = 1);

// Every how many rows a plane `height` rows tall is read for its grid:
// every row below 144, every other row until that reads 20 rows of each
// cell or more (a 360-line proxy), and above that 20 to 30 rows of each
// cell, so that a cell averages thousands of samples however tall the
// picture. The picture is read on the decoding thread: every other row of
// a 1080-line picture held up the read by a quarter. Rows that far apart
// still see finer detail of the view than a smaller picture's every other
// row does, so they alias no more of it.
int grid_row_step(int height);

// A picture's grids of luma and of its two colour differences (128 for a
// grey picture): two flat colours of one luma (pure red and green) differ
// only in colour.
struct PictureGrid {
  PlaneGrid luma;
  PlaneGrid blue;  // Cb
  PlaneGrid red;   // Cr
  friend bool operator==(const PictureGrid&, const PictureGrid&) = default;
};
// A finer grid of a picture's luma, of cells half as wide and half as tall
// as the grid's, each grid cell four of them: where the grid sees a change
// of a part of the picture, it tells a region drawn anew (text, a chart,
// a box: cells changed side by side and above one another) from a thin line
// or a pointer, which the grid smears over whole cells. Made only for the
// pictures either side of a step the grid leaves in doubt
// (fine_grid_wanted), so it costs nothing on most pictures.
inline constexpr int kFineGridWidth = 2 * kGridWidth;
inline constexpr int kFineGridHeight = 2 * kGridHeight;
inline constexpr std::size_t kFineGridCells = static_cast<std::size_t>(kFineGridWidth) * kFineGridHeight;
struct FineLumaGrid {
  std::array<std::uint8_t, kFineGridCells> cells{};
  friend bool operator==(const FineLumaGrid&, const FineLumaGrid&) = default;
};
// The fine grid of a luma plane, read as plane_grid_of reads it (the same
// rows, the same columns split in two): an empty plane gives all zeros.
FineLumaGrid fine_luma_grid_of(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                               int bits_per_sample = 8);

// A picture's grid at its time on the clip's time line, and its fine luma
// grid where one was made.
struct TimedPictureGrid {
  double seconds = 0;
  PictureGrid grid;
  std::shared_ptr<const FineLumaGrid> fine;
};

}  // namespace zarvo::media
