// Image: an owned 8-bit raster of gray, RGB or RGBA pixels, row-major and
// interleaved, plus the standard conversions between those layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace zarvo::image {

// The value of each enumerator is its number of channels.
enum class PixelFormat : uint8_t { kGray8 = 1, kRgb8 = 3, kRgba8 = 4 };

inline int channel_count(PixelFormat format) { return static_cast<int>(format); }

class Image {
 public:
  // An empty 0 x 0 RGB image.
  Image() = default;
  // A zero-filled image.
  Image(uint32_t width, uint32_t height, PixelFormat format);

  // Takes over `bytes`; fails when their length is not width * height * channels.
  static Result<Image> from_bytes(uint32_t width, uint32_t height, PixelFormat format,
                                  std::vector<uint8_t> bytes);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  int channels() const { return channel_count(format_); }
  bool empty() const { return width_ == 0 || height_ == 0; }
  size_t row_bytes() const { return size_t{width_} * channels(); }

  std::span<const uint8_t> data() const { return pixels_; }
  std::span<uint8_t> mutable_data() { return pixels_; }
  const uint8_t* row(uint32_t y) const { return pixels_.data() + y * row_bytes(); }
  uint8_t* mutable_row(uint32_t y) { return pixels_.data() + y * row_bytes(); }
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return row(y) + size_t{x} * channels(); }
  uint8_t* mutable_pixel(uint32_t x, uint32_t y) {
    return mutable_row(y) + size_t{x} * channels();
  }

  // Moves the pixel bytes out, leaving an empty image.
  std::vector<uint8_t> release_bytes();

  friend bool operator==(const Image&, const Image&) = default;

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  PixelFormat format_ = PixelFormat::kRgb8;
  std::vector<uint8_t> pixels_;
};

// Layout conversions. Alpha is dropped without blending; gray is replicated
// into each colour channel; added alpha is opaque. Gray from colour is the
// Rec. 709 luma with integer weights 2126/7152/722 out of 10000, truncated.
// Converting to the image's own format copies it.
Image convert(const Image& image, PixelFormat format);
inline Image to_rgb8(const Image& image) { return convert(image, PixelFormat::kRgb8); }
inline Image to_rgba8(const Image& image) { return convert(image, PixelFormat::kRgba8); }
inline Image to_gray8(const Image& image) { return convert(image, PixelFormat::kGray8); }

}  // namespace zarvo::image
