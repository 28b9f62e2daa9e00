// The one-pass frame source of the prescan against the one-point extraction
// it stands in for, with the bundle's ffmpeg on generated clips: the same
// JPEG bytes for every point, on the proxy step's own encode and on clips of
// other rates, time bases and containers; the most points a prescan asks for
// in one expression; cancellation; and the JPEG stream cutter.
#include "ingestion/prescan/prescan_frame_pass.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingestion/prescan/prescan_sample_points.h"
#include "ingestion/steps/proxy_task.h"
#include "media/frame_extract.h"
#include "media/media_test_support.h"
#include "prescan_test_support.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace fs = std::filesystem;

// Collects the pass's output under the exact double each frame was asked for, so callers can look
// a point up by the same value. A point the pass leaves out is simply missing from the map and is
// no failure here.
std::map<double, std::string> pass_frames(const fs::path& clip, const std::vector<double>& points) {
  std::map<double, std::string> served;
  concurrency::CancelToken cancel;
  Status done = run_prescan_frame_pass(
      clip.string(), points,
      [&](double t, std::string bytes) {
        // emplace keeps the first entry and returns false for a key already there, so a repeated
        // point fails the test instead of vanishing into the map.
        EXPECT_TRUE(served.emplace(t, std::move(bytes)).second) << "served twice: " << t;
      },
      cancel);
  EXPECT_TRUE(done) << done.error().message();
  return served;
}

class PrescanFramePassTest : public ::testing::Test {
 protected:
  // Clips made once for the whole program, removed at exit.
  static const fs::path& clip(const std::string& name) {
    static zarvo::testing::TempDir dir("zarvo-prescan-pass");
    // Map nodes do not move when others are added, so a returned reference stays valid after later
    // clips are made.
    static std::map<std::string, fs::path> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    const fs::path out = dir.path() / name;
    // The name picks the recipe and is also the file name, whose extension tells ffmpeg which
    // container to write. A new clip needs its own branch.
    if (name == "proxy.mp4") {
      // The proxy step's own encode (24 fps, B-frames, AAC) of a 25 fps source.
      const fs::path source = dir.path() / "source.mp4";
      testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=9", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=9", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                           "yuv420p", "-c:a", "aac", "-shortest", source.string()});
      // 180 is the height of the 320x180 source above; the two have to change together.
      const auto settings = steps::cap_proxy_height_to_source(steps::proxy_encode_settings(std::nullopt), 180);
      auto args = steps::proxy_first_attempt_args(steps::proxy_base_args(source.string(), settings), "0:a:0",
                                                  out.string());
      testing::run_ffmpeg(args);
    } else if (name == "ntsc.mkv") {
      // 29.97 fps in a millisecond time base: frame times fall between ticks.
      testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=6", "-c:v", "libx264",
                           "-preset", "veryfast", "-bf", "2", "-g", "40", "-pix_fmt", "yuv420p", out.string()});
    } else if (name == "long.mp4") {
      // The clip must outlast kSampleCap points set 0.08 s apart: 200 s has room for 2500 of them,
      // so a higher cap needs a longer clip.
      testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=200", "-c:v", "libx264",
                           "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
    }
    return made.emplace(name, out).first->second;
  }

  // Built before each test body and destroyed after it, so the media code finds the bundle's tools
  // during the test and its settings are reset afterwards.
  testing::BundleTools tools_;
};

