// The dense detector: its ffmpeg arguments and stream (fake tools for short
// output, failures, stalls and cancellation), frame metrics, candidates and
// refinement.
#include "ingestion/prescan/rare_event_detection.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/prescan/rare_event_test_support.h"

namespace zarvo::ingestion::prescan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Sensitivity = records::RareEventSensitivity;

// A frame has one byte per pixel, 96 x 54 = 5184 bytes, all set to the same grey.
GrayFrame flat(std::uint8_t value) { return GrayFrame(kDenseFrameBytes, value); }

// A frame of `base` with a square of `value` at the top-left of tile 0.
GrayFrame with_patch(std::uint8_t base, std::uint8_t value) {
  // The patch is 16 wide and 13 high, 208 pixels, which fills tile 0 completely and touches no
  // other tile.
  GrayFrame f = flat(base);
  for (std::size_t y = 0; y < 13; ++y) {
    for (std::size_t x = 0; x < 16; ++x) f[y * kDenseFrameWidth + x] = value;
  }
  return f;
}

// A metric good enough to start a candidate at balanced sensitivity. Tests spoil or raise single
// fields of it, so lowering these scores would change what they prove.
DenseFrameMetric qualifying(double t) {
  DenseFrameMetric m;
  m.time_sec = t;
  m.event_score = 0.5;
  m.motion_score = 0.4;
  m.novelty_score = 0.1;
  m.stability_penalty = 0.1;
  return m;
}

TEST(RareEventDenseArgs, StartAndLengthArgumentsOnlyWhenAboveZero) {
  const auto args = dense_gray_ffmpeg_args("/v.mp4", true, 2.0, 0.0, 0.0);
  EXPECT_THAT(args, ElementsAre("-i", "/v.mp4", "-vf",
                                "fps=2.000,scale=96:54:force_original_aspect_ratio=decrease,pad=96:54:"
                                "(ow-iw)/2:(oh-ih)/2:black,format=gray",
                                "-f", "rawvideo", "-pix_fmt", "gray", "-vsync", "vfr", "-"));
  // Times are written with three decimals, and each option needs a value above zero: the zeros in
  // the first call leave out both.
  EXPECT_THAT(dense_gray_ffmpeg_args("/v.mp4", true, 6.0, 1.5, 0.25),
              ::testing::IsSupersetOf({"-ss", "1.500", "-t", "0.250"}));
  // The length is 3.0 here, yet there is no -t: the false flag suppresses it whatever the length.
  // The start still comes first, ahead of -i, which makes ffmpeg seek in the input.
  const auto no_length = dense_gray_ffmpeg_args("/v.mp4", false, 6.0, 1.5, 3.0);
  EXPECT_EQ(std::count(no_length.begin(), no_length.end(), "-t"), 0);
  EXPECT_EQ(no_length.front(), "-ss");
}

class DenseStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.use_fakes(); }

  // The scan is fixed at start 0 and length 1, so the arguments checked below hold "-t 1.000" and
  // no -ss.
  Result<std::vector<GrayFrame>> extract(const DenseScanControl& control = {}) {
    return extract_dense_gray_frames("/v.mp4", true, 2.0, 0.0, 1.0, control);
  }

  media::testing::ToolBundle tools_;
};

TEST_F(DenseStreamTest, OnlyWholeFramesCount) {
  struct Case {
    std::size_t bytes;
    std::size_t frames;
  };
  // A frame is 5184 bytes. 5183 falls one short and gives none; 10400 is two frames and 32 bytes
  // over, and the tail is dropped. Empty output is a success with no frames, not an error.
  for (const Case c : {Case{5183, 0}, Case{10400, 2}, Case{0, 0}}) {
    tools_.ffmpeg().answer(0, std::string(c.bytes, '\x7f'));
    auto frames = extract();
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(frames->size(), c.frames) << c.bytes;
  }
  EXPECT_THAT(tools_.ffmpeg().args(1), ElementsAre("-i", "/v.mp4", "-t", "1.000", "-vf", ::testing::_, "-f",
                                                   "rawvideo", "-pix_fmt", "gray", "-vsync", "vfr", "-"));
}

