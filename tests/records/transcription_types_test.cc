/*
 * Checks speech detection on synthetic audio, then the grouping of transcription segments into
 * chunks and their output as SRT text. The audio tests build silence with loud stretches, run
 * analyze_samples_with_offset and compare the resulting spans, whose times are shifted by the
 * given offset. Their expected values depend on frames that start every 160 samples and overlap,
 * and on activity being held for 20 frames after the last loud one.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "records/transcription_types.h"

namespace zarvo::records {
namespace {

// At this rate the 160-sample frame step is 10 ms; the sample positions below would mean other
// times if it changed.
constexpr std::uint32_t kRate = 16000;

// Silence with loud (0.5) stretches at the given sample ranges.
std::vector<float> signal(std::size_t length, std::vector<std::pair<std::size_t, std::size_t>> loud) {
  std::vector<float> out(length, 0.0f);
  for (auto [begin, end] : loud) {
    // Ranges are half-open, and a range that runs past the end is cut off there.
    for (std::size_t i = begin; i < end && i < length; ++i) out[i] = 0.5f;
  }
  return out;
}

TEST(SpeechActivityTest, EmptyInputsGiveEmptySummary) {
  std::vector<float> samples(1600, 0.0f);
  const SpeechActivitySummary empty;
  EXPECT_EQ(analyze_samples_with_offset({}, kRate, 0, std::nullopt), empty);
  EXPECT_EQ(analyze_samples_with_offset(samples, 0, 0, std::nullopt), empty);
  // The maximum is rounded to whole samples: 0.00001 s is 0.16 of a sample and becomes 0, giving
  // an empty summary, while 0.0001 s is 1.6 and becomes 2.
  EXPECT_EQ(analyze_samples_with_offset(samples, kRate, 0, 0.00001), empty);
  auto two = analyze_samples_with_offset(samples, kRate, 0, 0.0001);
  EXPECT_DOUBLE_EQ(two.analyzed_seconds, 2.0 / kRate);
}

TEST(SpeechActivityTest, MaximumTable) {
  std::vector<float> samples(8000, 0.0f);  // 0.5 s
  struct Case {
    std::optional<double> max;
    double analyzed;
  };
  // Only a finite, non-negative maximum shorter than the input limits the analysis; a negative,
  // infinite or NaN one counts as no limit.
  const Case cases[] = {
      {std::nullopt, 0.5}, {10.0, 0.5}, {0.25, 0.25}, {-1.0, 0.5},
      {std::numeric_limits<double>::infinity(), 0.5}, {std::nan(""), 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(analyze_samples_with_offset(samples, kRate, 0, c.max).analyzed_seconds, c.analyzed);
  }
}

TEST(SpeechActivityTest, ConstantSilenceIsOneSilenceSpan) {
  std::vector<float> samples(8000, 0.0f);
  auto s = analyze_samples_with_offset(samples, kRate, 3.0, std::nullopt);
  EXPECT_TRUE(s.speech_spans.empty());
  ASSERT_EQ(s.silence_spans.size(), 1u);
  EXPECT_EQ(s.silence_spans[0], (SpeechActivitySpan{3.0, 3.5, 0.7, SpeechActivityKind::kSilence}));
  EXPECT_EQ(s.speech_ratio, 0.0);
}

// A NaN sample makes its frames' energy NaN; the percentile sort puts those
// last instead of breaking, so the loud stretch is found as without them.
TEST(SpeechActivityTest, NanSamplesInSilenceLeaveTheSpansAlone) {
  const std::vector<float> clean = signal(32000, {{8000, 24000}});
  std::vector<float> noisy = clean;
  // Well away from the loud stretch and the frames that hang over after it.
  for (std::size_t i : {10, 170, 4010, 28010, 31900}) noisy[i] = std::numeric_limits<float>::quiet_NaN();
  const auto expected = analyze_samples_with_offset(clean, kRate, 0, std::nullopt);
  const auto got = analyze_samples_with_offset(noisy, kRate, 0, std::nullopt);
  // Without this check the comparison below would also pass if both runs found no speech.
  ASSERT_EQ(expected.speech_spans.size(), 1u);
  EXPECT_EQ(got.speech_spans, expected.speech_spans);
}

TEST(SpeechActivityTest, ShortBurstsAreDroppedBeforeMerging) {
  // One loud sample only reaches frame 0: 21 active frames with hangover.
  auto one = analyze_samples_with_offset(signal(16000, {{0, 1}}), kRate, 0, std::nullopt);
  EXPECT_TRUE(one.speech_spans.empty());
  // Two such bursts close together stay dropped.
  auto two = analyze_samples_with_offset(signal(16000, {{0, 1}, {160 * 26, 160 * 26 + 1}}), kRate,
                                         0, std::nullopt);
  EXPECT_TRUE(two.speech_spans.empty());
}

TEST(SpeechActivityTest, GapOfThirtyFramesMergesThirtyOneSplits) {
  // First stretch: last loud frame 99, run ends at frame 120. A second stretch
  // starting at sample 160*s has its first loud frame at s - 1.
  struct Case {
    std::size_t s;
    std::size_t speech;
    std::size_t silence;
  };
  // With s = 151 the second stretch begins at frame 150, so frames 120 to 149 form a gap of 30 and
  // are bridged, leaving only the silence at the end. With s = 152 the gap is 31 frames and
  // becomes a silence span of its own.
  for (const Case& c : {Case{151, 1, 1}, Case{152, 2, 2}}) {
    std::size_t second = 160 * c.s;
    auto summary = analyze_samples_with_offset(
        signal(second + 32000, {{0, 16000}, {second, second + 16000}}), kRate, 1.0, std::nullopt);
    ASSERT_EQ(summary.speech_spans.size(), c.speech) << c.s;
    EXPECT_EQ(summary.silence_spans.size(), c.silence) << c.s;
    EXPECT_DOUBLE_EQ(summary.speech_spans.front().start, 1.0);
    // For s = 151 this is (160 * 271 + 320) / 16000 + 1.0 = 3.73 s.
    EXPECT_DOUBLE_EQ(summary.speech_spans.back().end, (160.0 * (c.s + 120) + 320) / kRate + 1.0);
    EXPECT_GT(summary.speech_spans.front().confidence, 0.5);
    double total = 0;
    for (const auto& span : summary.speech_spans) total += span.end - span.start;
    // A bridged gap counts as speech time, because the total is taken from the merged spans.
    EXPECT_DOUBLE_EQ(summary.speech_seconds, total);
    EXPECT_DOUBLE_EQ(summary.speech_ratio, total / summary.analyzed_seconds);
  }
}

TEST(SpeechActivityTest, SpeechNeverEndsPastTheAnalysedStretch) {
  // The loud stretch reaches the last sample, so the held frames would run past the input; the end
  // must be cut to 1 s plus the offset of 2 s.
  auto s = analyze_samples_with_offset(signal(16000, {{8000, 16000}}), kRate, 2.0, std::nullopt);
  ASSERT_EQ(s.speech_spans.size(), 1u);
  EXPECT_DOUBLE_EQ(s.speech_spans[0].end, 3.0);
  ASSERT_EQ(s.silence_spans.size(), 1u);
  EXPECT_DOUBLE_EQ(s.silence_spans[0].start, 2.0);
  EXPECT_DOUBLE_EQ(s.silence_spans[0].end, s.speech_spans[0].start);
}

TranscriptionSegment seg(const char* text, double start, double end) {
  return TranscriptionSegment{text, std::nullopt, start, end};
}

TEST(TranscriptionResultTest, ChunksTable) {
  TranscriptionResult r{"", {seg("a", 0, 10), seg("b", 10, 25), seg("c", 25, 31), seg("d", 31, 40)}};
  // A chunk closes after the segment that brings it to the limit, so it can be longer: a, b and c
  // span 31 s. The remainder, d, is still returned.
  EXPECT_EQ(r.get_chunks(30), (std::vector<TranscriptionSegment>{seg("a b c", 0, 31), seg("d", 31, 40)}));
  EXPECT_EQ(r.get_chunks(1000), (std::vector<TranscriptionSegment>{seg("a b c d", 0, 40)}));
  EXPECT_TRUE(TranscriptionResult{}.get_chunks(30).empty());
  // Reaching the limit exactly closes the chunk, so a stands alone, and a remainder with no text
  // is dropped.
  TranscriptionResult trailing_empty{"", {seg("a", 0, 30), seg("", 30, 31)}};
  EXPECT_EQ(trailing_empty.get_chunks(30), (std::vector<TranscriptionSegment>{seg("a", 0, 30)}));
}

TEST(TranscriptionResultTest, SrtTable) {
  struct Case {
    std::vector<TranscriptionSegment> segments;
    const char* srt;
  };
  // Times round to the nearest millisecond, so 3723.4567 ends in 457 and 0.0005 becomes 001. Hours
  // may grow past two digits, and negative or NaN times become zero. Text is trimmed, yet an empty
  // segment keeps its number and its blank text line.
  const Case cases[] = {
      {{seg(" hi ", 1.25, 3723.4567)}, "1\n00:00:01,250 --> 01:02:03,457\nhi\n\n"},
      {{seg("x", 360000, 360000.0005)}, "1\n100:00:00,000 --> 100:00:00,001\nx\n\n"},
      {{seg("", -1, std::nan("")), seg("b", 0.0004, 0.0005)},
       "1\n00:00:00,000 --> 00:00:00,000\n\n\n2\n00:00:00,000 --> 00:00:00,001\nb\n\n"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TranscriptionResult r{"ignored", c.segments};
    EXPECT_EQ(r.to_srt(), c.srt);
  }
}

}  // namespace
}  // namespace zarvo::records
