// Small conversions between encoded frames, JPEG bytes and JPEG data URLs,
// as the library stores thumbnails and chunk images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::media {

inline constexpr int kStoredJpegQuality = 75;

// Bytes of a Base64 "data:" URL. Errors: "Not a data URL", "Malformed data
// URL", "Data URL is not base64 encoded", or the Base64 decoder's message.
Result<std::vector<uint8_t>> decode_data_url(std::string_view url);

// 8-bit RGB (alpha dropped, gray expanded) JPEG at quality 75.
Result<std::vector<uint8_t>> encode_jpeg_bytes(image::Image image);

// Decodes JPEG or PNG, scales to `width` keeping the aspect ratio (Lanczos-3)
// and encodes with encode_jpeg_bytes.
Result<std::vector<uint8_t>> resize_and_get_bytes(std::span<const uint8_t> bytes, uint32_t width);

// resize_and_get_bytes as "data:image/jpeg;base64,...".
Result<std::string> resize_and_convert_to_data_url(std::span<const uint8_t> bytes, uint32_t width);

}  // namespace zarvo::media