TEST_F(DenseStreamTest, AFailingFfmpegReportsItsStandardError) {
  // Standard output holds one complete frame, but the exit code of 1 still fails the scan. The
  // byte 0xFF is not valid UTF-8 and comes out as the replacement character, EF BF BD.
  tools_.ffmpeg().answer(0, std::string(5184, '\0'), "bad \xff input\n", 1);
  auto frames = extract();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "rare-event ffmpeg scan failed: bad \xEF\xBF\xBD input\n");

  media::testing::ToolBundle unrunnable;
  unrunnable.use_fakes();
  ::chmod(unrunnable.ffmpeg().path().c_str(), 0644);
  // Mode 0644 takes away the execute bit, so the child never starts. That has a message of its
  // own, distinct from a child that ran and failed.
  frames = extract();
  ASSERT_FALSE(frames);
  EXPECT_THAT(frames.error().message(), StartsWith("rare-event ffmpeg scan failed to start: "));
  EXPECT_THAT(frames.error().message(), HasSubstr("os error"));
}

TEST_F(DenseStreamTest, AStalledFfmpegIsKilledAtTheStallLimit) {
  tools_.ffmpeg().hang_on(0);
  DenseScanControl control;
  control.stall_limit = std::chrono::milliseconds(300);
  auto frames = extract(control);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "rare-event ffmpeg scan stalled: no output for 0.3 s");
  // The error alone would not show that the child is gone; a scan that returned and left ffmpeg
  // running would fail here.
  EXPECT_TRUE(testing::decoder_children_after_settling().empty());
  // The test runs with a limit of 300 ms, so the default is pinned separately.
  EXPECT_EQ(kDenseStallLimit, std::chrono::seconds(120));
}

// Without the cancel only the stall limit would end the hung child: an end
// well before it is the cancel's, however busy the machine is.
TEST_F(DenseStreamTest, CancellationKillsTheChildLongBeforeTheStallLimit) {
  tools_.ffmpeg().hang_on(0);
  DenseScanControl control;
  // The thread waits for the child to exist before cancelling, so the cancel meets a running scan
  // and not one that has yet to start. It cancels even if the wait gives up, so the scan does not
  // sit out the full limit.
  std::thread canceller([&] {
    (void)zarvo::testing::eventually([] { return !testing::decoder_children().empty(); });
    control.cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto frames = extract(control);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program. The thread also uses `control` by
  // reference.
  canceller.join();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "Canceled by user");
  EXPECT_EQ(frames.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(control.stall_limit, kDenseStallLimit);
  // Half of the 120 s default is 60 s, far more than a cancel needs even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, control.stall_limit / 2);
  EXPECT_TRUE(testing::decoder_children_after_settling().empty());
}

TEST(RareEventMetrics, FewerThanTwoFramesGiveNoMetrics) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  EXPECT_TRUE(dense_metric_frames({}, t, 2.0, 0.0).empty());
  EXPECT_TRUE(dense_metric_frames({flat(10)}, t, 2.0, 0.0).empty());
}

TEST(RareEventMetrics, AnUnchangedFrameScoresZero) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  const auto m = dense_metric_frames({flat(90), flat(90)}, t, 2.0, 5.0);
  ASSERT_EQ(m.size(), 1u);
  // A metric carries the time of the later frame of its pair: start 5.0 plus one frame at 2 fps is
  // 5.5.
  EXPECT_EQ(m[0].time_sec, 5.5);
  EXPECT_EQ(m[0].novelty_score, 0.0);
  EXPECT_EQ(m[0].stability_penalty, 0.0);
  EXPECT_EQ(m[0].event_score, 0.0);
  EXPECT_FALSE(m[0].global_change);
}

