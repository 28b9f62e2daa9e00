// Shot cuts judged by the decoded pictures: each picture reduced to a small
// grid of mean luma, and a cut where most of the picture changes at once, by
// far more than the clip's own frame-to-frame change around it, and stays
// changed (a flash, a figure passing the lens, noise and camera shake are no
// cuts). Pure functions, so that every reader of decoded frames judges a cut
// the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarvo::media {

inline constexpr int kLumaGridWidth = 16;
inline constexpr int kLumaGridHeight = 9;
inline constexpr std::size_t kLumaGridCells = static_cast<std::size_t>(kLumaGridWidth) * kLumaGridHeight;

// Mean luma (0..255) of each cell of a 16 x 9 grid over the picture, row by
// row. Averaging some hundreds of pixels per cell leaves little of a
// camera's temporal noise.
struct LumaGrid {
  std::array<std::uint8_t, kLumaGridCells> cells{};
  friend bool operator==(const LumaGrid&, const LumaGrid&) = default;
};

// The grid of a luma plane of `width` x `height` samples, `stride` bytes
// apart row to row; samples of more than 8 bits (`bits_per_sample` 9..16)
// are 16-bit words in host order and are scaled to 8 bits. An empty plane
// gives an all-zero grid.
LumaGrid luma_grid_of_plane(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                            int bits_per_sample = 8);

// Mean absolute difference of two grids' cells, in luma levels.
double mean_cell_change(const LumaGrid& a, const LumaGrid& b);
// Share (0..1) of cells whose luma differs by more than `threshold` levels.
double changed_share(const LumaGrid& a, const LumaGrid& b, double threshold);

struct TimedLumaGrid {
  double seconds = 0;
  LumaGrid grid;
};

struct PictureCut {
  std::size_t picture = 0;  // position in the list given to find_picture_cuts
  double seconds = 0;
  double changed_share = 0;  // share of the picture that changed at the cut, 0..1
  double step = 0;           // mean cell change from the picture before, luma levels
  double level = 0;          // the clip's local frame-to-frame change there, luma levels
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
std::vector<PictureCut> find_picture_cuts(std::span<const TimedLumaGrid> pictures);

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
// The least change of a cell's mean luma that counts as a change of picture
// at all, in levels of 255: compression ripple and the noise left after
// averaging a cell stay under 1.5 levels, while unlike pictures (two crops
// of one photograph, a picture and a flat colour) differ by tens of levels.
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
