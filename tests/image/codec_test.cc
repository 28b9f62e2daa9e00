/*
 * Tests JPEG encoding and decoding, PNG decoding and the format detection in decode_image. Lossy
 * results are judged by mean_abs_diff over pictures from gradient, while ffmpeg supplies files
 * that the project's own encoder did not write. Those files are created in a ScratchDir and handed
 * on as bytes. The last test damages valid files in several ways and expects an error for each.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/decode.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "test_support.h"

namespace zarvo::image {
namespace {

using testing::ffmpeg_picture;
using testing::ScratchDir;

// A smooth picture, so JPEG errors stay small but nonzero.
Image gradient(uint32_t w, uint32_t h, PixelFormat format) {
  // Channel c is offset by 20 * c, so swapped or merged channels would show up in a comparison.
  // With three channels the largest value is 149 + 59 + 40 = 248, so the cast to a byte does not
  // wrap and the picture has no sudden edges.
  Image img(w, h, format);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.mutable_pixel(x, y);
      for (int c = 0; c < img.channels(); ++c) {
        p[c] = static_cast<uint8_t>(x * 150 / w + y * 60 / h + c * 20);
      }
    }
  }
  return img;
}

// Returns the average difference per byte, not per pixel. A size mismatch is recorded as a
// failure, and the loop still stops at the shorter buffer. EXPECT is used since an ASSERT cannot
// return from a function that yields a value.
double mean_abs_diff(const Image& a, const Image& b) {
  EXPECT_EQ(a.data().size(), b.data().size());
  double sum = 0;
  for (size_t i = 0; i < a.data().size() && i < b.data().size(); ++i) {
    sum += std::abs(int{a.data()[i]} - int{b.data()[i]});
  }
  return a.data().empty() ? 0.0 : sum / static_cast<double>(a.data().size());
}

// JPEG loses detail, so the bounds are average errors in levels out of 255. Lower quality is
// allowed more error, and gray less than colour at the same quality.
TEST(JpegTest, RoundTripStaysClose) {
  struct Case {
    PixelFormat format;
    int quality;
    double max_mean_error;
  };
  for (const Case& c : {Case{PixelFormat::kRgb8, 90, 2.5}, Case{PixelFormat::kRgb8, 75, 3.5},
                        Case{PixelFormat::kGray8, 90, 1.5}}) {
    const Image img = gradient(40, 24, c.format);
    auto bytes = encode_jpeg(img, c.quality);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(guess_format(*bytes), ImageFormat::kJpeg);
    auto back = decode_jpeg(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    // A gray picture must come back as one channel, not widened to RGB.
    EXPECT_EQ(back->format(), c.format);
    EXPECT_EQ(back->width(), 40u);
    EXPECT_EQ(back->height(), 24u);
    EXPECT_LT(mean_abs_diff(img, *back), c.max_mean_error) << c.quality;
  }
}

TEST(JpegTest, HigherQualityGivesLargerFiles) {
  const Image img = gradient(64, 64, PixelFormat::kRgb8);
  EXPECT_LT(encode_jpeg(img, 30)->size(), encode_jpeg(img, 95)->size());
}

TEST(JpegTest, EncodesRgbaAsRgb) {
  // The alpha channel of this gradient starts at 60 and is never fully opaque here. An encoder
  // that blended with alpha would change the colours and miss the bound below; the expected result
  // simply drops alpha.
  Image rgba = gradient(16, 8, PixelFormat::kRgba8);
  auto back = decode_jpeg(*encode_jpeg(rgba, 95));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format(), PixelFormat::kRgb8);
  EXPECT_LT(mean_abs_diff(to_rgb8(rgba), *back), 3.0);
}

// Quality runs from 1 to 100, and the two values just outside are refused. An image with no pixels
// is refused even at a valid quality.
TEST(JpegTest, RejectsBadEncodeArguments) {
  const Image img = gradient(8, 8, PixelFormat::kRgb8);
  EXPECT_FALSE(encode_jpeg(img, 0));
  EXPECT_FALSE(encode_jpeg(img, 101));
  EXPECT_FALSE(encode_jpeg(Image(), 75));
}

TEST(JpegTest, DecodesFfmpegPictureLikeItsPng) {
  ScratchDir dir;
  const auto jpg = dir.path() / "x.jpg";
  const auto png = dir.path() / "x.png";
  const std::vector<uint8_t> jpeg_bytes = ffmpeg_picture(
      {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", jpg.string()}, jpg);
  const std::vector<uint8_t> png_bytes = ffmpeg_picture(
      {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-pix_fmt", "rgb24",
       png.string()},
      png);
  // Both files go through decode_image, which has to tell the formats apart from the bytes, as no
  // file name is passed.
  auto from_jpeg = decode_image(jpeg_bytes);
  auto from_png = decode_image(png_bytes);
  ASSERT_TRUE(from_jpeg) << from_jpeg.error().message();
  ASSERT_TRUE(from_png) << from_png.error().message();
  EXPECT_EQ(from_jpeg->width(), 64u);
  EXPECT_EQ(from_jpeg->height(), 48u);
  EXPECT_EQ(from_jpeg->format(), PixelFormat::kRgb8);
  EXPECT_EQ(from_png->format(), PixelFormat::kRgb8);
  // testsrc has hard edges and ffmpeg's JPEG is 4:2:0 at its default quality.
  EXPECT_LT(mean_abs_diff(*from_jpeg, *from_png), 12.0);
}

TEST(PngTest, DecodesEveryLayoutFfmpegWrites) {
  struct Case {
    const char* pix_fmt;
    PixelFormat format;
  };
  ScratchDir dir;
  // Later checks use positions in this list: 0 is rgb24, 1 is rgba and 3 is rgb48be. Reordering or
  // inserting cases above them changes what is compared.
  std::vector<Image> decoded;
  // 16-bit samples are reduced to 8 bits and palette entries are expanded to RGB. The gray and
  // palette pictures are checked for layout and size only, since their colours need not match the
  // rgb24 one.
  for (const Case& c : {Case{"rgb24", PixelFormat::kRgb8}, Case{"rgba", PixelFormat::kRgba8},
                        Case{"gray", PixelFormat::kGray8}, Case{"rgb48be", PixelFormat::kRgb8},
                        Case{"pal8", PixelFormat::kRgb8}}) {
    const auto out = dir.path() / (std::string(c.pix_fmt) + ".png");
    auto img = decode_png(ffmpeg_picture({"-f", "lavfi", "-i", "testsrc=size=32x16", "-frames:v",
                                          "1", "-pix_fmt", c.pix_fmt, out.string()},
                                         out));
    ASSERT_TRUE(img) << c.pix_fmt << ": " << img.error().message();
    EXPECT_EQ(img->format(), c.format) << c.pix_fmt;
    EXPECT_EQ(img->width(), 32u);
    EXPECT_EQ(img->height(), 16u);
    decoded.push_back(*img);
  }
  // RGB, RGBA (opaque) and 16-bit carry the same picture; ffmpeg's own
  // 8-to-16-bit conversion may be off by one level.
  EXPECT_EQ(to_rgb8(decoded[1]), decoded[0]);
  int worst = 0;
  // Entries 0 and 3 are both 32x16 RGB, 1536 bytes each, so one index serves both.
  for (size_t i = 0; i < decoded[0].data().size(); ++i) {
    worst = std::max(worst, std::abs(int{decoded[3].data()[i]} - int{decoded[0].data()[i]}));
  }
  EXPECT_LE(worst, 1);
  // Alpha is every fourth byte, beginning at byte 3.
  for (size_t i = 3; i < decoded[1].data().size(); i += 4) {
    ASSERT_EQ(decoded[1].data()[i], 255);
  }
}

// decode_image must report failure for damaged or partial files instead of returning a partly
// filled picture.
TEST(DecodeTest, CorruptAndTruncatedInputFails) {
  const Image img = gradient(32, 32, PixelFormat::kRgb8);
  const std::vector<uint8_t> jpeg = *encode_jpeg(img, 85);
  ScratchDir dir;
  const auto png_path = dir.path() / "p.png";
  const std::vector<uint8_t> png = ffmpeg_picture(
      {"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", png_path.string()}, png_path);
  ASSERT_FALSE(png.empty());

  std::vector<uint8_t> corrupt_jpeg = jpeg;
  // The first two bytes, the JPEG start marker, are kept so that the damage falls on the headers
  // behind it.
  for (size_t i = 2; i < 200 && i < corrupt_jpeg.size(); ++i) corrupt_jpeg[i] = 0x5A;
  std::vector<uint8_t> corrupt_png = png;
  // The signature and the IHDR chunk take up the first 33 bytes and stay intact, so the size and
  // layout are still readable. Flipping every seventh byte after that damages the chunks that
  // follow.
  for (size_t i = 40; i < corrupt_png.size(); i += 7) corrupt_png[i] ^= 0xFF;

  // The list covers empty input, bare signatures, files cut in half, damaged contents and GIF,
  // which is not a supported format.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0xFF, 0xD8, 0xFF},
      std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
      corrupt_jpeg,
      std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2),
      std::vector<uint8_t>(png.begin(), png.begin() + 8),
      corrupt_png,
      {'G', 'I', 'F', '8', '9', 'a', 0, 0},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(decode_image(bad[i])) << "case " << i;
  }
  // The single-format decoders do not fall back to the other format, even when the file itself is
  // valid.
  EXPECT_FALSE(decode_jpeg(png));
  EXPECT_FALSE(decode_png(jpeg));
  // The untouched files still decode, so the failures above come from the damage and not from a
  // bad starting file.
  EXPECT_TRUE(decode_image(jpeg));
  EXPECT_TRUE(decode_image(png));
}

}  // namespace
}  // namespace zarvo::image
