// Geometric operations on images: quarter-turn rotation, cropping and the
// bilinear affine warp used to align faces to a template.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::image {

// Clockwise quarter turns; 90 and 270 swap width and height.
enum class QuarterTurn { k0 = 0, k90 = 90, k180 = 180, k270 = 270 };
Image rotate_clockwise(const Image& image, QuarterTurn turn);

// The region (x, y, width, height); fails when it reaches outside the image.
Result<Image> crop(const Image& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// [a00, a01, tx, a10, a11, ty]: maps a source point (x, y) to
// (a00 x + a01 y + tx, a10 x + a11 y + ty) in the output.
using Affine2x3 = std::array<float, 6>;

// Each output pixel (x, y), at integer positions without a half-pixel
// offset, samples the source at the inverse transform of (x, y) bilinearly;
// neighbours outside the source repeat its edge pixels, and values are
// truncated toward zero. Keeps the source's pixel format. Fails with
// "Singular transform matrix" when |det| < 1e-6. A non-finite matrix still
// yields an image of the requested size and reads only inside the source.
Result<Image> warp_affine(const Image& image, const Affine2x3& transform, uint32_t width,
                          uint32_t height);

}  // namespace zarvo::image
