/*
 * Reduces each RGB triple to one luma and judges the grid on those alone. Black and white need
 * just the brightest or darkest cell, so they take no width; featurelessness compares neighbouring
 * cells and needs it.
 */
#include "media/cut_judge/blank_cells.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace zarvo::media {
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

bool featureless_rgb_cells(std::span<const std::uint8_t> rgb, std::size_t width) {
  const std::size_t cells = rgb.size() / 3;
  // Less than one full row counts as featureless; a zero width must leave here, before the modulo
  // below.
  if (width == 0 || cells < width) return true;
  auto luma = [&](std::size_t i) { return 0.2126 * rgb[3 * i] + 0.7152 * rgb[3 * i + 1] + 0.0722 * rgb[3 * i + 2]; };
  double energy = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    // A row's last cell has no right neighbour: at width 4, cell 3 is not paired with cell 4,
    // which starts the next row.
    if ((i + 1) % width != 0 && i + 1 < cells) {
      const double g = luma(i + 1) - luma(i);
      energy += g * g;
      ++pairs;
    }
    if (i + width < cells) {
      const double g = luma(i + width) - luma(i);
      energy += g * g;
      ++pairs;
    }
  }
  // A single cell forms no pair, so it returns true before the division.
  return pairs == 0 || std::sqrt(energy / static_cast<double>(pairs)) < kFeaturelessGradientFullRange;
}

bool black_rgb_cells(std::span<const std::uint8_t> rgb) {
  const auto range = rgb_luma_range(rgb);
  return range && range->second < kBlackCellLumaFullRange;
}

bool white_rgb_cells(std::span<const std::uint8_t> rgb) {
  const auto range = rgb_luma_range(rgb);
  // One or two stray bytes make no cell and give false.
  return range && range->first > kWhiteCellLumaFullRange;
}

}  // namespace zarvo::media
