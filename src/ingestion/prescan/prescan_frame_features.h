// One encoded prescan frame turned into what the prescan needs of it: the
// full RGB picture for the frame prefilter (so it is decoded only once), a
// 16 x 9 colour signature and three luma measures of that signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarvo::ingestion::prescan {

inline constexpr std::uint32_t kSignatureWidth = 16;
inline constexpr std::uint32_t kSignatureHeight = 9;
inline constexpr std::size_t kSignatureBytes = kSignatureWidth * kSignatureHeight * 3;

struct PrescanFrameFeatures {
  std::vector<std::uint8_t> rgb_pixels;  // full resolution, 8-bit RGB
  std::vector<std::uint8_t> signature;   // 16 x 9 RGB, 432 bytes
  float mean_luma = 0;                   // 0..1
  float luma_std_dev = 0;                // 0..1
  float edge_energy = 0;                 // 0..1
  bool is_dark = false;                  // black, as media::black_rgb_cells judges the signature
  // Nothing to see: black, white, a flat colour, a view gone under the
  // noise, as media::featureless_rgb_cells judges the signature.
  bool shows_nothing = false;
};

// None when the bytes do not decode or the picture is empty.
std::optional<PrescanFrameFeatures> decode_moment_prescan_frame_features(
    std::span<const std::uint8_t> encoded);

}  // namespace zarvo::ingestion::prescan
