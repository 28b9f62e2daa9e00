#include "media/cut_judge/blank_cells.h"

#include <algorithm>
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

bool black_rgb_cells(std::span<const std::uint8_t> rgb) {
  const auto range = rgb_luma_range(rgb);
  return range && range->second < kBlackCellLumaFullRange;
}

bool white_rgb_cells(std::span<const std::uint8_t> rgb) {
  const auto range = rgb_luma_range(rgb);
  return range && range->first > kWhiteCellLumaFullRange;
}

}  // namespace zarvo::media
