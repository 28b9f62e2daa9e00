/*
 * Decodes one encoded frame, keeps its full RGB pixels, and shrinks it to a small signature from
 * which the luma statistics and the dark and featureless flags are computed. A failure at any
 * stage yields no result rather than a partly filled one.
 */
#include "ingestion/prescan/prescan_frame_features.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "image/decode.h"
#include "image/resize.h"
#include "media/cut_judge/blank_cells.h"

namespace zarvo::ingestion::prescan {
namespace {

// The weights add up to 1, so the result stays on the 0..255 scale of the bytes, which are
// weighted as stored, without linearising.
float rec709_luma(const std::uint8_t* rgb) {
  return 0.2126f * static_cast<float>(rgb[0]) + 0.7152f * static_cast<float>(rgb[1]) +
         0.0722f * static_cast<float>(rgb[2]);
}

}  // namespace

std::optional<PrescanFrameFeatures> decode_moment_prescan_frame_features(
    std::span<const std::uint8_t> encoded) {
  auto decoded = image::decode_image(encoded);
  if (!decoded || decoded->empty()) return std::nullopt;
  image::Image rgb = image::to_rgb8(*decoded);
  auto small = image::resize_exact(rgb, kSignatureWidth, kSignatureHeight, image::FilterType::kTriangle);
  if (!small || small->empty()) return std::nullopt;

  PrescanFrameFeatures out;
  out.signature = image::to_rgb8(*small).release_bytes();
  // Released only after the resize above, which still reads rgb.
  out.rgb_pixels = rgb.release_bytes();
  // The exact size check keeps the luma loop in bounds: its last pixel, 143, reads bytes 429 to
  // 431.
  if (out.rgb_pixels.empty() || out.signature.size() != kSignatureBytes) return std::nullopt;

  constexpr std::size_t kPixels = kSignatureWidth * kSignatureHeight;
  std::array<float, kPixels> luma{};
  float sum = 0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    luma[i] = rec709_luma(out.signature.data() + i * 3);
    sum += luma[i];
  }
  const float mean = sum / static_cast<float>(kPixels);
  float squares = 0;
  for (float l : luma) squares += (l - mean) * (l - mean);
  const float std_dev = std::sqrt(squares / static_cast<float>(kPixels));

  // Looking only right and down counts each neighbour pair once. A black and white checkerboard
  // gives 263 * 255, which ends up as 263 / 288, about 0.91.
  float edges = 0;
  for (std::uint32_t y = 0; y < kSignatureHeight; ++y) {
    for (std::uint32_t x = 0; x < kSignatureWidth; ++x) {
      const float here = luma[y * kSignatureWidth + x];
      if (x + 1 < kSignatureWidth) edges += std::fabs(here - luma[y * kSignatureWidth + x + 1]);
      if (y + 1 < kSignatureHeight) edges += std::fabs(here - luma[(y + 1) * kSignatureWidth + x]);
    }
  }
  // Divided by twice the pixel count, not by the 263 neighbour pairs.
  out.edge_energy = std::clamp(edges / static_cast<float>(2 * kPixels) / 255.0f, 0.0f, 1.0f);
  out.mean_luma = std::clamp(mean / 255.0f, 0.0f, 1.0f);
  // Half black and half white is the extreme: mean and deviation are both 127.5, giving 0.5.
  out.luma_std_dev = std::clamp(std_dev / 255.0f, 0.0f, 1.0f);
  // Black as the cut judge and the scene map see it, on the same 16 x 9 cells.
  out.is_dark = media::black_rgb_cells(out.signature);
  out.shows_nothing = media::featureless_rgb_cells(out.signature, kSignatureWidth);
  return out;
}

}  // namespace zarvo::ingestion::prescan
