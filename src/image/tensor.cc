/*
 * Turns pixels into normalised floats for a model, in planar or interleaved order. to_float_tensor
 * allocates a vector of the right size and passes it to write_float_tensor, which checks the
 * length, converts to RGB if needed and lets write_rgb fill it.
 */
#include "image/tensor.h"

namespace zarvo::image {

namespace {

void write_rgb(const Image& rgb, TensorLayout layout, const TensorNormalization& norm,
               float* out) {
  const size_t plane = size_t{rgb.width()} * rgb.height();
  const uint8_t* in = rgb.data().data();
  for (size_t i = 0; i < plane; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Only the source channel is swapped; mean and std follow the tensor's order, so with bgr
      // set entry 0 applies to blue.
      const int source = norm.bgr ? 2 - c : c;
      const float v = static_cast<float>(in[i * 3 + source]);
      const float value = (v * norm.scale - norm.mean[c]) / norm.std[c];
      // In a 2x2 image, channel 1 of pixel 2 lands at 1 * 4 + 2 = 6 when planar and 2 * 3 + 1 = 7
      // when interleaved.
      if (layout == TensorLayout::kPlanar) {
        out[c * plane + i] = value;
      } else {
        out[i * 3 + c] = value;
      }
    }
  }
}

}  // namespace

Status write_float_tensor(const Image& image, TensorLayout layout,
                          const TensorNormalization& norm, std::span<float> out) {
  const size_t needed = size_t{image.width()} * image.height() * 3;
  if (out.size() != needed) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Tensor of {} floats does not match a {}x{} RGB image", out.size(),
                       image.width(), image.height());
  }
  if (image.format() == PixelFormat::kRgb8) {
    write_rgb(image, layout, norm, out.data());
  } else {
    // The temporary RGB copy lives until the call returns, long enough for the reads.
    write_rgb(to_rgb8(image), layout, norm, out.data());
  }
  return ok();
}

std::vector<float> to_float_tensor(const Image& image, TensorLayout layout,
                                   const TensorNormalization& norm) {
  std::vector<float> out(size_t{image.width()} * image.height() * 3);
  // Cannot fail: `out` has exactly the size the image needs.
  (void)write_float_tensor(image, layout, norm, out);
  return out;
}

}  // namespace zarvo::image
