/*
 * Checks the image helpers that turn encoded pictures into JPEG bytes or data URLs of a given
 * width, and the parser that reads such URLs back. Inputs are built in memory or made with ffmpeg,
 * and results are decoded again so that size and pixel format are judged on real output. The last
 * test pins down the fixed answers of the native thumbnail and metadata calls.
 */
#include "media/image_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/decode.h"
#include "image/jpeg.h"
#include "media/native_services.h"
#include "media_test_support.h"

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A plain grey picture, as the callers look at its dimensions and not its content.
std::vector<uint8_t> jpeg_of(uint32_t w, uint32_t h) {
  image::Image img(w, h, image::PixelFormat::kRgb8);
  for (auto& b : img.mutable_data()) b = 128;
  return *image::encode_jpeg(img, 90);
}

TEST(DataUrl, DecodesOnlyBase64DataUrls) {
  // Blanks around the URL and extra parameters before ";base64" are accepted; "aGk=" decodes to
  // "hi".
  auto ok = decode_data_url("  data:text/plain;charset=utf-8;base64,aGk=  \n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(*ok, ElementsAre('h', 'i'));
  struct Case {
    std::string url, message;
  };
  // One case per check: the scheme must be lower case, a comma must separate header and data, and
  // the header must carry ";base64".
  for (const Case& c : std::vector<Case>{{"DATA:image/png;base64,aGk=", "Not a data URL"},
                                         {"data:image/png;base64", "Malformed data URL"},
                                         {"data:text/plain,hi", "Data URL is not base64 encoded"}}) {
    auto r = decode_data_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The payload is read strictly: missing padding and a line break inside it are both refused.
  EXPECT_FALSE(decode_data_url("data:;base64,aGk"));
  EXPECT_FALSE(decode_data_url("data:;base64,aG\nk="));
}

TEST(ResizeAndEncode, WidthDecidesAndAspectIsKept) {
  struct Case {
    uint32_t w, h, out_w, out_h;
  };
  // The width becomes 420 even when that enlarges the picture. Heights follow the ratio: 1080 *
  // 420 / 1920 = 236.25 gives 236, while 1 * 420 / 1000 = 0.42 is raised to 1 so the image keeps a
  // row.
  for (const Case& c : std::vector<Case>{{1920, 1080, 420, 236}, {200, 100, 420, 210}, {1000, 1, 420, 1}}) {
    auto bytes = resize_and_get_bytes(jpeg_of(c.w, c.h), 420);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto decoded = image::decode_jpeg(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(decoded->height(), c.out_h) << c.w << "x" << c.h;
  }
  EXPECT_FALSE(resize_and_get_bytes(std::vector<uint8_t>{'G', 'I', 'F', '8'}, 420));
}

TEST(ResizeAndEncode, TransparentPngBecomesRgbJpegAndDataUrlRoundTrips) {
  testing::TempDir dir;
  std::filesystem::path png = dir.path() / "a.png";
  testing::make_fixture({"-f", "lavfi", "-i", "color=c=red@0.5:s=40x20,format=rgba", "-frames:v", "1",
                         png.string()});
  std::string data = testing::read_file(png);
  std::vector<uint8_t> bytes(data.begin(), data.end());
  // Makes sure the fixture really has an alpha channel; without one, the RGB result below would
  // prove nothing.
  ASSERT_EQ(image::decode_image(bytes)->format(), image::PixelFormat::kRgba8);
  auto url = resize_and_convert_to_data_url(bytes, 420);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_THAT(*url, StartsWith("data:image/jpeg;base64,"));
  auto jpeg = decode_data_url(*url);
  ASSERT_TRUE(jpeg);
  auto decoded = image::decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->format(), image::PixelFormat::kRgb8);
  EXPECT_EQ(decoded->width(), 420u);
  EXPECT_EQ(decoded->height(), 210u);
}

// The extension decides, in either letter case: mkv and webm are refused, while mov and a name
// without extension get the null-image failure. Metadata is absent even for a valid clip.
TEST(NativeServices, StandInsAnswerWithTheirFailureResults) {
  EXPECT_EQ(generate_thumbnail_bytes("/v/a.MKV").error().message(), "Unsupported container for native generation");
  EXPECT_EQ(generate_thumbnail_bytes("/v/a.webm").error().message(), "Unsupported container for native generation");
  EXPECT_EQ(generate_thumbnail_bytes("/v/a.mov").error().message(), "QLThumbnailImageCreate returned null");
  EXPECT_EQ(generate_thumbnail_bytes("/v/noext").error().message(), "QLThumbnailImageCreate returned null");
  EXPECT_EQ(get_video_metadata_native(testing::media_fixtures().clip.string()), std::nullopt);
}

}  // namespace
}  // namespace zarvo::media
