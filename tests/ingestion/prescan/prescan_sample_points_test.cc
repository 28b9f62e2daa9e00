// Sample points, the nearest cut, signature deltas and frame features.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/prescan/prescan_frame_features.h"
#include "ingestion/prescan/prescan_sample_points.h"
#include "prescan_test_support.h"

namespace zarvo::ingestion::prescan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a cut with only the fields these tests read; the index serves to tell cuts apart in the
// nearest-cut test.
CompressedDomainCut cut_at(double t, double window = 0.8, std::uint64_t index = 0) {
  CompressedDomainCut c;
  c.timestamp_seconds = t;
  c.window_seconds = window;
  c.packet_index = index;
  return c;
}

struct PointsCase {
  const char* name;
  std::vector<CompressedDomainCut> cuts;
  double duration;
  double interval;
  std::vector<double> points;
};

// Picture times against the stated duration: a copy cut short, a sound
// track longer than the pictures, a jump of hours.
TEST(PictureTimelineTest, TruncationAndGaps) {
  // Times from `from` up to but not including `to`. Repeated adding of 0.1 drifts, and the 1e-9
  // margin keeps a sum just under `to` from adding one more picture.
  auto every_tenth = [](double from, double to) {
    std::vector<double> times;
    for (double t = from; t < to - 1e-9; t += 0.1) times.push_back(t);
    return times;
  };
  struct Case {
    const char* name;
    std::vector<double> times;
    double stated;
    // Holds the whole expected message, or nullopt where the pictures count as complete.
    std::optional<std::string> truncation;
    std::size_t gaps;
  };
  std::vector<double> jump = every_tenth(0, 1.5);
  for (double t : every_tenth(3'600'001.5, 3'600'003)) jump.push_back(t);
  // A missing tail is tolerated up to a point: 20 s of 320 and 8 s of 30 pass, while 60 s of 120
  // is reported. An empty list gives neither a truncation nor a gap.
  const Case cases[] = {
      {"whole", every_tenth(0, 120), 120, std::nullopt, 0},
      {"cut short", every_tenth(0, 60), 120, "damaged or incomplete: pictures end at 60 s of 120 s", 0},
      {"sound 20 s longer than 5 min of pictures", every_tenth(0, 300), 320, std::nullopt, 0},
      {"8 s short of a 30 s clip", every_tenth(0, 22), 30, std::nullopt, 0},
      {"a jump of 1000 h", jump, 3'600'003, std::nullopt, 1},
      {"nothing listed", {}, 120, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureTimeline timeline = picture_timeline(c.times, c.stated);
    EXPECT_EQ(timeline.truncation, c.truncation);
    EXPECT_EQ(timeline.gaps.size(), c.gaps);
  }
  const PictureTimeline jumped = picture_timeline(jump, 3'600'003);
  // Pictures exist only in the first 1.5 s and from 3,600,001.5 s on. Even the last multiple of 12
  // s, 3,600,000, lies in the gap, so of the whole grid just the start and the end keep a picture.
  const std::vector<double> kept = points_with_pictures(
      build_moment_prescan_sample_points({}, 3'600'003, 12), jumped, 12);
  EXPECT_THAT(kept, ElementsAre(0, 3'600'003)) << "of " << kSampleCap;
}

TEST(SamplePointsTest, Table) {
  const double nan = std::nan("");
  // A cut adds its own time and one point a window away on either side: 4.3 with a window of 5
  // gives 4.3 and 9.3, the early side falling to 0. At a 4 s interval 4.3 is too near the grid's 4
  // and goes; at 2 s the smaller gap keeps it. Without a duration, 2.5, 3 and 3.5 survive thinning
  // first and only then become 0, which is why four zeros are expected and not one.
  const PointsCase cases[] = {
      {"10 s at 4 s", {}, 10, 4, {0, 4, 8, 10}},
      {"0.5 s is raised to 1.5 s", {}, 4.5, 0.5, {0, 1.5, 3, 4.5}},
      {"60 s is lowered to 12 s", {}, 30, 60, {0, 12, 24, 30}},
      {"a cut's window is at least 0.5 s", {cut_at(5.0, 0.2)}, 20, 12, {0, 4.5, 5, 5.5, 12, 20}},
      {"0.3 s apart with a 0.5 s gap", {cut_at(4.3, 5)}, 10, 4, {0, 4, 8, 9.3, 10}},
      {"0.3 s apart with a 0.25 s gap", {cut_at(4.3, 5)}, 10, 2, {0, 2, 4, 4.3, 6, 8, 9.3, 10}},
      {"no duration: thinned, then clamped to 0", {cut_at(3, 0.5)}, 0, 2, {0, 0, 0, 0}},
      {"duration not a number", {cut_at(3, 0.5)}, nan, 2, {0, 0, 0, 0}},
      {"negative duration, no cuts", {}, -5, 2, {0}},
      {"a cut beyond the end is clamped", {cut_at(9.8, 0.5)}, 10, 4, {0, 4, 8, 9.3, 9.8, 10}},
  };
  for (const auto& c : cases) {
    // Doubles are compared with == here, without tolerance, so a change in the order of the
    // arithmetic can fail a case.
    EXPECT_THAT(build_moment_prescan_sample_points(c.cuts, c.duration, c.interval),
                ElementsAreArray(c.points))
        << c.name;
  }
}

TEST(SamplePointsTest, Caps) {
  // One hour at 4 s: target 900, cap 2400, so every point stays.
  EXPECT_EQ(build_moment_prescan_sample_points({}, 3600, 4).size(), 901u);

  // 60 s at 4 s: target 15, cap 120; 121 points every half second.
  std::vector<CompressedDomainCut> cuts;
  // Cuts at 0.5 to 59.5 s with 0.5 s windows land on each other's times; with 0 and 60 that makes
  // 121 points, one over the cap. Taking every second one leaves 0, 1, ... 60, which is 61.
  for (int i = 1; i < 120; ++i) cuts.push_back(cut_at(i * 0.5, 0.5));
  const auto capped = build_moment_prescan_sample_points(cuts, 60, 4);
  EXPECT_EQ(capped.size(), 61u);
  EXPECT_EQ(capped.front(), 0);
  EXPECT_EQ(capped.back(), 60);
  EXPECT_EQ(capped[1], 1.0) << "every second position";

  // Ten hours at 1.5 s: 24,001 grid points cut to at most 2400.
  const auto long_video = build_moment_prescan_sample_points({}, 36000, 1.5);
  // A stride of 10 would leave 2401 of the 24,001 points, one too many; a stride of 11 leaves
  // about 2180. The lower bound catches thinning that drops far more than the cap requires.
  EXPECT_LE(long_video.size(), 2400u);
  EXPECT_GT(long_video.size(), 2000u);
  EXPECT_EQ(long_video.back(), 36000);

  // A broken duration does not make the grid unbounded.
  EXPECT_LE(build_moment_prescan_sample_points({}, 1e300, 2).size(), 2400u);
}

TEST(SamplePointsTest, NearestCut) {
  const std::vector<CompressedDomainCut> cuts = {cut_at(1, 0.8, 10), cut_at(3, 0.8, 30), cut_at(5, 0.8, 50)};
  // 2 is equally far from the cuts at 1 and 3, and the earlier one wins. 3.9 is 0.9 from 3 and 1.1
  // from 5, so it goes to 3, while 4.1 goes to 5. Times outside the cuts take the first or last.
  const std::pair<double, std::uint64_t> cases[] = {{2, 10}, {0, 10}, {9, 50}, {3.9, 30}, {4.1, 50}, {3, 30}};
  for (const auto& [t, index] : cases) {
    ASSERT_NE(nearest_cut_for_timestamp(cuts, t), nullptr);
    EXPECT_EQ(nearest_cut_for_timestamp(cuts, t)->packet_index, index) << t;
  }
  EXPECT_EQ(nearest_cut_for_timestamp({}, 1), nullptr);
}

TEST(SamplePointsTest, SignatureDeltasAndMeans) {
  const std::vector<std::uint8_t> black(432, 0), white(432, 255), grey(1, 51);
  EXPECT_EQ(signature_delta(black, white), 1.0f);
  EXPECT_EQ(signature_delta(black, black), 0.0f);
  // Only the first byte is compared, as grey has just one: 51 / 255 = 0.2.
  EXPECT_FLOAT_EQ(signature_delta(black, grey), 0.2f) << "compared over the shorter length";
  // With no bytes in common the delta is 0 and not a division by zero; the mean of an empty slice
  // follows the same rule.
  EXPECT_EQ(signature_delta({}, white), 0.0f);
  EXPECT_EQ(mean_slice({}), 0.0f);
  const std::vector<float> values = {0.25f, 0.75f, 0.5f};
  EXPECT_FLOAT_EQ(mean_slice(values), 0.5f);

  // A stand-alone type with nothing but a signature: the delta function is generic over the frame
  // type and needs no other member.
  struct Framed {
    std::vector<std::uint8_t> signature;
  };
  const std::vector<Framed> run = {{black}, {white}, {white}, {grey}};
  // Four frames give three deltas, one for each neighbouring pair; the last is (255 - 51) / 255 =
  // 0.8. A single frame has no pair and gives an empty result.
  EXPECT_THAT(consecutive_signature_deltas(std::span<const Framed>(run)), ElementsAre(1.0f, 0.0f, 0.8f));
  EXPECT_TRUE(consecutive_signature_deltas(std::span<const Framed>(run).first(1)).empty());
}

std::optional<PrescanFrameFeatures> features_of(const std::string& bytes) {
  return decode_moment_prescan_frame_features(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(FrameFeaturesTest, BlackGreyAndCorruptFrames) {
  const auto black = features_of(testing::uniform_jpeg(0, 0, 0));
  ASSERT_TRUE(black);
  EXPECT_EQ(black->rgb_pixels.size(), 64u * 36u * 3u);
  EXPECT_EQ(black->signature.size(), 432u);
  EXPECT_EQ(black->mean_luma, 0);
  EXPECT_EQ(black->edge_energy, 0);
  EXPECT_TRUE(black->is_dark);

  const auto grey = features_of(testing::uniform_jpeg(128, 128, 128));
  ASSERT_TRUE(grey);
  // JPEG is lossy, so the grey may come back one level off.
  EXPECT_NEAR(grey->mean_luma, 128.0 / 255.0, 1.0 / 255.0);
  EXPECT_NEAR(grey->luma_std_dev, 0, 1e-3);
  EXPECT_NEAR(grey->edge_energy, 0, 1e-3);
  EXPECT_FALSE(grey->is_dark);

  const auto near_black = features_of(testing::uniform_jpeg(6, 6, 6));
  ASSERT_TRUE(near_black);
  EXPECT_FALSE(near_black->is_dark) << "a luma of 6 is above black's 4.7";

  // A night view with one lamp: dark on average (a mean luma under 2), but
  // the cut judge sees a picture, not black, and so must the prescan.
  image::Image night(64, 36, image::PixelFormat::kRgb8);
  auto pixels = night.mutable_data();
  std::fill(pixels.begin(), pixels.end(), std::uint8_t{0});
  for (std::size_t y = 16; y < 20; ++y) {
    // Sixteen of 2304 pixels are white, so the mean luma is 16 x 255 / 2304, about 1.8. That is
    // below the uniform 6 tested above, so is_dark cannot be judged from the mean alone.
    for (std::size_t x = 28; x < 32; ++x) std::fill_n(pixels.begin() + (y * 64 + x) * 3, 3, std::uint8_t{255});
  }
  auto night_jpeg = image::encode_jpeg(night, 90);
  ASSERT_TRUE(night_jpeg);
  const auto lamp = decode_moment_prescan_frame_features(*night_jpeg);
  ASSERT_TRUE(lamp);
  EXPECT_LT(lamp->mean_luma, 2.0 / 255.0);
  EXPECT_FALSE(lamp->is_dark) << "a lamp in a night view is not black";

  std::string corrupt = testing::uniform_jpeg(128, 128, 128);
  // The first third still starts like a real JPEG, so this case gets further into the decoder than
  // the plain text and the empty string.
  corrupt.resize(corrupt.size() / 3);
  for (const std::string& bad : {std::string("not an image"), std::string(), corrupt}) {
    EXPECT_FALSE(features_of(bad)) << bad.size() << " bytes";
  }
}

TEST(FrameFeaturesTest, EdgesOfAHalfWhiteFrame) {
  image::Image picture(32, 18, image::PixelFormat::kRgb8);
  for (std::uint32_t y = 0; y < 18; ++y) {
    // Only the right half is written; the left half relies on a new image being black.
    for (std::uint32_t x = 16; x < 32; ++x) {
      std::uint8_t* p = picture.mutable_pixel(x, y);
      p[0] = p[1] = p[2] = 255;
    }
  }
  auto png = image::encode_jpeg(picture, 100);
  ASSERT_TRUE(png);
  const auto f = decode_moment_prescan_frame_features(*png);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->mean_luma, 0.5, 0.03);
  // Half the pixels are at 0 and half at 1, so both the mean and the deviation from it are 0.5.
  // The tolerances leave room for scaling and JPEG loss.
  EXPECT_NEAR(f->luma_std_dev, 0.5, 0.05);
  // One vertical edge crossed by each of 9 rows: 9 x 255 / 288 / 255.
  EXPECT_NEAR(f->edge_energy, 9.0 / 288.0, 0.015);
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
