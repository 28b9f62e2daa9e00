/*
 * Resizes images by computing a list of source weights for each output row and column, then
 * applying the two lists one after the other. The vertical pass yields float rows that have the
 * target height but still the source width; the horizontal pass brings them to the target width
 * and converts to bytes. Both passes share compute_taps, which needs a non-empty axis, so
 * resize_exact deals with empty sizes before calling them.
 */
#include "image/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace zarvo::image {

namespace {

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

float catmull_rom_kernel(float x) {
  // Mitchell-Netravali cubic with B = 0, C = 0.5.
  constexpr float b = 0.0f;
  constexpr float c = 0.5f;
  const float a = std::fabs(x);
  float k = 0.0f;
  // With these constants the kernel is 1 at distance 0, 0.5625 at 0.5 and -0.0625 at 1.5. The
  // negative outer part sharpens edges and can push sums outside 0..255.
  if (a < 1.0f) {
    k = (12.0f - 9.0f * b - 6.0f * c) * a * a * a + (-18.0f + 12.0f * b + 6.0f * c) * a * a +
        (6.0f - 2.0f * b);
  } else if (a < 2.0f) {
    k = (-b - 6.0f * c) * a * a * a + (6.0f * b + 30.0f * c) * a * a +
        (-12.0f * b - 48.0f * c) * a + (8.0f * b + 24.0f * c);
  }
  return k / 6.0f;
}

float sinc(float x) {
  // The limit at zero is returned directly, because the division below would be 0 / 0.
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3_kernel(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

float box_kernel(float) { return 1.0f; }

struct Filter {
  float (*kernel)(float);
  float support;
};

Filter filter_for(FilterType type) {
  switch (type) {
    // Zero support shrinks the span to a single sample, so the constant kernel just selects it.
    case FilterType::kNearest: return {box_kernel, 0.0f};
    case FilterType::kTriangle: return {triangle_kernel, 1.0f};
    case FilterType::kCatmullRom: return {catmull_rom_kernel, 2.0f};
    case FilterType::kLanczos3: return {lanczos3_kernel, 3.0f};
  }
  return {triangle_kernel, 1.0f};
}

// The source span and normalised weights of one output sample.
struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

// Weights for every output position along one axis of `in_size` samples.
std::vector<Taps> compute_taps(uint32_t in_size, uint32_t out_size, const Filter& filter) {
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  // When enlarging, the kernel keeps its natural width; when shrinking, it is stretched by the
  // ratio so that source samples between output positions still contribute.
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = filter.support * sratio;
  std::vector<Taps> all(out_size);
  for (uint32_t out = 0; out < out_size; ++out) {
    // Centres are measured in source coordinates where sample i covers i to i + 1. Shrinking 4
    // samples to 2 with the triangle filter puts output 0 at centre 1.0 with support 2, so the
    // span -1..3 is clamped to samples 0, 1 and 2. Their raw weights are 0.75, 0.75 and 0.25,
    // which become about 0.43, 0.43 and 0.14.
    const float center = (static_cast<float>(out) + 0.5f) * ratio;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(center - support)),
                                             0, int64_t{in_size} - 1);
    // The lower bound of left + 1 guarantees one tap even when floor and ceil coincide, as with
    // nearest at centre 1.0.
    const int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(center + support)),
                                              left + 1, in_size);
    Taps& taps = all[out];
    taps.first = static_cast<uint32_t>(left);
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float w = filter.kernel((static_cast<float>(i) - (center - 0.5f)) / sratio);
      taps.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes up for taps cut off at the image edges, which would otherwise
    // darken the border.
    for (float& w : taps.weights) w /= sum;
  }
  return all;
}

// Rows of `in` (bytes) sampled to `out_height` rows of floats.
std::vector<float> vertical_pass(const Image& in, uint32_t out_height, const Filter& filter) {
  // A row is treated as a flat run of samples, so this pass needs no knowledge of channels.
  const size_t row = in.row_bytes();
  std::vector<float> out(row * out_height, 0.0f);
  const std::vector<Taps> taps = compute_taps(in.height(), out_height, filter);
  for (uint32_t y = 0; y < out_height; ++y) {
    float* dst = out.data() + y * row;
    for (size_t k = 0; k < taps[y].weights.size(); ++k) {
      const float w = taps[y].weights[k];
      const uint8_t* src = in.row(taps[y].first + static_cast<uint32_t>(k));
      // Whole source rows are added one tap at a time, which relies on `out` starting at zero.
      for (size_t i = 0; i < row; ++i) dst[i] += static_cast<float>(src[i]) * w;
    }
  }
  return out;
}

// Clamping comes before the cast because a float outside the byte range cannot be converted
// meaningfully. So -3 gives 0 and 127.5 gives 128.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

// Columns of the float rows sampled to `out.width()` and rounded into `out`.
void horizontal_pass(const std::vector<float>& in, uint32_t in_width, const Filter& filter,
                     Image& out) {
  const int channels = out.channels();
  const std::vector<Taps> taps = compute_taps(in_width, out.width(), filter);
  const size_t in_row = size_t{in_width} * channels;
  // Four slots cover the widest pixel format, RGBA.
  float acc[4];
  for (uint32_t y = 0; y < out.height(); ++y) {
    const float* src_row = in.data() + y * in_row;
    uint8_t* dst = out.mutable_row(y);
    for (uint32_t x = 0; x < out.width(); ++x) {
      std::fill(acc, acc + channels, 0.0f);
      const Taps& t = taps[x];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* src = src_row + (t.first + k) * channels;
        for (int c = 0; c < channels; ++c) acc[c] += src[c] * t.weights[k];
      }
      for (int c = 0; c < channels; ++c) dst[size_t{x} * channels + c] = to_byte(acc[c]);
    }
  }
}

}  // namespace

Result<Image> resize_exact(const Image& image, uint32_t width, uint32_t height,
                           FilterType filter_type) {
  // This test precedes the empty-source one, so an empty image can still be resized to an empty
  // target.
  if (width == 0 || height == 0) return Image(width, height, image.format());
  if (image.empty()) {
    return make_error("Cannot resize an empty image", ErrorKind::kInvalidInput);
  }
  // An unchanged size returns a plain copy, untouched by the filter.
  if (width == image.width() && height == image.height()) return image;
  const Filter filter = filter_for(filter_type);
  const std::vector<float> rows = vertical_pass(image, height, filter);
  Image out(width, height, image.format());
  horizontal_pass(rows, image.width(), filter, out);
  return out;
}

Size fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height) {
  if (width == 0 || height == 0) return {max_width, max_height};
  // The tighter side sets the ratio for both. Fitting 4000x3000 into 1024x1024 compares 0.256 with
  // about 0.341 and gives 1024x768.
  const double ratio = std::min(static_cast<double>(max_width) / width,
                                static_cast<double>(max_height) / height);
  const auto side = [ratio](uint32_t v) {
    const double scaled = std::round(v * ratio);
    // The lower clamp keeps thin images alive: 1000x1 in a 100x100 box scales its height to 0.1,
    // which rounds to 0 and is raised to 1.
    return static_cast<uint32_t>(std::clamp(scaled, 1.0, static_cast<double>(UINT32_MAX)));
  };
  return {side(width), side(height)};
}

Result<Image> resize_to_fit(const Image& image, uint32_t max_width, uint32_t max_height,
                            FilterType filter) {
  // For an empty image fit_within returns the box itself, so resize_exact then reports the error
  // unless the box has a zero side.
  const Size size = fit_within(image.width(), image.height(), max_width, max_height);
  return resize_exact(image, size.width, size.height, filter);
}

}  // namespace zarvo::image
