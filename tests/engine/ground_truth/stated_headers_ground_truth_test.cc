// What the whole pipeline does when a file's headers misstate its
// pictures. Lengths, both ways: a sound track that runs past the pictures (a
// whole file, indexed), and headers that state less than the pictures hold
// (a stream recorder's Matroska with no length, an MP4 whose header says
// 1 s, transport streams joined end to end), where every picture the file
// holds is sampled. Sizes: Motion JPEG pictures past the bound beside a
// container that states a small size are refused in one line, as every
// other codec's are. Each clip is generated with its truth: the shots and
// where its pictures end, or the size its pictures state.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "ingestion/visual/siglip_sampling.h"
#include "platform/process/command.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/grown_pictures.h"

namespace zarvo::engine::ground_truth {
namespace {

namespace fs = std::filesystem;

// The image-text sampler's spacing for a file this small: every stretch of
// pictures this long holds an image vector.
const double kSampleSpacing = ingestion::visual::sampling_interval_for_size(1);
// A sample lands on a decoded picture at or after its time.
constexpr double kPictureTolerance = 0.5;

const std::vector<Shot> kFirstShots = {{"testsrc2", 4}, {"smptebars", 4}, {"mandelbrot", 4}};
const std::vector<Shot> kSecondShots = {{"rgbtestsrc", 4}, {"color=c=navy", 4}, {"testsrc", 4}};

double total_seconds(const std::vector<Shot>& shots) {
  double total = 0;
  for (const Shot& s : shots) total += s.seconds;
  return total;
}

// The stored image vectors reach every stretch of the pictures, from 0 to
// where they end: no two consecutive sample times, and neither end, further
// apart than the sampler's spacing; and none lies past the pictures.
void expect_pictures_sampled_to(const StoredRun& run, double pictures_end, const std::string& name) {
  std::vector<double> times;
  for (const StoredVector& v : run.image_vectors) times.push_back(v.start);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::fprintf(stderr, "[durations] %s: duration %.3f s, image vectors at [%s]\n", name.c_str(), run.duration,
               fmt::format("{:.2f}", fmt::join(times, ", ")).c_str());
  ASSERT_FALSE(times.empty()) << name;
  EXPECT_LE(times.front(), kSampleSpacing) << name;
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_LE(times[i] - times[i - 1], kSampleSpacing + kPictureTolerance)
        << name << ": nothing sampled between " << times[i - 1] << " and " << times[i] << " s";
  }
  EXPECT_GE(times.back(), pictures_end - kSampleSpacing - kPictureTolerance)
      << name << ": the pictures from " << times.back() << " to " << pictures_end << " s are not sampled";
  EXPECT_LT(times.back(), pictures_end) << name;
}

class StatedHeadersGroundTruthTest : public ::testing::Test {
 protected:
  fs::path clip(const std::string& name) const { return harness_.clip_dir() / name; }

  // `source` copied into `container` by ffmpeg, written to a pipe: a muxer
  // that cannot seek back states no length (as a stream recorder's file).
  void copy_through_pipe(const fs::path& source, const fs::path& out, const std::string& container) {
    platform::process::Command command("/usr/bin/ffmpeg");
    command.args({"-v", "error", "-i", source.string(), "-c", "copy", "-f", container, "pipe:1"});
    auto done = command.run();
    ASSERT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().message());
    testing::write_file(out, done->stdout_data);
  }

  PipelineHarness harness_;
};

// 10 s of pictures and 40 s of sound (a narration over a finished screen
// recording): a whole file, indexed, its pictures sampled to their end and
// its length the sound's.
TEST_F(StatedHeadersGroundTruthTest, SoundRunningPastThePicturesIsAWholeFile) {
  const fs::path path = clip("narrated.mp4");
  fs::create_directories(path.parent_path());
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10", "-f", "lavfi", "-i",
                       "sine=frequency=300:duration=40", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", path.string()});
  auto run = harness_.run(path);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_NEAR(run->duration, 40, 0.5);
  expect_pictures_sampled_to(*run, 10, "narrated");
}

