// JPEG codec over libjpeg-turbo's TurboJPEG API. Metadata such as EXIF
// orientation is ignored: pixels come back as stored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::image {

// Gray JPEGs decode to kGray8, all others to kRgb8. Truncated or corrupt
// data is an error; minor recoverable warnings are tolerated.
Result<Image> decode_jpeg(std::span<const uint8_t> bytes);

// Encodes gray as a gray JPEG and RGB with 4:2:0 chroma; RGBA is encoded
// as its RGB part. `quality` is 1 to 100.
Result<std::vector<uint8_t>> encode_jpeg(const Image& image, int quality);

}  // namespace zarvo::image