// Times on and between frames, at the one-second turn of the two-stage seek,
// a microsecond either side of a frame, at and past the end.
std::vector<double> probing_points(double duration, double fps) {
  std::vector<double> points;
  for (double t = 0; t <= duration; t += 0.75) points.push_back(t);
  // At 24 fps, k = 12 is the frame at 0.5 s, probed at 0.499999, 0.4999996, 0.5, 0.5000004,
  // 0.500001 and halfway to the next frame.
  for (int k : {1, 12, 24, 25, 26, 47}) {
    const double frame = k / fps;
    for (double d : {0.0, -1e-6, 1e-6, -4e-7, 4e-7, 0.5 / fps}) points.push_back(frame + d);
  }
  for (double t : {0.999999, 1.0, 1.0000004, duration - 1.0, duration - 0.6, duration - 1 / fps, duration - 0.01,
                   duration, duration + 0.2, duration + 3}) {
    points.push_back(t);
  }
  std::sort(points.begin(), points.end());
  // The lists overlap: at 24 fps, frame 24 and the literal 1.0 are the same time. pass_frames
  // fails on a time served twice, so duplicates must go, and unique only drops neighbours, hence
  // the sort before it.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

TEST_F(PrescanFramePassTest, EveryPointGetsTheBytesOfItsOnePointExtraction) {
  struct Case {
    std::string clip;
    double duration;
    double fps;
  };
  for (const Case& c : {Case{"proxy.mp4", 9, 24}, Case{"ntsc.mkv", 6, 30000.0 / 1001}}) {
    SCOPED_TRACE(c.clip);
    const std::vector<double> points = probing_points(c.duration, c.fps);
    const auto served = pass_frames(clip(c.clip), points);
    // Results are matched to points by position, so both vectors must keep the same order.
    const auto singles = media::testing::frames_at_once(clip(c.clip).string(), points);
    std::size_t extracted = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double t = points[i];
      const auto& single = singles[i];
      const auto it = served.find(t);
      // Where the one-point extraction has no frame, the pass must leave the point out as well;
      // serving something there is a mismatch too.
      if (!single) {
        EXPECT_EQ(it, served.end()) << fmt::format("{:.7f}: served, but the one-point extraction failed: {}", t,
                                                   single.error().message());
        continue;
      }
      ++extracted;
      ASSERT_NE(it, served.end()) << fmt::format("{:.7f} was left out", t);
      // Comparing inside EXPECT_TRUE makes a failure print the two sizes and not the raw JPEG
      // bytes.
      EXPECT_TRUE(it->second == *single) << fmt::format("{:.7f}: {} bytes against {}", t, it->second.size(),
                                                        single->size());
    }
    // Without this the test could pass having compared nothing, since a failing extraction and a
    // missing frame count as agreement above.
    EXPECT_GT(extracted, points.size() / 2);
  }
}

TEST_F(PrescanFramePassTest, TheLargestPrescanFitsOnePass) {
  std::vector<double> points;
  for (std::size_t k = 0; k < kSampleCap; ++k) points.push_back(static_cast<double>(k) * 0.08);  // every 2nd frame
  const auto served = pass_frames(clip("long.mp4"), points);
  EXPECT_EQ(served.size(), points.size());
  // The lookup is by exact double, so a time used here must be one the loop produces: 98.72 is
  // 1234 x 0.08. The size check above covers the points not compared byte for byte.
  for (double t : {0.0, 98.72, points.back()}) {
    auto single = media::extract_frame_bytes(clip("long.mp4").string(), t);
    ASSERT_TRUE(single) << single.error().message();
    ASSERT_TRUE(served.contains(t)) << t;
    EXPECT_TRUE(served.at(t) == *single) << t;
  }
}

TEST_F(PrescanFramePassTest, CancelStopsThePass) {
  std::vector<double> points;
  for (std::size_t k = 0; k < kSampleCap; ++k) points.push_back(static_cast<double>(k) * 0.08);
  concurrency::CancelToken cancel;
  std::size_t served = 0;
  Status done = run_prescan_frame_pass(
      clip("long.mp4").string(), points,
      [&](double, std::string) {
        // The token is cancelled from inside the pass, at the first frame. Frames already on their
        // way may still arrive, so the test asks for fewer than half of the points and not for
        // exactly one.
        ++served;
        cancel.cancel();
      },
      cancel);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_LT(served, points.size() / 2);

  // The count restarts while the token stays cancelled, so the zero below belongs to the second
  // call alone.
  served = 0;
  done = run_prescan_frame_pass(clip("long.mp4").string(), points, [&](double, std::string) { ++served; }, cancel);
  ASSERT_FALSE(done) << "a cancelled job starts no pass";
  EXPECT_EQ(served, 0u);
}

TEST(JpegStreamSplitterTest, CutsImagesFedByteByByte) {
  const std::string a = testing::uniform_jpeg(10, 200, 30);
  const std::string b = testing::uniform_jpeg(250, 250, 250, 33, 17);
  JpegStreamSplitter splitter;
  std::vector<std::string> images;
  for (char c : a + b) {
    splitter.append(std::string_view(&c, 1));
    // There are three outcomes: an error, an empty optional while the image is still incomplete,
    // and a finished image. Fed one byte at a time, nearly every call gives the second.
    auto image = splitter.next();
    ASSERT_TRUE(image) << image.error().message();
    if (*image) images.push_back(std::move(**image));
  }
  EXPECT_EQ(images, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(splitter.empty());

  JpegStreamSplitter garbled;
  // Bytes that do not begin a JPEG are an error at once, not a wait for more input.
  garbled.append("not a jpeg");
  EXPECT_FALSE(garbled.next());
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