// Headers that state less than the pictures hold: every picture is sampled
// and the stored length is the pictures'.
TEST_F(StatedHeadersGroundTruthTest, AStatedLengthShorterThanThePicturesSamplesThemAll) {
  const fs::path whole = clip("whole.mp4");
  make_shots_clip(whole, kFirstShots);
  const double truth = total_seconds(kFirstShots);

  // A Matroska file with no length at all.
  const fs::path unstated = clip("recorder.mkv");
  ASSERT_NO_FATAL_FAILURE(copy_through_pipe(whole, unstated, "matroska"));

  // An MP4 whose movie, track and media headers say 1 s of the 12.
  const fs::path one_second = clip("one-second.mp4");
  testing::run_ffmpeg({"-i", whole.string(), "-c", "copy", "-use_editlist", "0", one_second.string()});
  {
    std::string bytes = testing::read_file(one_second);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    auto get32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    // Version-0 boxes: after the type, version and flags (4), creation and
    // modification times (8); mvhd and mdhd then hold their time scale and
    // duration, tkhd a track id, 4 reserved bytes and its duration in the
    // movie's scale.
    const std::size_t mvhd = bytes.find("mvhd");
    const std::size_t tkhd = bytes.find("tkhd");
    const std::size_t mdhd = bytes.find("mdhd");
    ASSERT_NE(mvhd, std::string::npos);
    ASSERT_NE(tkhd, std::string::npos);
    ASSERT_NE(mdhd, std::string::npos);
    for (std::size_t box : {mvhd, tkhd, mdhd}) ASSERT_EQ(bytes[box + 4], 0) << "a version-0 box";
    const std::uint32_t movie_scale = get32(mvhd + 16);
    put32(mvhd + 20, movie_scale);
    put32(tkhd + 24, movie_scale);
    put32(mdhd + 20, get32(mdhd + 16));
    testing::write_file(one_second, bytes);
  }

  // Two transport streams joined end to end: the second one's times start
  // again where the first one's did.
  const fs::path first_ts = clip("first.ts");
  const fs::path second_ts = clip("second.ts");
  make_shots_clip(first_ts, kFirstShots);
  make_shots_clip(second_ts, kSecondShots);
  const fs::path joined = clip("joined.ts");
  testing::write_file(joined, testing::read_file(first_ts) + testing::read_file(second_ts));
  const double joined_truth = truth + total_seconds(kSecondShots);

  struct Case {
    std::string name;
    fs::path path;
    double pictures_end;
  };
  for (const Case& c : std::vector<Case>{{"matroska without a length", unstated, truth},
                                         {"mp4 whose header says 1 s", one_second, truth},
                                         {"transport streams joined", joined, joined_truth}}) {
    SCOPED_TRACE(c.name);
    auto run = harness_.run(c.path);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_NEAR(run->duration, c.pictures_end, 1.0);
    expect_pictures_sampled_to(*run, c.pictures_end, c.name);
  }
}

// The run fails at once with the picture bound as its cause, before a
// proxy is encoded, and stores nothing for the video.
TEST_F(StatedHeadersGroundTruthTest, MotionJpegPicturesPastTheBoundAreRefusedInOneLine) {
  fs::create_directories(harness_.clip_dir());
  const fs::path mjpeg =
      zarvo::testing::mjpeg_stated_size_clip(harness_.clip_dir(), "/usr/bin/ffmpeg", "avi", 16000, 16000);
  auto run = harness_.run(mjpeg);
  ASSERT_FALSE(run) << "stored " << run->image_vectors.size() << " image vectors";
  const std::string& message = run.error().message();
  // The cause leads, before the tasks not run because of it.
  EXPECT_TRUE(message.starts_with("Benchmark ingestion failed: Proxy: The video is refused: pictures of 16000x16000 "
                                  "are larger than the 8192x8192 a video may have here (damaged or hostile "
                                  "parameter sets) | not run: "))
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(message.find("Picture size"), std::string::npos) << message;
}

}  // namespace
}  // namespace zarvo::engine::ground_truth
