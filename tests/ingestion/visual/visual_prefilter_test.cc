/*
 * Checks which frames the visual prefilter keeps or drops, and the reason it gives for each. A
 * runtime holds state between frames, so the tests feed it sequences and compare decisions one by
 * one. One test passes raw RGB bytes through a table of cases, another passes JPEGs and then reads
 * the closing summary. The last one covers the shared wrapper, which stays unusable once a
 * callback has thrown.
 */
#include "ingestion/visual/visual_prefilter.h"

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "image/image.h"
#include "image/jpeg.h"

namespace zarvo::ingestion::visual {
namespace {

// Builds a flat RGB buffer of three bytes per pixel, so `pixels(4, ...)` gives 12 bytes.
std::vector<std::uint8_t> pixels(std::size_t count, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {r, g, b});
  return out;
}

// Alternates 20 and 230, so the mean of 125 is close to the grey frame's 128 while the variance is
// high. That separates the variance test from a brightness test.
std::vector<std::uint8_t> stripes(std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t v = i % 2 == 0 ? 20 : 230;
    out.insert(out.end(), {v, v, v});
  }
  return out;
}

using R = PrefilterReason;

TEST(VisualPrefilter, Decisions) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Step {
    std::vector<std::uint8_t> rgb;
    bool black;
    double t;
    PrefilterDecision expected;
  };
  struct Case {
    const char* name;
    // Infinity means the gap is never reached, which switches forced frames off.
    double max_gap;
    // Identical frames score 1.0, so a threshold of 1.0 still drops them and 1.1 is out of reach,
    // which turns dedupe off.
    double similarity;
    bool low_variance;
    std::vector<Step> steps;
  };
  // In the gap case the frame at 1.0 is dropped as black, and this does not restart the gap. At
  // 2.0 the distance from the frame kept at 0 reaches the limit of 2.0, so a black frame is kept.
  const std::vector<Case> cases = {
      {"first frame kept even when black", inf, 0.99, false, {{pixels(4, 0, 0, 0), true, 0, {true, R::kFirstFrame}}}},
      {"black at the gap is forced", 2.0, 0.99, false,
       {{stripes(4), false, 0, {true, R::kFirstFrame}},
        {pixels(4, 0, 0, 0), true, 1.0, {false, R::kBlackFrame}},
        {pixels(4, 0, 0, 0), true, 2.0, {true, R::kForcedCadence}}}},
      {"identical is dedupe", inf, 1.0, false,
       {{stripes(4), false, 0, {true, R::kFirstFrame}}, {stripes(4), false, 1, {false, R::kDedupe}}}},
      {"collectors keep identical", inf, 1.1, false,
       {{stripes(4), false, 0, {true, R::kFirstFrame}}, {stripes(4), false, 1, {true, R::kSelected}}}},
      {"other size skips dedupe and becomes the reference", inf, 0.5, false,
       {{stripes(4), false, 0, {true, R::kFirstFrame}},
        {stripes(6), false, 1, {true, R::kSelected}},
        {stripes(6), false, 2, {false, R::kDedupe}}}},
      {"uniform grey with the variance test", inf, 1.1, true,
       {{stripes(4), false, 0, {true, R::kFirstFrame}},
        {pixels(4, 128, 128, 128), false, 1, {false, R::kLowVariance}}}},
      {"uniform grey without it", inf, 1.1, false,
       {{stripes(4), false, 0, {true, R::kFirstFrame}},
        {pixels(4, 128, 128, 128), false, 1, {true, R::kSelected}}}},
      {"two bytes are decode recovery and keep the reference", inf, 1.0, false,
       {{stripes(4), false, 0, {true, R::kFirstFrame}},
        {{1, 2}, false, 1, {false, R::kDecodeRecovery}},
        {stripes(4), false, 2, {false, R::kDedupe}}}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the steps depend on the reference frame left by earlier
    // ones.
    VisualPrefilterRuntime runtime(c.max_gap, c.similarity, c.low_variance);
    for (const Step& s : c.steps) {
      EXPECT_EQ(runtime.evaluate_decoded_frame(s.rgb, s.black, s.t), s.expected) << c.name << " at " << s.t;
    }
  }
}

TEST(VisualPrefilter, EncodedFramesAndSummary) {
  VisualPrefilterRuntime runtime = VisualPrefilterRuntime::for_collectors();
  image::Image bright(8, 8, image::PixelFormat::kRgb8);
  for (auto& b : bright.mutable_data()) b = 200;
  auto jpeg = image::encode_jpeg(bright, 90);
  ASSERT_TRUE(jpeg.has_value());
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4};
  auto black = image::encode_jpeg(image::Image(8, 8, image::PixelFormat::kRgb8), 90);
  ASSERT_TRUE(black.has_value());
  EXPECT_EQ(runtime.evaluate_encoded_frame(*jpeg, 0), (PrefilterDecision{true, R::kFirstFrame}));
  EXPECT_EQ(runtime.evaluate_encoded_frame(garbage, 1), (PrefilterDecision{false, R::kDecodeRecovery}));
  EXPECT_EQ(runtime.evaluate_encoded_frame(*black, 2), (PrefilterDecision{false, R::kBlackFrame}));
  // The same JPEG as at time 0 is selected again, since the collectors' settings do not dedupe.
  EXPECT_EQ(runtime.evaluate_encoded_frame(*jpeg, 3), (PrefilterDecision{true, R::kSelected}));
  // Finishing consumes the runtime, so it comes after the last evaluation.
  const auto summary = std::move(runtime).finish();
  EXPECT_EQ(summary.strategy_id, "heuristic_v1_aggressive");
  EXPECT_EQ(summary.considered_frames, 4u);
  EXPECT_EQ(summary.selected_frames, 2u);
  EXPECT_EQ(summary.dropped_frames, 2u);
  EXPECT_DOUBLE_EQ(summary.selection_ratio, 0.5);
  // Reasons are listed in alphabetical order, and those that did not occur are left out.
  const std::vector<records::VisualPrefilterReasonCount> expected = {
      {"black-frame", 1}, {"decode-recovery", 1}, {"first-frame", 1}, {"selected", 1}};
  EXPECT_EQ(summary.reason_counts, expected);

  // With no frames considered the ratio is 0.0 and not the NaN of 0 / 0.
  const auto empty = VisualPrefilterRuntime(1.0, 1.0, false).finish();
  EXPECT_EQ(empty.selection_ratio, 0.0);
  EXPECT_EQ(empty.duration_ms, 0u);
  EXPECT_TRUE(empty.reason_counts.empty());
}

TEST(VisualPrefilter, ThrowingEvaluationBreaksTheSharedPrefilter) {
  SharedVisualPrefilter shared(VisualPrefilterRuntime::for_collectors());
  // The explicit `bool` is needed because the body only throws and would otherwise be deduced as
  // returning void.
  auto thrown = shared.with_runtime([](VisualPrefilterRuntime&) -> bool { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "visual prefilter mutex poisoned");
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  // The failure must surface as an error, not as a decision to drop the frame.
  auto gate = should_dispatch_visual_frame(shared, garbage, 0);
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error().message(), "visual prefilter mutex poisoned");
}

}  // namespace
}  // namespace zarvo::ingestion::visual
