// Shot cuts judged by the decoded pictures: each picture reduced to a small
// grid of mean luma and colour difference, and a cut where most of the
// picture changes, by far more than the clip's own change from picture to
// picture around it, beyond what a shift of the camera explains, with the
// picture's structure lost (a change of light keeps it), and stays changed
// (a flash, a figure passing the lens, noise and camera shake are no cuts);
// or where such a change is spread over a dissolve or a fade. Pure
// functions, so that every reader of decoded frames judges a cut the same
// way.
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
  // The cut ends a change spread over many pictures (a dissolve, a fade
  // through black): `seconds` is its middle.
  bool gradual = false;
};

// How two pictures relate once the camera's shift between them is taken
// out: the share of the cells that changed beyond what a shift and the
// noise explain, and how much of the picture's structure survived.
struct PictureRelation {
  // Cells of picture b to the right of and below the same content in a,
  // when a shift explains the change.
  int shift_x = 0;
  int shift_y = 0;
  double unexplained_share = 0;  // 0..1 of the cells the two pictures share
  // How much of a's structure b keeps (-1..1): the correlation of the two
  // pictures' gradients from cell to cell, in the least kept of the colour
  // primaries with structure in both (a change of light scales each
  // primary), or in luma where either picture has no colour (0 when either
  // picture is featureless, which keeps no structure of the other).
  double structure = 0;
};
// `threshold` is the least change of a cell, in levels, that counts. Where
// the best shift is under a cell (a knock or a shake over detail finer
// than a cell, which no reading between cells quite matches), the share
// changed is what that shift leaves, even when it leaves more than a
// camera's move would. Where the camera moves while the light changes (the
// exposure following a pan towards a window), no shift explains the levels
// and the light leads the search astray; the shift is then also looked for
// on levels freed of the light's gain and offset, and explains b where a,
// relit to b's light, leaves as little unexplained and keeps its structure
// there.
PictureRelation relate_pictures(const PictureGrid& a, const PictureGrid& b, double threshold);
// True when b is another picture than a: most of it changed beyond what a
// shift explains, and too little of a's structure is left for a change of
// light on the same view.
bool another_picture(const PictureRelation& relation);

// The cuts of pictures in presentation order. A picture at t is a hard cut
// when
// - it is another picture than the one before (another_picture, with a
//   threshold of kStepOverLevel times the clip's local level of change, the
//   median mean-cell change between neighbouring pictures within
//   kLevelSeconds of t once the camera's shift between them is taken out,
//   a picture that repeats the one before beside pictures that move (a
//   clip of 10 fps in a 24 fps proxy) left out, and at least
//   kMinCellChange);
// - the new picture holds: every picture of [t, t + kHoldSeconds] is
//   another than the picture before t, and t's picture another than every
//   picture of [t - kHoldSeconds, t) (a flash, a jolt, a frame or two of
//   noise bring the old picture back);
// - and, where the new picture is featureless (a flash of light, a body
//   across the lens), the old one (its structure) does not come back within
//   kReturnSeconds.
// Hard cuts closer than kMergeSeconds are one (the one of the largest step
// stays); the cuts into and out of a black (or white) stretch of at most
// kTransitionSeconds (a fade through black, a dip to white) are one, at the
// new picture, or none when the view after it is the view before. Cells
// black in both pictures compared (the bars of a letterbox) are no part of
// the view, nor are the cells beside them, which a bar may cover in part:
// pictures are compared, and shifts measured, on the rest. A gradual
// change is a run of pictures where the picture kTransitionSeconds / 2
// before is another than the one as far after, with no hard cut near, the
// camera steady enough between them to compare them,
// and the picture between them a blend of the two (kBlendResidual: a
// dissolve or a fade, not a pan or a zoom); where none is found so, the
// same with the pictures kTransitionSeconds before and after (a
// slideshow's dissolve of up to twice kTransitionSeconds).
// Where the camera moves at either end (a moving camera holds no picture
// still), the pictures compared are kMovingHalfSeconds either side, the
// camera's travel between them leaving them half the picture to share (the
// travel measured, or the one their own shots' speeds carry them over the
// time: the travel is measured through the change, where a shift can match a
// dissolve's blends by chance), and each comparison takes the camera's shift
// out: an end holds when its steps from picture to picture, each step's
// shift taken out, change on average no more than a still end of a fixed
// shot may, or, where its camera moves steadily, no more than its shot's own
// steps do beyond it (a pan over detail finer than a grid cell leaves some
// of every step); the ends are other pictures once a shift is taken out,
// whether the shift looked for or the camera's travel between them (the ends
// of a pan are one view moved), and keep too little of each other's
// structure at that travel to be one view under new light (the exposure
// following a pan); and the middle is a blend of the ends, each
// read where its camera has carried it by then at its speed over as long a
// span of its shot as it is carried, and a quarter of a cell or two either
// way, at one of those shifts, and one end as it is at none of them (a
// camera that speeds up between the ends carries the middle off their
// speeds); where none is found so, the same with the pictures twice
// kMovingHalfSeconds either side (a dissolve of 2 s between moving shots,
// whose pictures kMovingHalfSeconds either side of its middle are blends
// themselves). The camera's travel is measured from one kHoldSeconds hop to the
// next, counting only shifts that explain the change (a dissolve's steps
// carry the camera nowhere), so it does not grow with the frame rate. An end
// in a black or white stretch of at most kTransitionSeconds is read beyond
// it (a fade into black and a cut out of it are one change). Runs closer than
// kTransitionSeconds / 2 are one change unless the pictures compared between
// them were one view, and its cut is the picture where half its change has
// come.
//
// The pictures are judged on up to kPictureJudgeThreads threads (fewer on a
// processor with fewer), started and joined within the call; the cuts do
// not depend on how many.
std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures);
// The same on up to `threads` threads (1: on the calling thread alone).
std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures, std::size_t threads);
// The most threads find_picture_cuts judges on. The prescan waits for the
// cuts between its stream read and the frames it takes at them, and five
// minutes of slow pans (every picture judged as a moving shot) take half a
// second of one core: 0.19 s on 4 threads, 0.13 s on 8. A judge works out
// afresh what the first pictures of its run read around them, so more
// threads than runs of a clip gain nothing.
inline constexpr std::size_t kPictureJudgeThreads = 8;

