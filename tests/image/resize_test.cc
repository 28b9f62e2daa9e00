#include "image/resize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace zarvo::image {
namespace {

using testing::fixture_dir;
using testing::read_ppm;

// The references are Pillow's resampler (see fixtures/make_resize_references.py):
// same kernels and support scaling, but horizontal-first with a byte-rounded
// intermediate and fixed-point weights, so single values may differ by one.
TEST(ResizeTest, MatchesReferenceResamplerWithinOne) {
  struct Case {
    const char* name;
    FilterType filter;
  };
  const Image input = read_ppm(fixture_dir() / "resize_input.ppm");
  ASSERT_EQ(input.width(), 13u);
  ASSERT_EQ(input.height(), 11u);
  const std::pair<uint32_t, uint32_t> sizes[] = {{5, 4}, {29, 23}, {7, 17}, {13, 6}};
  for (const Case& c : {Case{"triangle", FilterType::kTriangle},
                        Case{"catmullrom", FilterType::kCatmullRom},
                        Case{"lanczos3", FilterType::kLanczos3}}) {
    for (auto [w, h] : sizes) {
      const std::string file =
          std::string("resize_") + c.name + "_" + std::to_string(w) + "x" + std::to_string(h) +
          ".ppm";
      const Image expected = read_ppm(fixture_dir() / file);
      auto got = resize_exact(input, w, h, c.filter);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->width(), w);
      ASSERT_EQ(got->height(), h);
      int worst = 0;
      for (size_t i = 0; i < expected.data().size(); ++i) {
        worst = std::max(worst, std::abs(int{got->data()[i]} - int{expected.data()[i]}));
      }
      EXPECT_LE(worst, 1) << file;
    }
  }
}

TEST(ResizeTest, ConstantImagesStayConstant) {
  // Weights are normalised per output pixel, including at the borders.
  Image flat(9, 7, PixelFormat::kRgba8);
  for (size_t i = 0; i < flat.data().size(); ++i) flat.mutable_data()[i] = 10 + i % 4 * 70;
  for (FilterType f : {FilterType::kNearest, FilterType::kTriangle, FilterType::kCatmullRom,
                       FilterType::kLanczos3}) {
    for (auto [w, h] : {std::pair{3u, 2u}, std::pair{20u, 15u}, std::pair{1u, 1u}}) {
      auto out = resize_exact(flat, w, h, f);
      ASSERT_TRUE(out);
      for (size_t i = 0; i < out->data().size(); ++i) {
        ASSERT_EQ(out->data()[i], 10 + i % 4 * 70) << static_cast<int>(f) << " " << w;
      }
    }
  }
}

TEST(ResizeTest, NearestPicksFloorOfScaledCentre) {
  // 1 x 6 gray row 0..5 to 4 wide: centres (x + 0.5) * 1.5 = 0.75, 2.25, 3.75, 5.25.
  auto row = Image::from_bytes(6, 1, PixelFormat::kGray8, {0, 10, 20, 30, 40, 50});
  auto out = resize_exact(*row, 4, 1, FilterType::kNearest);
  EXPECT_EQ(std::vector<uint8_t>(out->data().begin(), out->data().end()),
            (std::vector<uint8_t>{0, 20, 30, 50}));
  // Upscaling 2 -> 4 repeats each pixel.
  auto two = Image::from_bytes(2, 1, PixelFormat::kGray8, {7, 9});
  out = resize_exact(*two, 4, 1, FilterType::kNearest);
  EXPECT_EQ(std::vector<uint8_t>(out->data().begin(), out->data().end()),
            (std::vector<uint8_t>{7, 7, 9, 9}));
}

TEST(ResizeTest, TriangleShrinkAveragesEveryPixel) {
  // Halving widens the support to 2 source pixels: an inner output is the
  // mean of four neighbours weighted 1/8, 3/8, 3/8, 1/8.
  auto row = Image::from_bytes(8, 1, PixelFormat::kGray8, {0, 0, 80, 80, 0, 0, 160, 160});
  auto out = resize_exact(*row, 4, 1, FilterType::kTriangle);
  // Border outputs renormalise over the three pixels in range (3/7, 3/7, 1/7).
  EXPECT_EQ(std::vector<uint8_t>(out->data().begin(), out->data().end()),
            (std::vector<uint8_t>{11, 60, 30, 137}));
}

TEST(ResizeTest, SizesAndEdgeCases) {
  const Image img(4, 3, PixelFormat::kRgb8);
  auto same = resize_exact(img, 4, 3, FilterType::kLanczos3);
  EXPECT_EQ(*same, img);
  auto zero = resize_exact(img, 0, 5, FilterType::kTriangle);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  EXPECT_FALSE(resize_exact(Image(0, 3, PixelFormat::kRgb8), 2, 2, FilterType::kTriangle));
}

TEST(ResizeTest, FitWithinKeepsAspectRatio) {
  struct Case {
    uint32_t w, h, max_w, max_h;
    Size expected;
  };
  const Case cases[] = {
      {640, 360, 384, 384, {384, 216}},
      {360, 640, 384, 384, {216, 384}},
      {300, 200, 384, 384, {384, 256}},  // grows to fit
      {1000, 1, 10, 10, {10, 1}},        // never below one pixel
      {3, 2, 100, 1, {2, 1}},            // 1.5 rounds to 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.max_w, c.max_h), c.expected) << c.w << "x" << c.h;
  }
  auto out = resize_to_fit(Image(64, 36, PixelFormat::kRgb8), 32, 32, FilterType::kTriangle);
  EXPECT_EQ(out->width(), 32u);
  EXPECT_EQ(out->height(), 18u);
}

}  // namespace
}  // namespace zarvo::image
