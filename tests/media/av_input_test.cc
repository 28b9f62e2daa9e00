// The in-process open of local media: only regular files, a bounded open,
// and pictures no larger than the bound, for every reader that uses it.
#include "media/av_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/stream_signals.h"
#include "media_test_support.h"

namespace zarvo::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A y4m header is the picture size as the file states it; the bytes after
// it are far short of one such picture.
fs::path stated_size_clip(const fs::path& dir, int width, int height) {
  const fs::path path = dir / fmt::format("stated_{}x{}.y4m", width, height);
  testing::write_file(path, fmt::format("YUV4MPEG2 W{} H{} F25:1 Ip A1:1 C420jpeg\nFRAME\n", width, height) +
                                std::string(4096, '\x10'));
  return path;
}

// Neither a FIFO nobody writes nor a device that never ends holds the open.
TEST(LocalMediaOpen, OnlyRegularFilesAreOpened) {
  testing::TempDir dir("av-input-special");
  const fs::path fifo = dir.path() / "source.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    auto opening = std::async(std::launch::async, [&] { return open_local_media(path.string(), "probe"); });
    if (opening.wait_for(120s) != std::future_status::ready) {
      // Let the blocked open go before failing.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      FAIL() << path << " held the open";
    }
    auto opened = opening.get();
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().message(), "probe: not a regular file") << path;
    EXPECT_TRUE(opened.error().is(ErrorKind::kInvalidInput));
  }
}

// The open ends at its limit (here one already past) and says so.
TEST(LocalMediaOpen, TheOpenEndsAtItsLimit) {
  const auto& media = testing::media_fixtures();
  ASSERT_TRUE(open_local_media(media.clip.string(), "probe"));
  auto late = open_local_media(media.clip.string(), "probe", 0ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "probe: gave up after 0 s opening the file");
  EXPECT_TRUE(late.error().is(ErrorKind::kTimeout));
}

// Pictures stated past the bound are refused at the header by every
// in-process reader; 8K passes.
TEST(LocalMediaOpen, PicturesPastTheBoundAreRefusedAtTheHeader) {
  testing::TempDir dir("av-input-sizes");
  auto huge = open_local_media(stated_size_clip(dir.path(), 16000, 16000).string(), "probe");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "probe: pictures of 16000x16000 are larger than the 8192x8192 a video may have here (damaged or "
            "hostile parameter sets)");
  EXPECT_TRUE(huge.error().is(ErrorKind::kInvalidInput));
  auto listed = probe_compressed_stream_signals(stated_size_clip(dir.path(), 16000, 16000).string());
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), ::testing::HasSubstr("pictures of 16000x16000 are larger"));
  EXPECT_TRUE(open_local_media(stated_size_clip(dir.path(), 7680, 4320).string(), "probe"))
      << "8K is a picture size cameras record";
  EXPECT_TRUE(check_picture_size(8192, 8192, "x"));
  EXPECT_FALSE(check_picture_size(8193, 8192, "x"));
}

// Frame threads stay within what their pictures may hold, also when the
// stream grows its pictures after the header the threads were chosen from:
// whatever the header says, the pictures in flight of the largest picture a
// stream may reach (one per thread, 0 being FFmpeg's thread per core) fit
// in 1 GiB. Small pictures decode on one thread.
TEST(LocalMediaOpen, DecoderThreadsFitTheLargestPictureAStreamMayReach) {
  const long long cores = std::max(1u, std::thread::hardware_concurrency());
  const long long largest_picture_bytes = 8192LL * 8192LL * 3 / 2;
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{
           {962, 540}, {1280, 720}, {1920, 1080}, {3840, 2160}, {7680, 4320}, {8192, 8192}, {0, 0}, {-1, 5}}) {
    const int threads = decoder_threads_for(width, height);
    const long long in_flight = threads == 0 ? cores : threads;
    EXPECT_GE(threads, 1) << width << "x" << height;
    EXPECT_LE(in_flight * largest_picture_bytes, 1LL << 30) << width << "x" << height;
    EXPECT_LE(in_flight, cores) << width << "x" << height;
  }
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{640, 360}, {960, 540}, {540, 960}}) {
    EXPECT_EQ(decoder_threads_for(width, height), 1) << width << "x" << height;
  }
  if (cores > 10) {
    EXPECT_EQ(decoder_threads_for(1920, 1080), 10) << "1 GiB holds ten 8192x8192 pictures";
  }
  AVCodecContext* decoder = avcodec_alloc_context3(nullptr);
  ASSERT_NE(decoder, nullptr);
  bound_decoder_memory(*decoder);
  EXPECT_EQ(decoder->max_pixels, kMaxPicturePixels);
  avcodec_free_context(&decoder);
}

}  // namespace
}  // namespace zarvo::media