// Whether the camera moved over one hop of a stream's pictures: from its
// first picture (at `from` seconds) to its last (at `to`).
struct CameraHop {
  double from = 0;
  double to = 0;
  bool moved = false;
};
// A hop's length: a quarter of a second moves a pan of a width a second
// by 4 cells, within the shifts looked for; sample frames a second or two
// apart cannot follow it, least of all inside a phone's portrait picture
// a third of the frame wide.
inline constexpr double kCameraHopSeconds = 0.25;
// A slow pan moves the view by a fraction of a cell over a hop, and over
// detail finer than a cell it moves the cells' means in ways no fraction
// of a cell matches; over a second it moves the view by a cell or more (a
// twelfth of the width a second, 1.3 cells), which a whole shift matches.
inline constexpr double kCameraSpanSeconds = 1.0;
// The camera's motion over `pictures` (in presentation order), hop after
// hop of at least kCameraHopSeconds: a hop moved where the best whole
// shift (on the view between any bars) of its last picture against its
// first, or of the picture kCameraSpanSeconds after its first, is not none
// and takes out at least half of the luma change the two show unshifted.
// Noise, a passer-by and a change of light are taken out by no shift. A
// hop across a cut compares two shots: its caller leaves such hops out.
std::vector<CameraHop> camera_hops(std::span<const TimedPictureGrid> pictures);

