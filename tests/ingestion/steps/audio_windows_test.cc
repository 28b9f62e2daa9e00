// Audio-window helpers shared with the audio search.
#include "ingestion/steps/audio_windows.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::ingestion::steps {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(SliceAudioWindow, Bounds) {
  std::vector<float> samples(100);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint32_t rate;
    double start;
    double end;
    std::size_t first;
    std::size_t size;
  } cases[] = {
      {10, 1.0, 2.0, 10, 10},    // whole samples
      {10, 1.04, 1.96, 10, 10},  // floor of the start, ceil of the end
      {10, -1.0, 0.5, 0, 5},     // a negative start begins at 0
      {10, 9.0, 50.0, 90, 10},   // stops at the last sample
      {10, 2.0, 2.0, 0, 0},      // start >= end
      {10, 3.0, 2.0, 0, 0},
      {0, 0.0, 1.0, 0, 0},       // no rate
      {10, 1.0, nan, 0, 0},      // a NaN end means "at the start": empty
      {10, nan, 1.0, 0, 10},     // a NaN start counts as 0
  };
  for (const Case& c : cases) {
    auto slice = slice_audio_window(samples, c.rate, c.start, c.end);
    EXPECT_EQ(slice.size(), c.size) << c.start << " " << c.end;
    if (!slice.empty()) {
      EXPECT_EQ(slice.front(), static_cast<float>(c.first)) << c.start;
    }
  }
  EXPECT_TRUE(slice_audio_window({}, 10, 0, 1).empty());
}

TEST(DedupeSortedAudioWindows, SortsAndDropsNearDuplicates) {
  std::vector<AudioWindow> windows = {{10, 20}, {0, 10}, {10.005, 20.009}};
  dedupe_sorted_audio_windows(windows);
  EXPECT_THAT(windows, ElementsAre(Pair(0, 10), Pair(10, 20)));
  std::vector<AudioWindow> apart = {{10.02, 20}, {10, 20}};
  dedupe_sorted_audio_windows(apart);
  EXPECT_THAT(apart, ElementsAre(Pair(10, 20), Pair(10.02, 20)));
  std::vector<AudioWindow> one = {{5, 1}};
  dedupe_sorted_audio_windows(one);
  EXPECT_THAT(one, ElementsAre(Pair(5, 1)));
}

TEST(FormatAudioWindowLabel, OneDecimal) {
  EXPECT_EQ(format_audio_window_label(12, 42.46), "Audio window 12.0s-42.5s");
  EXPECT_EQ(format_audio_window_label(0.25, 1), "Audio window 0.2s-1.0s");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
