/*
 * Chooses a decoder by comparing the leading bytes with two signatures, then hands it the whole
 * input. Only the signature is examined here, so damaged data behind a matching one is reported by
 * the codec.
 */
#include "image/decode.h"

#include <algorithm>
#include <array>

#include "image/jpeg.h"
#include "image/png.h"

namespace zarvo::image {

namespace {

constexpr std::array<uint8_t, 3> kJpegMagic{0xFF, 0xD8, 0xFF};
constexpr std::array<uint8_t, 8> kPngMagic{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

template <size_t N>
bool starts_with(std::span<const uint8_t> bytes, const std::array<uint8_t, N>& magic) {
  // The length test must come first, because std::equal reads N bytes from the input without
  // checking its end.
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

ImageFormat guess_format(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, kJpegMagic)) return ImageFormat::kJpeg;
  if (starts_with(bytes, kPngMagic)) return ImageFormat::kPng;
  return ImageFormat::kUnknown;
}

Result<Image> decode_image(std::span<const uint8_t> bytes) {
  switch (guess_format(bytes)) {
    case ImageFormat::kJpeg: return decode_jpeg(bytes);
    case ImageFormat::kPng: return decode_png(bytes);
    case ImageFormat::kUnknown: break;
  }
  // Empty input ends here too, being shorter than both signatures.
  return make_error("The image format could not be determined", ErrorKind::kInvalidInput);
}

}  // namespace zarvo::image