// The span either side of a picture over which the clip's usual change from
// picture to picture (noise, shake, what moves in the view, and what a pan
// leaves once its shift is taken out) is measured: long enough that
// a burst of fast cuts (one every 0.4 s) stays a minority of the steps.
inline constexpr double kLevelSeconds = 1.0;
// How long a new picture must last to be a shot: a flash of one to three
// frames, a dropped or doubled frame, an encoder's pulse pass in less.
// Edited shots last 0.4 s and more.
inline constexpr double kHoldSeconds = 0.2;
// Judged changes closer than this are one: a quick fade or an encoder's
// ramp spreads one change over a few pictures, and shots of an edit are
// twice as long at least.
inline constexpr double kMergeSeconds = 0.25;
// How long a featureless picture (a flash, a figure passing the lens) may
// stand before the old picture comes back and still be no shot of its own.
inline constexpr double kReturnSeconds = 1.0;
// The longest change spread over many pictures that is judged as one: a
// cross-dissolve or a fade out and in through black of up to 2 s. The
// pictures this far apart are compared. A cross-dissolve between still
// pictures (a slideshow's) may last twice as long: where no change is
// found so, the pictures twice as far apart are compared.
inline constexpr double kTransitionSeconds = 2.0;
// How far a cut's change must exceed the usual change of a cell between
// neighbouring pictures. The usual change is what noise, shake and the
// part of a pan a shift does not explain move a cell from picture to picture; a cell's mean rarely moves three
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
// lets the part of a shift finer than a cell pass (a tripod knocked, a
// pan's crop stepping two pixels over fine detail: 3 to 8 levels on a
// leaf's veins) while unlike pictures differ by more than their cells
// differ from neighbours.
inline constexpr double kShiftTolerance = 0.5;
// The share of the picture that must change: an object entering a fixed
// view, however fast, changes the cells it covers, not the half of the view.
inline constexpr double kMinChangedShare = 0.5;
// The largest camera shift between two pictures that is looked for, in
// cells: a whip pan moves the view by a quarter of its width (4 cells)
// from one picture to the next at 24 fps; the pictures then still share
// most of their cells.
inline constexpr int kMaxShiftX = 5;
inline constexpr int kMaxShiftY = 3;
// A shift of the view explains a change when it leaves at most this share
// of the shared cells changed: what moves inside the view and what the grid
// cannot follow between its cells. A different picture that some shift
// resembles (a repeating pattern, a smooth gradient) leaves half or more.
inline constexpr double kShiftExplains = 0.25;
// The structure two pictures of one view keep through a change of light:
// gradients from cell to cell correlate by 0.8 and more when a light is
// switched, dimmed, coloured or swept over the view (the light scales and
// offsets the gradients, noise adds little to means of hundreds of
// samples); two different pictures correlate by 0.3 at most.
inline constexpr double kKeptStructure = 0.55;
// How far a gradual change's middle picture may lie from every blend of
// its two ends, as a share of how far the ends lie apart: a dissolve's and
// a fade's pictures are blends, off by the noise, the encoder's ripple and
// what moves in the shots (0.05 to 0.13 on dissolves between zooming
// photographs); a pan's or a zoom's middle shows what the ends show at
// other cells, which no blend gives (0.17 and more once a pan moves half a
// cell between the ends, 0.25 and more on a slow zoom), and a change that
// is only noise is no blend of anything. Each end read where its camera
// carried it, dissolves between panning photographs leave 0.03 to 0.09;
// a pan's middle is then its ends' view moved, and the ends' relation
// tells it apart.
inline constexpr double kBlendResidual = 0.15;
// How far either side of a picture the pictures compared on moving shots
// lie: a 1-s dissolve and a step either side fit in the 1.25 s between
// them, over which a pan of a tenth of the width a second moves the view by
// 2 cells and one of a quarter by 5, the ends still sharing most of the
// view. Pans of 0.4 of the width a second and more carry the ends apart by
// over half the picture: a dissolve between them is judged only where the
// travel measured leaves half.
inline constexpr double kMovingHalfSeconds = 0.625;
// A picture is black when even its brightest cell is darker than this: the
// luma a limited-range black decodes to, with room for the encoder's
// ringing, well under what any lit picture's brightest part holds.
inline constexpr double kBlackCellLuma = 20.0;
// A picture is white when even its darkest cell is brighter than this:
// limited range's white (235) less the room for ringing black is given
// above 16. An overexposed view keeps darker parts; only a picture gone all
// white (a dip to white) passes.
inline constexpr double kWhiteCellLuma = 235.0 - (kBlackCellLuma - 16.0);
// Below this root-mean-square gradient from cell to cell (in levels) a
// picture is featureless (black, a flat colour, a white flash): its
// gradients are the grid's rounding.
inline constexpr double kFeaturelessGradient = 1.0;

// The same black on a full-range picture (a decoded JPEG, or RGB, where
// black is 0 rather than 16): kBlackCellLuma less limited range's black
// level, scaled from its 219 steps to 255.
inline constexpr double kBlackCellLumaFullRange = (kBlackCellLuma - 16.0) * 255.0 / 219.0;
// Whether a grid of full-range RGB cells (three bytes a cell) shows black
// as the cut judge sees it: even its brightest cell's luma darker than
// kBlackCellLumaFullRange. An empty grid shows nothing, so not black.
bool black_rgb_cells(std::span<const std::uint8_t> rgb);

// The same white on a full-range picture, scaled as black is.
inline constexpr double kWhiteCellLumaFullRange = (kWhiteCellLuma - 16.0) * 255.0 / 219.0;
// Whether a grid of full-range RGB cells (three bytes a cell) shows white:
// even its darkest cell's luma brighter than kWhiteCellLumaFullRange. An
// empty grid shows nothing, so not white.
bool white_rgb_cells(std::span<const std::uint8_t> rgb);

}  // namespace zarvo::media
