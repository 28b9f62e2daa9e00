// Shot cuts judged by the decoded pictures: each picture reduced to a small
// grid of mean luma and colour difference, and a cut where most of the
// picture changes at once, by far more than the clip's own change from
// picture to picture around it, and stays changed (a flash, a figure passing
// the lens, noise and camera shake are no cuts). Pure functions, so that
// every reader of decoded frames judges a cut the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
// interleaved colour planes); samples of more than 8 bits
// (`bits_per_sample` 9..16) are 16-bit words in host order and are scaled
// to 8 bits. An empty plane gives an all-zero grid.
PlaneGrid plane_grid_of(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                        int bits_per_sample = 8, int sample_step = 1);

// A picture's grids of luma and of its two colour differences (128 for a
// grey picture): two flat colours of one luma (pure red and green) differ
// only in colour.
struct PictureGrid {
  PlaneGrid luma;
  PlaneGrid blue;  // Cb
  PlaneGrid red;   // Cr
  friend bool operator==(const PictureGrid&, const PictureGrid&) = default;
};

// A cell's change is the largest of its three planes' changes, in levels.
// Mean over cells of that change.
double mean_cell_change(const PictureGrid& a, const PictureGrid& b);
// Share (0..1) of cells whose change exceeds `threshold` levels.
double changed_share(const PictureGrid& a, const PictureGrid& b, double threshold);

struct TimedPictureGrid {
  double seconds = 0;
  PictureGrid grid;
};

struct PictureCut {
  std::size_t picture = 0;  // position in the list given to find_picture_cuts
  double seconds = 0;
  double changed_share = 0;  // share of the picture that changed at the cut, 0..1
  double step = 0;           // mean cell change from the picture before, in levels
  double level = 0;          // the clip's local picture-to-picture change there, in levels
};

// The cuts of pictures in presentation order. A picture at t is a cut when
// - at least kMinChangedShare of its cells differ from the picture before
//   by more than the cut threshold: kStepOverLevel times the clip's local
//   level of change (the median mean-cell change between neighbouring
//   pictures within kSpanSeconds of t), at least kMinCellChange, and more
//   than a small camera shift explains (kShiftTolerance);
// - and the change persists: every picture of [t, t + kSpanSeconds] differs
//   so from every picture of [t - kSpanSeconds, t).
// Of cuts closer than kSpanSeconds to each other the one with the largest
// step stays (a quick fade passes several pictures).
std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures);

// How long the new picture must stay unlike each picture of the same span
// before it, and the span either side over which the local level of change
// is measured. A 3-frame flash, or a figure passing close to the lens in
// under a second, brings the old picture back inside it; edited shots last
// longer (a shot shorter than this between two shots alike is not seen).
inline constexpr double kSpanSeconds = 1.0;
// How far a cut's change must exceed the usual change of a cell between
// neighbouring pictures. The usual change is what noise, shake and panning
// move a cell from picture to picture; a cell's mean rarely moves three
// times as much as the median picture does (noise's spread gives well under
// 2 % of cells), a new picture moves most of them far more.
inline constexpr double kStepOverLevel = 3.0;
// The least change of a cell's mean (luma or colour) that counts as a
// change of picture at all, in levels of 255, for clean pictures whose
// local level is near 0: compression ripple moves a cell by a level or
// two, unlike pictures (two crops of one photograph, a picture and a flat
// colour) by tens of levels. Noise raises the level above this floor.
inline constexpr double kMinCellChange = 3.0;
// How much of a cell's texture (its mean difference to the neighbouring
// cells, in the smoother of the two pictures) a change may reach and still
// be the same view moved: a shift of s pixels moves a cell's mean by about
// s / cell width of its difference to the next cell, so half the texture
// lets a jolt of a few pixels pass (a tripod knocked, a pan's crop stepping
// two pixels over fine detail: 3 to 8 levels on a leaf's veins) while
// unlike pictures differ by more than their cells differ from neighbours.
inline constexpr double kShiftTolerance = 0.5;
// The share of the picture that must change: an object entering a fixed
// view, however fast, changes the cells it covers, not the half of the view.
inline constexpr double kMinChangedShare = 0.5;

}  // namespace zarvo::media
