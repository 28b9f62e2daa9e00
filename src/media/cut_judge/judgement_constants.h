// The constants of the cut judgement, each with what it measures and why it
// has its value. Levels are of 255 (a cell's mean sample), cells those of
// the 16 x 9 grid, seconds of the clip's time line.
#pragma once

namespace zarvo::media {

// --- Times -----------------------------------------------------------------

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
// How far either side of a picture the pictures compared on moving shots
// lie: a 1-s dissolve and a step either side fit in the 1.25 s between
// them, over which a pan of a tenth of the width a second moves the view by
// 2 cells and one of a quarter by 5, the ends still sharing most of the
// view. Pans of 0.4 of the width a second and more carry the ends apart by
// over half the picture: a dissolve between them is judged only where the
// travel measured leaves half.
inline constexpr double kMovingHalfSeconds = 0.625;
// The same for the longer dissolves between moving shots (up to 2 s): their
// pictures kMovingHalfSeconds either side of the middle are blends
// themselves, so the ends are looked for twice as far out.
inline constexpr double kFarMovingSeconds = 2 * kMovingHalfSeconds;

// --- Levels of change ------------------------------------------------------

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
// The least mean cell change from one picture to another that can hold a
// change of picture: if a share kMinChangedShare of the cells moved by at
// least kMinCellChange, the mean moved by at least this. A step, a pair of
// ends or a hop below it is let go before any comparison is made: most
// pictures of a still or slow clip are.
inline constexpr double kLeastCandidateStep = kMinChangedShare * kMinCellChange;
// A picture that repeats the one before differs from it by the encoder's
// rounding alone: under this mean cell change (at most 0.4 of a level a
// cell on the proxies of 10 and 15 fps pans measured). A still view's
// steps are as small, but no step beside them moves the picture by
// kLeastCandidateStep.
inline constexpr double kRepeatedStep = 0.5;

// --- Parts of a still picture drawn anew ----------------------------------

// The share of the grid's cells a step must leave as they were (within
// kMinCellChange) for the fine grid to be asked whether a part of the
// picture was drawn anew: a redraw keeps the background, the template and
// what it does not draw (a half redrawn keeps 45 to 55 % of the cells,
// measured on slides), where a pan, a shake or a change of light over the
// view moves nearly all of them, and the grid judges those alone.
inline constexpr double kMinKeptShare = 0.25;
// How much more a fine cell's mean moves with noise than a grid cell's:
// a fine cell averages a quarter of the samples, and the spread of a mean
// halves as its samples quadruple. The grid's threshold at a step, so
// scaled, counts a fine cell as changed.
inline constexpr double kFineNoiseScale = 2.0;
// The share of the fine cells that must lie inside a region drawn anew
// (the cell and its four neighbours changed in the one step, holding before
// and after it) for the step to be a new picture: more than a dialog
// opening over a kept page leaves (a window of a tenth of the picture: 0.06
// of the cells inside it), less than the least quarter of a slide drawn
// anew in text or bars does (0.10 to 0.17; half of one 0.17 to 0.34). A
// speaker's border moving between tiles of a video call (a line, one fine
// cell thick) leaves under 0.01, a pointer or a cursor none, and whatever
// moves in the view (a figure, a scroll, a shaken camera) changes the same
// cells again within a hold.
inline constexpr double kMinRedrawnShare = 0.08;

// --- The camera's shift ------------------------------------------------------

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
// A shift is the camera's when it leaves at most this share of the mean
// luma change the pictures show unshifted: a camera's move leaves at its
// shift the noise and the part finer than a cell, while a step of a
// dissolve or of a change of light, which no move makes, is barely matched
// better by any shift (grid_shift's `explained` asks the same).
inline constexpr double kMoveExplains = 0.5;
// How far a steady camera's shift over a hold may lie from its speed over a
// longer span of its shot, in cells: the lattice between cells reads a
// shift to an eighth of a cell and the grid reads a shift finer than a cell
// over fine detail short by a tenth or so, at either measure; a light
// sweeping a dark view matches a shift only here and there, cells apart.
inline constexpr double kSteadyCells = 0.5;
// How far the shift that makes a picture of a cut's hold the other side's
// picture again may lie from what the camera's speed over a hold carries
// the view by in their time, in cells: the relation rounds its shift to a
// whole cell (half a cell), the speed is read to kSteadyCells, and a knock
// or a shake moves the view by under half a cell more (12 px knocks at 320
// wide: 0.6 of a cell in all). A shift further off is no camera's move.
inline constexpr double kHeldShiftCells = 1.5;

// --- Structure and blends ----------------------------------------------------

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
// The same for the longer dissolves between still pictures (a slideshow's,
// of up to twice kTransitionSeconds), whose ends are compared a whole
// transition either side: a dissolve's middle is then a blend of its ends
// to within their noise (0.01 to 0.03 of their distance, measured), while a
// pan too slow to carry the view half a cell between ends this far apart
// comes nearer a blend than kBlendResidual allows (0.14 for a third of a
// cell over fine detail): the middle must be a blend to within half of it.
inline constexpr double kFarResidual = kBlendResidual / 2;
// The most the shares of a blend's two ends may add up to: a dissolve's
// add up to one and a fade's to less, off by the noise and the encoder's
// ripple (0.99 to 1.01 on the dissolves of the judge's own cases), while a
// middle lit beyond its ends is light, which no blend gives: an exposure
// catching up with daylight at a tunnel's exit makes 1.33 times the view
// after it.
inline constexpr double kBlendShares = 1.1;
// Gradients relative to the cells' light are (v - u) / (u + v + this): a
// floor of a sixteenth of the range for the grid's rounding in the dark,
// where two cells of a level or two would otherwise differ by their whole
// value.
inline constexpr float kDarkFloor = 16;
// Below this root-mean-square gradient from cell to cell (in levels) a
// picture is featureless (black, a flat colour, a white flash): its
// gradients are the grid's rounding.
inline constexpr double kFeaturelessGradient = 1.0;

// --- Black and white pictures -------------------------------------------------

// A picture is black when even its brightest cell is darker than this: the
// luma a limited-range black decodes to, with room for the encoder's
// ringing, well under what any lit picture's brightest part holds.
inline constexpr double kBlackCellLuma = 20.0;
// A picture is white when even its darkest cell is brighter than this:
// limited range's white (235) less the room for ringing black is given
// above 16. An overexposed view keeps darker parts; only a picture gone all
// white (a dip to white) passes.
inline constexpr double kWhiteCellLuma = 235.0 - (kBlackCellLuma - 16.0);

// The same black on a full-range picture (a decoded JPEG, or RGB, where
// black is 0 rather than 16): kBlackCellLuma less limited range's black
// level, scaled from its 219 steps to 255.
inline constexpr double kBlackCellLumaFullRange = (kBlackCellLuma - 16.0) * 255.0 / 219.0;
// The same white on a full-range picture, scaled as black is.
inline constexpr double kWhiteCellLumaFullRange = (kWhiteCellLuma - 16.0) * 255.0 / 219.0;
// The featureless picture's gradient on a full-range picture, scaled as
// black is.
inline constexpr double kFeaturelessGradientFullRange = kFeaturelessGradient * 255.0 / 219.0;

}  // namespace zarvo::media
