/*
 * Checks rotation, cropping and affine warping on images so small that each expected byte can be
 * worked out by hand. The expected values also pin down the conventions: turns are clockwise,
 * matrices map source to output, and samples beyond an edge repeat it.
 */
#include "image/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zarvo::image {
namespace {

// 3 x 2 gray image:  1 2 3
//                    4 5 6
Image small() { return *Image::from_bytes(3, 2, PixelFormat::kGray8, {1, 2, 3, 4, 5, 6}); }

std::vector<uint8_t> bytes(const Image& img) { return {img.data().begin(), img.data().end()}; }

TEST(RotateTest, QuarterTurnsClockwise) {
  struct Case {
    QuarterTurn turn;
    uint32_t w, h;
    std::vector<uint8_t> out;
  };
  // For k90, output (x, y) reads source (y, 1 - x) here: output (0, 0) takes source (0, 1), which
  // is 4, and output (1, 0) takes source (0, 0), which is 1.
  const Case cases[] = {
      {QuarterTurn::k0, 3, 2, {1, 2, 3, 4, 5, 6}},
      {QuarterTurn::k90, 2, 3, {4, 1, 5, 2, 6, 3}},
      {QuarterTurn::k180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {QuarterTurn::k270, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    const Image out = rotate_clockwise(small(), c.turn);
    EXPECT_EQ(out.width(), c.w);
    EXPECT_EQ(out.height(), c.h);
    EXPECT_EQ(bytes(out), c.out) << static_cast<int>(c.turn);
  }
}

TEST(RotateTest, KeepsPixelsWhole) {
  auto rgb = Image::from_bytes(2, 1, PixelFormat::kRgb8, {1, 2, 3, 4, 5, 6});
  const Image out = rotate_clockwise(*rgb, QuarterTurn::k90);
  EXPECT_EQ(out.width(), 1u);
  EXPECT_EQ(out.height(), 2u);
  // The left pixel ends on top, so the byte order is unchanged. Turning single bytes instead of
  // three-byte pixels would mix the channels.
  EXPECT_EQ(bytes(out), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rotate_clockwise(rotate_clockwise(*rgb, QuarterTurn::k270), QuarterTurn::k90), *rgb);
}

TEST(CropTest, RegionsAndBounds) {
  struct Case {
    uint32_t x, y, w, h;
    bool ok;
    std::vector<uint8_t> out;
  };
  // An empty region may start exactly on the far corner (3, 2) but not beyond it (4, 0). In the
  // last case 1 + UINT32_MAX wraps to 0 in 32 bits, so a plain sum compared with the width would
  // accept it.
  const Case cases[] = {
      {0, 0, 3, 2, true, {1, 2, 3, 4, 5, 6}},
      {1, 0, 2, 2, true, {2, 3, 5, 6}},
      {2, 1, 1, 1, true, {6}},
      {3, 2, 0, 0, true, {}},
      {2, 0, 2, 1, false, {}},
      {0, 1, 1, 2, false, {}},
      {4, 0, 0, 1, false, {}},
      {1, 0, UINT32_MAX, 1, false, {}},
  };
  for (const Case& c : cases) {
    auto out = crop(small(), c.x, c.y, c.w, c.h);
    ASSERT_EQ(out.has_value(), c.ok) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    if (c.ok) {
      EXPECT_EQ(bytes(*out), c.out);
    }
  }
}

TEST(WarpTest, IdentityAndTranslation) {
  Image img(4, 3, PixelFormat::kRgba8);
  for (size_t i = 0; i < img.data().size(); ++i) img.mutable_data()[i] = static_cast<uint8_t>(i);
  auto same = warp_affine(img, {1, 0, 0, 0, 1, 0}, 4, 3);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, img);

  // Moving the picture one pixel right and down: output (x, y) reads source
  // (x - 1, y - 1), edges repeat.
  auto g = warp_affine(small(), {1, 0, 1, 0, 1, 1}, 3, 2);
  ASSERT_TRUE(g);
  EXPECT_EQ(bytes(*g), (std::vector<uint8_t>{1, 1, 2, 1, 1, 2}));

  // Half a pixel to the left: each output blends neighbours, truncated.
  auto half = warp_affine(small(), {1, 0, -0.5f, 0, 1, 0}, 3, 2);
  EXPECT_EQ(bytes(*half), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  auto row = Image::from_bytes(3, 1, PixelFormat::kGray8, {0, 101, 200});
  // Output x reads source x + 0.5: (0 + 101) / 2 = 50.5 becomes 50, (101 + 200) / 2 = 150.5
  // becomes 150, and the last one repeats the edge, 200.
  half = warp_affine(*row, {1, 0, -0.5f, 0, 1, 0}, 3, 1);
  EXPECT_EQ(bytes(*half), (std::vector<uint8_t>{50, 150, 200}));
}

TEST(WarpTest, ScaleAndQuarterTurn) {
  // Scale 2 about the origin: output (x, y) reads source (x / 2, y / 2).
  auto row = Image::from_bytes(2, 1, PixelFormat::kGray8, {0, 100});
  // The outputs read source x = 0, 0.5, 1 and 1.5. The last lies past the final pixel and repeats
  // 100.
  auto big = warp_affine(*row, {2, 0, 0, 0, 2, 0}, 4, 1);
  EXPECT_EQ(bytes(*big), (std::vector<uint8_t>{0, 50, 100, 100}));
  // A clockwise quarter turn of the 3 x 2 image into a 2 x 3 one:
  // (x, y) -> (1 - y, x).
  auto turned = warp_affine(small(), {0, -1, 1, 1, 0, 0}, 2, 3);
  EXPECT_EQ(*turned, rotate_clockwise(small(), QuarterTurn::k90));
}

TEST(WarpTest, SingularAndDegenerateMatrices) {
  // The determinant is 1 * 4 - 2 * 2 = 0, so no inverse exists to map outputs back to the source.
  auto singular = warp_affine(small(), {1, 2, 0, 2, 4, 0}, 2, 2);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "Singular transform matrix");
  auto empty = warp_affine(small(), {1, 0, 0, 0, 1, 0}, 0, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Non-finite entries still give an image of the requested size.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only success and size are pinned; the pixel values are left open. The third matrix has a
  // determinant of 1e60, which fits a double but not a float.
  for (const Affine2x3& m : {Affine2x3{inf, 0, 0, 0, inf, 0}, Affine2x3{1, 0, nan, 0, 1, 0},
                             Affine2x3{1e30f, 0, -1e30f, 0, 1e30f, 1e30f}}) {
    auto out = warp_affine(small(), m, 5, 4);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 5u);
    EXPECT_EQ(out->height(), 4u);
  }
}

}  // namespace
}  // namespace zarvo::image
