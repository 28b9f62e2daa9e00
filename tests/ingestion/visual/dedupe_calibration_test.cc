// The duplicate threshold of the default prefilter profile, measured on
// frames made with ffmpeg as the pipeline makes them (sampled pictures scaled
// to 384 pixels wide and JPEG-encoded): two pictures of one shot, with
// motion and noise, are duplicates; pictures of different shots are not.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image/image.h"
#include "image/jpeg.h"
#include "ingestion/visual/optimized_pipeline.h"
#include "ingestion/visual/visual_prefilter.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

// The frame is counted from 0, so at 25 frames per second frame 25 lies 1 s into the graph and
// frame 8 lies 0.32 s in.
struct Picture {
  std::string source;  // a lavfi graph, 640x360 at 25 frames per second
  int frame = 0;       // which frame of it
};

// Picture a is fed to the prefilter first and becomes the reference that b is judged against;
// same_shot is the verdict expected for b.
struct Pair {
  const char* name;
  Picture a;
  Picture b;
  bool same_shot;
};

// The noise filter comes after the loop, so the looped picture stays the same while the noise
// changes from frame to frame. With the noise before the loop, both pictures of the pair would be
// identical and the case would test nothing.
constexpr const char* kStillNoisy =
    "testsrc2=s=640x360:r=25,trim=end_frame=1,loop=loop=100:size=1,noise=alls=25:allf=t";

// The box moves 120 pixels a second: between frames 0 and 8 it shifts 0.32 * 120 = 38.4 pixels,
// less than its own width of 60, so the two positions overlap.
constexpr const char* kMovingBox =
    "smptebars=s=640x360:r=25[bg];color=c=white:s=60x60:r=25[box];"
    "[bg][box]overlay=x='t*120':y=100,noise=alls=20:allf=t[out0]";

// The index only names the output file, so it must differ between calls that share a directory.
std::vector<std::uint8_t> grab(const fs::path& dir, const Picture& picture, int index) {
  const fs::path out = dir / fmt::format("frame-{}.jpg", index);
  // The comma inside eq() is escaped because a bare one would end the select filter. A height of
  // -2 keeps the aspect ratio and an even number of lines: 640x360 becomes 384x216.
  testing::run_ffmpeg({"-f", "lavfi", "-i", picture.source, "-vf",
                       fmt::format("select=eq(n\\,{}),scale=384:-2", picture.frame), "-frames:v", "1", "-q:v", "3",
                       out.string()});
  const std::string bytes = testing::read_file(out);
  return {bytes.begin(), bytes.end()};
}

// The prefilter's measure: 1 - mean(((a - b) / 255)^2) over the RGB bytes.
double similarity(const std::vector<std::uint8_t>& a_jpeg, const std::vector<std::uint8_t>& b_jpeg) {
  auto a = image::decode_jpeg(a_jpeg);
  auto b = image::decode_jpeg(b_jpeg);
  // NaN marks a pair that could not be measured. The value is only printed, so it cannot change
  // the outcome of the test.
  if (!a || !b) return std::numeric_limits<double>::quiet_NaN();
  const image::Image rgb_a = image::to_rgb8(*a);
  const image::Image rgb_b = image::to_rgb8(*b);
  const auto pa = rgb_a.data();
  const auto pb = rgb_b.data();
  if (pa.size() != pb.size() || pa.empty()) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    // Dividing by 255 keeps d between -1 and 1 and the result between 0 and 1. If every byte
    // differs by 51, d is 0.2, its square 0.04 and the similarity 0.96.
    const double d = (static_cast<double>(pa[i]) - static_cast<double>(pb[i])) / 255.0;
    sum += d * d;
  }
  return 1.0 - sum / static_cast<double>(pa.size());
}

TEST(DedupeCalibration, SameShotIsDuplicateAndDifferentShotsAreNot) {
  const std::vector<Pair> pairs = {
      {"still camera, heavy sensor noise, 1 s apart", {kStillNoisy, 0}, {kStillNoisy, 25}, true},
      {"slowly changing counter, 1/3 s apart", {"testsrc=s=640x360:r=25", 0}, {"testsrc=s=640x360:r=25", 8}, true},
      {"noisy colour bars, a small box moving, 1/3 s apart", {kMovingBox, 0}, {kMovingBox, 8}, true},
      {"test card vs colour bars", {"testsrc2=s=640x360:r=25", 0}, {"smptebars=s=640x360:r=25", 0}, false},
      {"test card vs test pattern", {"testsrc=s=640x360:r=25", 0}, {"testsrc2=s=640x360:r=25", 0}, false},
      {"sparse cells on dark vs dark fractal",
       {"life=s=640x360:r=25:mold=10:ratio=0.5:seed=3:death_color=#203040:life_color=#a0c0e0", 12},
       {"mandelbrot=s=640x360:r=25,eq=brightness=-0.3", 0},
       false},
      {"grey wall with a panel vs sparse cells on dark",
       {"color=c=0x606868:s=640x360:r=25,drawbox=x=100:y=80:w=200:h=150:color=0x808080:t=fill", 0},
       {"life=s=640x360:r=25:mold=10:ratio=0.5:seed=3:death_color=#203040:life_color=#a0c0e0", 12},
       false},
      {"colour stripes vs sparse cells on dark",
       {"rgbtestsrc=s=640x360:r=25", 0},
       {"life=s=640x360:r=25:mold=10:ratio=0.5:seed=3:death_color=#203040:life_color=#a0c0e0", 12},
       false},
      {"test card vs noisy grey",
       {"testsrc2=s=640x360:r=25", 0},
       {"color=c=0x707070:s=640x360:r=25,noise=alls=20:allf=t", 0},
       false},
  };
  // The threshold is read from the resolver without overrides, so a change of the default profile
  // is measured here without editing the test.
  const double threshold = resolve_visual_prefilter_profile_for_bench(0, std::nullopt).similarity_threshold;
  testing::TempDir dir("dedupe-calibration");
  // The counter runs on across pairs, giving files 0 and 1 to the first pair, 2 and 3 to the
  // second, so no picture overwrites another.
  int index = 0;
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const auto a = grab(dir.path(), pair.a, index++);
    const auto b = grab(dir.path(), pair.b, index++);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Each pair gets a new runtime. A shared one would compare the first picture with one left
    // from the previous pair instead of reporting kFirstFrame.
    VisualPrefilterRuntime runtime(std::numeric_limits<double>::infinity(), threshold, false);
    ASSERT_EQ(runtime.evaluate_encoded_frame(a, 0.0).reason, PrefilterReason::kFirstFrame);
    const PrefilterDecision second = runtime.evaluate_encoded_frame(b, 1.0);
    // The printed number comes from the test's own formula and the verdict from the runtime, so
    // the log shows how far each pair lies from the threshold.
    std::fprintf(stderr, "[dedupe] %-48s similarity %.4f -> %s\n", pair.name, similarity(a, b),
                 second.keep ? "kept" : "duplicate");
    if (pair.same_shot) {
      EXPECT_EQ(second.reason, PrefilterReason::kDedupe);
    } else {
      EXPECT_EQ(second.reason, PrefilterReason::kSelected);
    }
  }
}

}  // namespace
}  // namespace zarvo::ingestion::visual
