// The reading of a source before a tool child decodes it: a Motion JPEG
// file states its picture size only in each picture, beside a container
// that may state another, and is refused as every other codec is when its
// pictures pass the bound.
#include "media/source_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/av_input.h"
#include "media_test_support.h"
#include "support/grown_pictures.h"

namespace zarvo::media {
namespace {

namespace fs = std::filesystem;

TEST(SourceAdmission, MotionJpegPicturesPastTheBoundAreRefusedWhateverTheContainerStates) {
  testing::TempDir dir("source-bounds-mjpeg");
  const std::string ffmpeg = testing::system_tool("ffmpeg");
  for (const std::string extension : {"avi", "mov", "mjpeg"}) {
    SCOPED_TRACE(extension);
    const fs::path folder = dir.path() / extension;
    fs::create_directories(folder);
    const fs::path large = zarvo::testing::mjpeg_stated_size_clip(folder, ffmpeg, extension, 16000, 16000);
    Result<int> refused = admit_source(large.string(), "Proxy source refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Proxy source refused: pictures of 16000x16000 are larger than the 8192x8192 a video may have here "
              "(damaged or hostile parameter sets)");
    EXPECT_TRUE(refused.error().is(ErrorKind::kInvalidInput));
    // 8K pictures are what cameras record: admitted.
    const fs::path eight_k = zarvo::testing::mjpeg_stated_size_clip(folder, ffmpeg, extension, 7680, 4320);
    EXPECT_TRUE(admit_source(eight_k.string(), "Proxy source refused"));
  }
}

}  // namespace
}  // namespace zarvo::media
