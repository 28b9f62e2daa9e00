// Model input from pixels: 8-bit RGB values as normalised 32-bit floats,
// channel-planar (C, H, W) or interleaved (H, W, C).
#pragma once

#include <array>
#include <span>
#include <vector>

#include "base/result.h"
#include "image/image.h"

namespace zarvo::image {

enum class TensorLayout { kPlanar, kInterleaved };

// Each value v becomes (v * scale - mean[c]) / std[c], computed in single
// precision in that order, so (v - 127.5) / 128 and v * s - 1 are exact.
struct TensorNormalization {
  float scale = 1.0f;
  std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
  std::array<float, 3> std{1.0f, 1.0f, 1.0f};
  bool bgr = false;  // channel 0 of the tensor is blue instead of red
};

// Writes 3 * width * height floats into `out` (the image is taken as RGB,
// converting gray and RGBA first); fails when `out` has another size.
Status write_float_tensor(const Image& image, TensorLayout layout,
                          const TensorNormalization& norm, std::span<float> out);

std::vector<float> to_float_tensor(const Image& image, TensorLayout layout,
                                   const TensorNormalization& norm = {});

}  // namespace zarvo::image
