/*
 * Turns data URLs into bytes, and encoded pictures into resized JPEGs that can be wrapped as data
 * URLs again; failures at any stage are passed up as error results.
 */
#include "media/image_utils.h"

#include <algorithm>
#include <cmath>

#include "base/base64.h"
#include "base/unicode.h"
#include "image/decode.h"
#include "image/jpeg.h"
#include "image/resize.h"

namespace zarvo::media {

Result<std::vector<uint8_t>> decode_data_url(std::string_view url) {
  std::string_view text = base::trim(url);
  if (!text.starts_with("data:")) return make_error("Not a data URL", ErrorKind::kInvalidInput);
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return make_error("Malformed data URL", ErrorKind::kInvalidInput);
  // Only the part before the comma is searched, so the marker cannot be matched inside the
  // payload.
  if (text.substr(0, comma).find(";base64") == std::string_view::npos) {
    return make_error("Data URL is not base64 encoded", ErrorKind::kInvalidInput);
  }
  return base::base64_decode(text.substr(comma + 1));
}

Result<std::vector<uint8_t>> encode_jpeg_bytes(image::Image image) {
  return image::encode_jpeg(image::to_rgb8(image), kStoredJpegQuality);
}

Result<std::vector<uint8_t>> resize_and_get_bytes(std::span<const uint8_t> bytes, uint32_t width) {
  ZARVO_ASSIGN_OR_RETURN(image::Image decoded, image::decode_image(bytes));
  // Must precede the division by the picture's width below.
  if (decoded.empty()) return make_error("image has no pixels", ErrorKind::kInvalidInput);
  double scale = static_cast<double>(width) / decoded.width();
  // At width 320, 1920 x 1080 gives height 180. A 1000 x 1 strip would round to 0 and is held at
  // 1; a requested width of 0 ends as a 1 x 1 picture.
  auto height = static_cast<uint32_t>(std::max(1.0, std::round(decoded.height() * scale)));
  ZARVO_ASSIGN_OR_RETURN(image::Image resized,
                         image::resize_exact(decoded, std::max<uint32_t>(width, 1), height,
                                             image::FilterType::kLanczos3));
  return encode_jpeg_bytes(std::move(resized));
}

Result<std::string> resize_and_convert_to_data_url(std::span<const uint8_t> bytes, uint32_t width) {
  ZARVO_ASSIGN_OR_RETURN(std::vector<uint8_t> jpeg, resize_and_get_bytes(bytes, width));
  return "data:image/jpeg;base64," + base::base64_encode(jpeg);
}

}  // namespace zarvo::media
