/*
 * Tests the Image buffer, the conversions between pixel layouts and the float tensors built from
 * an image. Images of one or two pixels are made from literal bytes, so each expected value can be
 * worked out by hand. Tensor values are computed as (v * scale - mean) / std for each channel,
 * then placed either plane by plane or pixel by pixel. Results that are exact in single precision
 * are compared exactly, the rest with a tolerance.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include "image/tensor.h"

namespace zarvo::image {
namespace {

// Unwraps the result without a check, so bytes must hold exactly w * h * channels values.
Image make(uint32_t w, uint32_t h, PixelFormat f, std::vector<uint8_t> bytes) {
  return *Image::from_bytes(w, h, f, std::move(bytes));
}

// The buffer must match exactly: 2 * 3 pixels need 18 bytes as RGB and 24 as RGBA, and 17 is an
// invalid input error. Releasing the bytes hands the buffer to the caller and leaves the image
// empty.
TEST(ImageTest, FromBytesChecksBufferLength) {
  EXPECT_TRUE(Image::from_bytes(2, 3, PixelFormat::kRgb8, std::vector<uint8_t>(18)));
  EXPECT_TRUE(Image::from_bytes(2, 3, PixelFormat::kRgba8, std::vector<uint8_t>(24)));
  auto bad = Image::from_bytes(2, 3, PixelFormat::kRgb8, std::vector<uint8_t>(17));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::kInvalidInput));
  Image img = make(1, 1, PixelFormat::kGray8, {9});
  EXPECT_EQ(img.release_bytes(), std::vector<uint8_t>{9});
  EXPECT_TRUE(img.empty());
}

// Gray is copied into all three colours, and added alpha is 255. Removing alpha leaves the colours
// as they are, even at alpha 0. Gray from pure blue is 255 * 0.0722 = 18.4, cut to 18.
TEST(ImageTest, ConvertBetweenLayouts) {
  struct Case {
    PixelFormat from;
    std::vector<uint8_t> in;
    PixelFormat to;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {PixelFormat::kGray8, {7, 200}, PixelFormat::kRgb8, {7, 7, 7, 200, 200, 200}},
      {PixelFormat::kGray8, {7, 200}, PixelFormat::kRgba8, {7, 7, 7, 255, 200, 200, 200, 255}},
      {PixelFormat::kRgba8, {1, 2, 3, 0, 4, 5, 6, 9}, PixelFormat::kRgb8, {1, 2, 3, 4, 5, 6}},
      {PixelFormat::kRgb8, {1, 2, 3, 4, 5, 6}, PixelFormat::kRgba8, {1, 2, 3, 255, 4, 5, 6, 255}},
      // Rec. 709 weights, truncated: 255 red -> 54, 255 green -> 182, white stays white.
      {PixelFormat::kRgb8, {255, 0, 0, 0, 255, 0}, PixelFormat::kGray8, {54, 182}},
      {PixelFormat::kRgba8, {255, 255, 255, 0, 0, 0, 255, 255}, PixelFormat::kGray8, {255, 18}},
      {PixelFormat::kRgb8, {1, 2, 3, 4, 5, 6}, PixelFormat::kRgb8, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    // Each input row holds two pixels, so a mistake in the step from one pixel to the next shows
    // up.
    const Image out = convert(make(2, 1, c.from, c.in), c.to);
    EXPECT_EQ(out.format(), c.to);
    EXPECT_EQ(std::vector<uint8_t>(out.data().begin(), out.data().end()), c.out);
  }
}

TEST(TensorTest, PlanarAndInterleavedLayouts) {
  // Two pixels: (1, 2, 3) and (4, 5, 6).
  const Image img = make(2, 1, PixelFormat::kRgb8, {1, 2, 3, 4, 5, 6});
  // Planar output holds all the reds, then the greens, then the blues. The default normalization
  // leaves the values unchanged.
  EXPECT_EQ(to_float_tensor(img, TensorLayout::kPlanar),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(to_float_tensor(img, TensorLayout::kInterleaved),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  TensorNormalization bgr;
  // Only the channel order changes: the blue plane (3, 6) now comes first and the red plane (1, 4)
  // last.
  bgr.bgr = true;
  EXPECT_EQ(to_float_tensor(img, TensorLayout::kPlanar, bgr),
            (std::vector<float>{3, 6, 2, 5, 1, 4}));
  // RGBA is taken as its RGB part.
  const Image rgba = make(1, 1, PixelFormat::kRgba8, {10, 20, 30, 40});
  EXPECT_EQ(to_float_tensor(rgba, TensorLayout::kPlanar), (std::vector<float>{10, 20, 30}));
}

TEST(TensorTest, NormalisationsUsedByModels) {
  // The pixels are (0, 255, 128) and (127, 1, 254), so both ends of the byte range and the values
  // next to the middle are covered.
  const Image img = make(2, 1, PixelFormat::kRgb8, {0, 255, 128, 127, 1, 254});
  // Symmetric [-1, 1] scaling with 2/255 in single precision.
  TensorNormalization symmetric{.scale = 0.007843138f, .mean = {1, 1, 1}, .std = {1, 1, 1}};
  std::vector<float> out = to_float_tensor(img, TensorLayout::kInterleaved, symmetric);
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  // Scaling comes before the mean is subtracted. In the other order this would be (128 - 1) *
  // 0.0078, about 0.996 instead of 0.004.
  EXPECT_EQ(out[2], 128.0f * 0.007843138f - 1.0f);
  // (v - 127.5) / 128 is exact.
  TensorNormalization centred{.scale = 1.0f, .mean = {127.5f, 127.5f, 127.5f},
                              .std = {128, 128, 128}};
  out = to_float_tensor(img, TensorLayout::kInterleaved, centred);
  // 0.0078125 is 1/128, a power of two, so multiplying by it gives the same bits as dividing by
  // 128. Index 3 is the red of the second pixel: 127 - 127.5 = -0.5.
  EXPECT_EQ(out[0], -127.5f * 0.0078125f);
  EXPECT_EQ(out[3], -0.5f * 0.0078125f);
  // Per-channel mean and std, planar.
  TensorNormalization imagenet{.scale = 1.0f / 255.0f, .mean = {0.485f, 0.456f, 0.406f},
                               .std = {0.229f, 0.224f, 0.225f}};
  out = to_float_tensor(img, TensorLayout::kPlanar, imagenet);
  // With two pixels per plane, index 0 is the first red (0), index 3 the second green (1) and
  // index 5 the second blue (254). Each expected value uses its own channel's mean and std, so a
  // mix-up between channels fails.
  EXPECT_NEAR(out[0], (0.0f - 0.485f) / 0.229f, 1e-6);
  EXPECT_NEAR(out[3], (1.0f / 255.0f - 0.456f) / 0.224f, 1e-6);
  EXPECT_NEAR(out[5], (254.0f / 255.0f - 0.406f) / 0.225f, 1e-6);
}

TEST(TensorTest, WriteChecksDestinationSize) {
  const Image img(2, 2, PixelFormat::kRgb8);
  // A 2x2 RGB image needs 2 * 2 * 3 = 12 floats, so 11 is one short.
  std::vector<float> small(11);
  EXPECT_FALSE(write_float_tensor(img, TensorLayout::kPlanar, {}, small));
  // Filling with -1 first proves that all 12 values are written, since the new image is all zeros
  // and must produce zeros.
  std::vector<float> exact(12, -1.0f);
  EXPECT_TRUE(write_float_tensor(img, TensorLayout::kPlanar, {}, exact));
  EXPECT_EQ(exact, std::vector<float>(12, 0.0f));
}

}  // namespace
}  // namespace zarvo::image
