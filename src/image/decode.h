// Format-sniffing decoder: picks the codec from the leading bytes, the way
// pictures arriving from users, ffmpeg or model servers are read.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::image {

enum class ImageFormat { kUnknown, kJpeg, kPng };

ImageFormat guess_format(std::span<const uint8_t> bytes);

// Decodes JPEG or PNG; any other content fails with kInvalidInput.
Result<Image> decode_image(std::span<const uint8_t> bytes);

}  // namespace zarvo::image
