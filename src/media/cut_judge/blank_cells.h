// Whether a grid of full-range RGB cells (a decoded JPEG's, or RGB
// thumbnails') shows a black or a white picture as the cut judge sees one:
// the judge's black and white on limited-range luma, carried to full range
// (kBlackCellLumaFullRange, kWhiteCellLumaFullRange).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/cut_judge/judgement_constants.h"

namespace zarvo::media {

// Whether a grid of full-range RGB cells (three bytes a cell) shows black
// as the cut judge sees it: even its brightest cell's luma darker than
// kBlackCellLumaFullRange. An empty grid shows nothing, so not black.
bool black_rgb_cells(std::span<const std::uint8_t> rgb);
// Whether a grid of full-range RGB cells (three bytes a cell) shows white:
// even its darkest cell's luma brighter than kWhiteCellLumaFullRange. An
// empty grid shows nothing, so not white.
bool white_rgb_cells(std::span<const std::uint8_t> rgb);
// Whether a grid of full-range RGB cells `width` cells wide shows nothing
// as the cut judge sees it: black, white, one flat colour, or a view whose
// light has gone under the sensor's noise; its luma's root-mean-square
// gradient from cell to cell is under kFeaturelessGradientFullRange. An
// empty grid shows nothing.
bool featureless_rgb_cells(std::span<const std::uint8_t> rgb, std::size_t width);

}  // namespace zarvo::media