TEST(RareEventMetrics, AWholeFrameShiftIsAGlobalChangeAndAdaptsSlowly) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  DenseMetricAccumulator acc(t, 2.0, 0.0);
  // The first frame only sets the background and the previous frame, so there is no metric yet. n
  // frames give n - 1 metrics.
  ASSERT_FALSE(acc.push(flat(100)));
  auto m = acc.push(flat(120));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->global_change);
  EXPECT_EQ(m->event_score, 0.0);
  // Motion is 20 / 255, about 0.078, and the global change adds 0.75, so the penalty is about 0.77
  // and the clamp does not bite.
  EXPECT_DOUBLE_EQ(m->stability_penalty, std::clamp(0.25 * (20.0 / 255) + 0.75, 0.0, 1.0));
  // The background moved by 20 x 0.35 x 0.03: a frame back at 100 now
  // differs from it by exactly that.
  m = acc.push(flat(100));
  ASSERT_TRUE(m);
  // The rate is 0.35 x 0.03 = 0.0105, which puts the background at about 100.21. The casts repeat
  // the arithmetic in float; done in double, the result could miss the 1e-9 tolerance.
  const float bg = 100.0f * (1.0f - static_cast<float>(0.35 * 0.03)) + 120.0f * static_cast<float>(0.35 * 0.03);
  EXPECT_NEAR(m->novelty_score, (bg - 100.0f) / 255.0, 1e-9);
}

TEST(RareEventMetrics, TileScoresCoverTheTilesOnly) {
  std::vector<float> reference(kDenseFrameBytes, 0.0f);
  GrayFrame frame = with_patch(0, 208);
  // Rows 52 and 53 belong to no tile.
  for (std::size_t x = 0; x < kDenseFrameWidth; ++x) frame[52 * kDenseFrameWidth + x] = 255;
  const TileScores s = tile_scores(frame, reference);
  EXPECT_EQ(s.tiles[0], 208.0);
  EXPECT_EQ(s.tiles[1], 0.0);
  // The patch's 208 pixels of value 208 are averaged over the 96 x 52 = 4992 tiled pixels.
  // Counting row 52 would raise the sum by 96 x 255.
  EXPECT_EQ(s.global, 208.0 * 208.0 / 4992.0);
}

TEST(RareEventMetrics, ALocalChangeScoresAsARareEvent) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  const auto m = dense_metric_frames({flat(100), with_patch(100, 250)}, t, 2.0, 0.0);
  ASSERT_EQ(m.size(), 1u);
  // Only one tile of 24 changes, by 150 levels, so the change counts as local and keeps its score,
  // unlike the whole-frame shift above.
  EXPECT_FALSE(m[0].global_change);
  EXPECT_GE(m[0].event_score, t.candidate_min_score);
  EXPECT_EQ(score_reason(m[0].motion_score, m[0].novelty_score, m[0].stability_penalty),
            "rare localized motion");
}

TEST(RareEventCandidates, NearbyPeaksMergeAndStayWhole) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  DenseFrameMetric weaker = qualifying(12.6);
  weaker.event_score = 0.3;
  weaker.motion_score = 0.9;
  const auto c = build_candidates("v", {qualifying(10.0), weaker}, t, 60.0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].id, "v:rare:10000:0");
  // Each peak reaches 3.35 s to both sides: 6.65 to 13.35 and 9.25 to 15.95 overlap and become one
  // window. At 9.3 s it stays under the ten-second split. Id, peak time and event score come from
  // the stronger frame at 10 s, 10000 ms.
  EXPECT_NEAR(c[0].start_time, 6.65, 1e-9);
  EXPECT_NEAR(c[0].end_time, 15.95, 1e-9);
  EXPECT_EQ(c[0].peak_time, 10.0);
  EXPECT_EQ(c[0].event_score, 0.5);
  EXPECT_EQ(c[0].motion_score, 0.9);  // the larger of the two
  EXPECT_EQ(c[0].event_kind, "high_novelty_motion");
}

TEST(RareEventCandidates, ALongRunSplitsIntoTenSecondPieces) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  std::vector<DenseFrameMetric> metrics;
  for (int i = 0; i <= 60; ++i) metrics.push_back(qualifying(100.0 + 0.5 * i));
  metrics[20].event_score = 0.9;  // the peak, at 110 s
  const auto c = build_candidates("v", metrics, t, 600.0);
  ASSERT_EQ(c.size(), 4u);
  // The run from 100 to 130 s, padded by 3.35 s, spans 96.65 to 133.35: three pieces of 10 s and a
  // rest of 6.7 s. Each piece starts where the one before ends, and all carry the score of the
  // whole run's peak.
  const std::vector<double> ends{106.65, 116.65, 126.65, 133.35};
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].id, fmt::format("v:rare:100000:0:split:{}", i));
    EXPECT_NEAR(c[i].end_time, ends[i], 1e-9);
    EXPECT_NEAR(c[i].start_time, i == 0 ? 96.65 : ends[i - 1], 1e-9);
    EXPECT_EQ(c[i].event_score, 0.9);
  }
  // The peak at 110 s lies in the second piece alone. The others take their nearest edge to it, so
  // a peak time stays within its own window.
  EXPECT_NEAR(c[0].peak_time, 106.65, 1e-9);
  EXPECT_EQ(c[1].peak_time, 110.0);
  EXPECT_NEAR(c[2].peak_time, 116.65, 1e-9);
}

