/*
 * Rotates, crops and warps images into newly allocated ones, leaving the source untouched.
 * Rotation and warping walk the output and look up where each pixel comes from, so no output
 * position is left unwritten. Cropping copies row segments instead.
 */
#include "image/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zarvo::image {

namespace {

// Where output pixel (x, y) comes from in the source for each turn.
void source_of(QuarterTurn turn, const Image& in, uint32_t x, uint32_t y, uint32_t* sx,
               uint32_t* sy) {
  // For a clockwise quarter turn, output (0, 0) reads source (0, height - 1), so the bottom-left
  // corner moves to the top left.
  switch (turn) {
    case QuarterTurn::k90:
      *sx = y;
      *sy = in.height() - 1 - x;
      return;
    case QuarterTurn::k180:
      *sx = in.width() - 1 - x;
      *sy = in.height() - 1 - y;
      return;
    case QuarterTurn::k270:
      *sx = in.width() - 1 - y;
      *sy = x;
      return;
    case QuarterTurn::k0: break;
  }
  *sx = x;
  *sy = y;
}

}  // namespace

Image rotate_clockwise(const Image& image, QuarterTurn turn) {
  if (turn == QuarterTurn::k0) return image;
  // Quarter turns exchange the sides, which also keeps the coordinates from source_of within the
  // source.
  const bool swap = turn == QuarterTurn::k90 || turn == QuarterTurn::k270;
  Image out(swap ? image.height() : image.width(), swap ? image.width() : image.height(),
            image.format());
  const size_t channels = image.channels();
  for (uint32_t y = 0; y < out.height(); ++y) {
    for (uint32_t x = 0; x < out.width(); ++x) {
      uint32_t sx = 0, sy = 0;
      source_of(turn, image, x, y, &sx, &sy);
      std::memcpy(out.mutable_pixel(x, y), image.pixel(sx, sy), channels);
    }
  }
  return out;
}

Result<Image> crop(const Image& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // The sums are made in 64 bits because x = 4294967295 with width 2 would wrap to 1 in 32 bits
  // and pass.
  if (uint64_t{x} + width > image.width() || uint64_t{y} + height > image.height()) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Crop {}x{} at ({}, {}) reaches outside the {}x{} image", width, height, x,
                       y, image.width(), image.height());
  }
  Image out(width, height, image.format());
  for (uint32_t row = 0; row < height; ++row) {
    // The byte count comes from the output row, since a source row may be longer than the cropped
    // part.
    std::memcpy(out.mutable_row(row), image.pixel(x, y + row), out.row_bytes());
  }
  return out;
}

namespace {

// Floor of v as an index clamped to [0, size - 1]; NaN maps to 0.
int64_t clamp_index(float v, uint32_t size) {
  // The negated comparison is also true for NaN, which `v < 0.0f` would let through to the cast.
  if (!(v >= 0.0f)) return 0;
  // Large and infinite values stop here before the cast. `size` must be at least 1, or size - 1
  // would wrap; warp_affine returns early for empty images.
  if (v >= static_cast<float>(size - 1)) return size - 1;
  return static_cast<int64_t>(v);
}

uint8_t truncate_byte(float v) {
  // Fractions are dropped, so 254.9 becomes 254, unlike the rounding used when resizing.
  if (!(v > 0.0f)) return 0;
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

}  // namespace

// The matrix maps source to output coordinates, so it is inverted and applied to each output
// pixel, and the four source pixels around the result are blended.
Result<Image> warp_affine(const Image& image, const Affine2x3& m, uint32_t width,
                          uint32_t height) {
  const float a00 = m[0], a01 = m[1], tx = m[2], a10 = m[3], a11 = m[4], ty = m[5];
  const float det = a00 * a11 - a01 * a10;
  // Strong shrinking is refused too: a scale of 0.0005 on both axes has a determinant of 2.5e-7.
  if (std::fabs(det) < 1e-6f) return make_error("Singular transform matrix");
  Image out(width, height, image.format());
  // An empty source with a non-empty target gives a zero-filled image, not an error.
  if (width == 0 || height == 0 || image.empty()) return out;
  const float i00 = a11 / det, i01 = -a01 / det, i10 = -a10 / det, i11 = a00 / det;
  const int channels = image.channels();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The translation is removed before the inverse is applied. With scale 2 and tx = 10, output
      // x = 15 gives dx = 5 and sx = 2.5, an even blend of columns 2 and 3.
      const float dx = static_cast<float>(x) - tx;
      const float dy = static_cast<float>(y) - ty;
      const float sx = i00 * dx + i01 * dy;
      const float sy = i10 * dx + i11 * dy;
      const float fx0 = std::floor(sx), fy0 = std::floor(sy);
      // Infinity minus its floor is NaN, so non-finite coordinates get a fraction of 0 and
      // clamp_index picks the pixel.
      const float fx = std::isfinite(sx) ? sx - fx0 : 0.0f;
      const float fy = std::isfinite(sy) ? sy - fy0 : 0.0f;
      // Each neighbour is clamped separately, which repeats the border outward: sx = -0.5 puts
      // both x0 and x1 at column 0.
      const int64_t x0 = clamp_index(fx0, image.width());
      const int64_t x1 = clamp_index(fx0 + 1.0f, image.width());
      const int64_t y0 = clamp_index(fy0, image.height());
      const int64_t y1 = clamp_index(fy0 + 1.0f, image.height());
      const uint8_t* p00 = image.pixel(x0, y0);
      const uint8_t* p10 = image.pixel(x1, y0);
      const uint8_t* p01 = image.pixel(x0, y1);
      const uint8_t* p11 = image.pixel(x1, y1);
      uint8_t* dst = out.mutable_pixel(x, y);
      for (int c = 0; c < channels; ++c) {
        const float v = p00[c] * (1.0f - fx) * (1.0f - fy) + p10[c] * fx * (1.0f - fy) +
                        p01[c] * (1.0f - fx) * fy + p11[c] * fx * fy;
        dst[c] = truncate_byte(v);
      }
    }
  }
  return out;
}

}  // namespace zarvo::image
