// PNG decoding over libpng: every PNG colour type, bit depth and interlace
// depth comes back as 8-bit gray, RGB or RGBA (alpha not premultiplied).
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::image {

// Gray without alpha gives kGray8, colour without alpha kRgb8, anything with
// alpha (or a transparency chunk) kRgba8. 16-bit samples are scaled to 8
// bits with rounding, without any gamma conversion.
Result<Image> decode_png(std::span<const uint8_t> bytes);

}  // namespace zarvo::image