TEST(RareEventCandidates, WindowsClampToTheVideoAndGlobalChangesNeverStartOne) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  DenseFrameMetric global = qualifying(5.0);
  global.global_change = true;
  DenseFrameMetric weak = qualifying(6.0);
  weak.event_score = 0.10;
  // Around 0.2 s the window would run from -3.15 to 3.55 and is cut to the video's 0 to 1. The
  // global frame is refused despite its score of 0.5, the weak one for its 0.10.
  const auto c = build_candidates("v", {qualifying(0.2), global, weak}, t, 1.0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].start_time, 0.0);
  EXPECT_EQ(c[0].end_time, 1.0);
  EXPECT_EQ(c[0].id, "v:rare:200:0");
}

TEST(RareEventRefinement, TightensTheWindowOrKeepsTheCandidate) {
  const auto t = dense_thresholds_for(Sensitivity::kBalanced);
  RareEventCandidate c;
  c.id = "v:rare:1:0";
  c.start_time = 5;
  c.end_time = 15;
  c.peak_time = 9;
  c.event_score = 0.2;
  c.motion_score = 0.95;
  std::vector<DenseFrameMetric> none{qualifying(8.0)};
  // Refinement accepts frames from 0.85 of the candidate minimum. This one sits just below that,
  // so no frame is left and the candidate must come back unchanged in every field.
  none[0].event_score = 0.85 * t.candidate_min_score - 1e-6;
  EXPECT_EQ(refine_from_metrics(c, none, 20.0, t), c);

  std::vector<DenseFrameMetric> kept{qualifying(8.0), qualifying(9.0), qualifying(10.0)};
  kept[2].novelty_score = 0.6;  // ties go to the later frame
  const RareEventCandidate r = refine_from_metrics(c, kept, 20.0, t);
  EXPECT_EQ(r.id, c.id);
  EXPECT_EQ(r.start_time, 8.0);
  // The end goes one frame past the last kept one, 1/6 s at 6 fps, so that frame's own duration is
  // inside the window.
  EXPECT_DOUBLE_EQ(r.end_time, 10.0 + 1.0 / 6.0);
  EXPECT_EQ(r.peak_time, 10.0);
  // That is 0.41 + 0.04 + 0.048 - 0.008 = 0.49, from the peak frame's scores alone.
  EXPECT_DOUBLE_EQ(r.event_score, 0.82 * 0.5 + 0.1 * 0.4 + 0.08 * 0.6 - 0.08 * 0.1);
  // The candidate's own motion score is above the 0.4 of the dense frames and is kept, so
  // refinement does not lower it.
  EXPECT_EQ(r.motion_score, 0.95);
  EXPECT_EQ(r.novelty_score, 0.6);
  EXPECT_EQ(r.event_kind, "high_novelty");
  EXPECT_EQ(r.reason, "new foreground object or shape change");
}

TEST(RareEventSorting, TotalOrderPlacesNaNAtTheEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sorting needs a consistent order, and plain < gives none once a NaN is present. Here the sign
  // of the NaN decides which end it goes to, and -0.0 comes before 0.0 although the two compare
  // equal.
  EXPECT_TRUE(total_order_less(-1.0, 1.0));
  EXPECT_TRUE(total_order_less(-0.0, 0.0));
  EXPECT_TRUE(total_order_less(1e300, nan));
  EXPECT_TRUE(total_order_less(-nan, -1e300));
  EXPECT_FALSE(total_order_less(nan, 1.0));
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
