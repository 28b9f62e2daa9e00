// Separable resampling: a vertical pass into a float buffer, then a
// horizontal pass rounded to bytes, with the kernel widened when shrinking.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::image {

enum class FilterType {
  kNearest,     // box, picks floor((x + 0.5) * ratio)
  kTriangle,    // bilinear, support 1
  kCatmullRom,  // cubic with B = 0, C = 0.5, support 2
  kLanczos3,    // windowed sinc with 3 lobes, support 3
};

// Resizes to exactly width x height, ignoring the aspect ratio. Each output
// pixel is a normalised weighted sum over the source pixels whose centres lie
// within the filter support, scaled by the shrink ratio; sums are kept in
// float between the passes and rounded half away from zero, clamped to
// 0..255, at the end. A zero target size gives an empty image; an empty
// source with a non-empty target is an error.
Result<Image> resize_exact(const Image& image, uint32_t width, uint32_t height,
                           FilterType filter);

// The largest size with the source's aspect ratio that fits within
// max_width x max_height (each side rounded to nearest, at least 1); smaller
// images grow to fit too.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height);

// resize_exact to fit_within of the image's size.
Result<Image> resize_to_fit(const Image& image, uint32_t max_width, uint32_t max_height,
                            FilterType filter);

}  // namespace zarvo::image
