/*
 * Builds pixel buffers, gives them up and converts them between channel layouts. The sized
 * constructor and from_bytes both tie the buffer length to width, height and format, and convert
 * relies on that when it walks source and target with one pixel index.
 */
#include "image/image.h"

#include <utility>

namespace zarvo::image {

Image::Image(uint32_t width, uint32_t height, PixelFormat format)
    : width_(width),
      height_(height),
      format_(format),
      pixels_(size_t{width} * height * channel_count(format), 0) {}

Result<Image> Image::from_bytes(uint32_t width, uint32_t height, PixelFormat format,
                                std::vector<uint8_t> bytes) {
  // Widening the first factor makes the whole product size_t arithmetic instead of 32-bit.
  const size_t expected = size_t{width} * height * channel_count(format);
  if (bytes.size() != expected) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Image buffer of {} bytes does not match {}x{} with {} channels",
                       bytes.size(), width, height, channel_count(format));
  }
  // Filling a default image avoids allocating a zeroed buffer that the move would replace at once.
  Image image;
  image.width_ = width;
  image.height_ = height;
  image.format_ = format;
  image.pixels_ = std::move(bytes);
  return image;
}

std::vector<uint8_t> Image::release_bytes() {
  // The sides are cleared along with the buffer so that they still agree; the format is kept.
  width_ = 0;
  height_ = 0;
  return std::exchange(pixels_, {});
}

namespace {

uint8_t luma(const uint8_t* rgb) {
  // The weights add up to 10000, so white stays 255 and the sum peaks at 2550000, well within 32
  // bits. Pure red gives 542130 / 10000 = 54.
  const uint32_t sum = 2126u * rgb[0] + 7152u * rgb[1] + 722u * rgb[2];
  return static_cast<uint8_t>(sum / 10000u);
}

// Writes one pixel of `to` from one pixel of `from`.
void convert_pixel(const uint8_t* in, int in_channels, uint8_t* out, int out_channels) {
  // Gray input is finished here, so the code below can read three channels from `in`.
  if (in_channels == 1) {
    for (int c = 0; c < 3 && c < out_channels; ++c) out[c] = in[0];
    if (out_channels == 4) out[3] = 255;
    return;
  }
  if (out_channels == 1) {
    out[0] = luma(in);
    return;
  }
  out[0] = in[0];
  out[1] = in[1];
  out[2] = in[2];
  if (out_channels == 4) out[3] = in_channels == 4 ? in[3] : 255;
}

}  // namespace

Image convert(const Image& image, PixelFormat format) {
  if (image.format() == format) return image;
  Image out(image.width(), image.height(), format);
  const int in_channels = image.channels();
  const int out_channels = out.channels();
  const size_t pixels = size_t{image.width()} * image.height();
  const uint8_t* in = image.data().data();
  uint8_t* dst = out.mutable_data().data();
  for (size_t i = 0; i < pixels; ++i) {
    convert_pixel(in + i * in_channels, in_channels, dst + i * out_channels, out_channels);
  }
  return out;
}

}  // namespace zarvo::image
