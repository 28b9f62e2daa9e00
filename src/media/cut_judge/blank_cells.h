// Whether a grid of full-range RGB cells (a decoded JPEG's, or RGB
// thumbnails') shows a black or a white picture as the cut judge sees one:
// the judge's black and white on limited-range luma, carried to full range
// (kBlackCellLumaFullRange, kWhiteCellLumaFullRange).
#pragma once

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

}  // namespace zarvo::media
