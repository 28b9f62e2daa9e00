// The application's 32 x 32 icon, drawn here rather than kept as a binary:
// a dark rounded tile with a light "Z" and a play mark.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace zarvo::shell::codegen {

inline constexpr uint32_t kIconSize = 32;

// kIconSize * kIconSize RGBA pixels, row-major.
std::vector<uint8_t> draw_icon_rgba();

// A PNG file of the RGBA pixels (8 bits a channel, no interlace).
Result<std::vector<uint8_t>> encode_png_rgba(const std::vector<uint8_t>& rgba, uint32_t width,
                                             uint32_t height);

}  // namespace zarvo::shell::codegen
