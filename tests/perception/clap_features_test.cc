// The CLAP front end against numpy references written by make_clap_fixture.py.
#include "perception/clap_features.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "clap_fixture.h"

namespace zarvo::perception {
namespace {

using testing::clap_reference;

// Largest absolute difference; sizes must agree.
float max_diff(std::span<const float> a, std::span<const float> b) {
  // Non-fatal on purpose: gtest's ASSERT macros need a void function. After a size mismatch the
  // loop stops at the shorter length, so the values are still compared without reading past either
  // span.
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Channels lie one after another, each frames * n_mels floats. With 1001 frames of 64 mels a
// channel has 64064 values, so channel 3 starts at 192192. The span borrows from `t`, which has to
// outlive it.
std::span<const float> channel(const ClipTensor& t, std::size_t c) {
  const std::size_t per = t.frames * t.n_mels;
  return std::span<const float>(t.data).subspan(c * per, per);
}

TEST(ClapFrontEndTest, WindowAndBothBanksMatchTheReference) {
  // The periodic form divides by 4 and not by 3: 0.5 - 0.5 cos(2 pi i / 4) gives 0, 0.5, 1, 0.5,
  // with no closing zero.
  EXPECT_EQ(hann_window_periodic(4), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  EXPECT_TRUE(hann_window_periodic(0).empty());
  const ClapConfig config;
  const std::vector<float> htk = build_mel_filter_bank(config, false);
  const std::vector<float> slaney = build_mel_filter_bank(config, true);
  // 513 is 1024 / 2 + 1 spectrum bins, one row or column for each of 64 mels. The check is fatal
  // because the peak test below dereferences max_element, which needs a non-empty bank.
  ASSERT_EQ(htk.size(), 513u * 64u);
  EXPECT_LT(max_diff(htk, clap_reference("htk")), 1e-6f);
  EXPECT_LT(max_diff(slaney, clap_reference("slaney")), 1e-7f);
  // HTK triangles peak at 1 (no normalisation); Slaney's are scaled down.
  EXPECT_GT(*std::max_element(htk.begin(), htk.end()), 0.9f);
  EXPECT_LT(*std::max_element(slaney.begin(), slaney.end()), 0.1f);
}

TEST(ClapFrontEndTest, LogMelOfOneSampleAndOfNothing) {
  ClapConfig config;
  auto single = compute_log_mel(std::vector<float>{0.5f}, config, false);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(single->rows, 1u);
  EXPECT_LT(max_diff(single->data, clap_reference("single")), 1e-3f);

  config.n_fft = 1;  // not checked for an empty input
  // Nothing at all yields 1001 rows of plain zeros, the frame count of a padded clip, and succeeds
  // even with the unusable n_fft. Two samples under the same config do reach the size check and
  // fail.
  auto empty = compute_log_mel({}, config, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 1001u);
  EXPECT_TRUE(std::all_of(empty->data.begin(), empty->data.end(), [](float v) { return v == 0.0f; }));
  auto too_small = compute_log_mel(std::vector<float>{1.0f, 2.0f}, config, false);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().message(), "CLAP fft_window_size is too small: 1");
}

TEST(ClapFrontEndTest, PaddingModesOfAShortClip) {
  const std::vector<float> clip = clap_reference("short");
  ASSERT_EQ(clip.size(), 200000u);
  // Each string serves both as the padding setting and as the name of its reference. 200000
  // samples go into 480000 twice with 80000 left over, so the clip does not fill the window
  // evenly.
  for (const char* mode : {"repeatpad", "repeat", "pad"}) {
    SCOPED_TRACE(mode);
    ClapConfig config;
    config.padding = mode;
    auto features = prepare_clip_features(clip, 48000, config);
    ASSERT_TRUE(features) << features.error().message();
    EXPECT_FALSE(features->longer);
    ASSERT_EQ(features->tensor.channels, 4u);
    ASSERT_EQ(features->tensor.frames, 1001u);
    EXPECT_LT(max_diff(channel(features->tensor, 0), clap_reference(mode)), 2e-3f);
    // A clip that is not longer than the window repeats one mel in its channels, so the first and
    // last must agree exactly, not just within a tolerance.
    EXPECT_EQ(max_diff(channel(features->tensor, 0), channel(features->tensor, 3)), 0.0f);
  }
}

TEST(ClapFrontEndTest, FusionOfLongClips) {
  const ClapConfig config;
  // One sample past ten seconds at 48 kHz. That sets `longer` but adds no frame to the 1001, so
  // there is nothing to cut chunks from and the mel is repeated as for a short clip.
  const std::vector<float> just_over(480001, 0.25f);
  auto repeated = prepare_clip_features(just_over, 48000, config);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->longer);
  EXPECT_EQ(repeated->tensor.frames, 1001u);
  EXPECT_EQ(max_diff(channel(repeated->tensor, 0), channel(repeated->tensor, 2)), 0.0f);

  // 1002 frames: shrunk, front, middle (row 0) and back (row 1) chunks.
  auto fused = prepare_clip_features(clap_reference("long"), 48000, config,
                                     build_mel_filter_bank(config, false), {}, hann_window_periodic(1024));
  ASSERT_TRUE(fused) << fused.error().message();
  EXPECT_TRUE(fused->longer);
  ASSERT_EQ(fused->tensor.channels, 4u);
  EXPECT_LT(max_diff(fused->tensor.data, clap_reference("fusion")), 2e-3f);
}

TEST(ClapFrontEndTest, RandTruncCutsTheCentreWithTheSlaneyBank) {
  ClapConfig config;
  config.truncation = "rand_trunc";
  // The result is held against one stored reference, so the cut has to be the same on every run
  // despite the name of the mode.
  auto cropped = prepare_clip_features(clap_reference("crop_clip"), 48000, config);
  ASSERT_TRUE(cropped) << cropped.error().message();
  EXPECT_TRUE(cropped->longer);
  ASSERT_EQ(cropped->tensor.channels, 1u);
  EXPECT_LT(max_diff(cropped->tensor.data, clap_reference("rand_trunc")), 2e-3f);
}

TEST(ClapFrontEndTest, EmptyClipIsFourChannelsOfTheFloor) {
  auto features = prepare_clip_features({}, 48000, ClapConfig{});
  ASSERT_TRUE(features);
  EXPECT_FALSE(features->longer);
  EXPECT_EQ(features->tensor.channels, 4u);
  EXPECT_EQ(features->tensor.frames, 1001u);
  EXPECT_EQ(features->tensor.n_mels, 64u);
  // The floor here is -100, unlike the zeros compute_log_mel returns for an empty input.
  EXPECT_TRUE(std::all_of(features->tensor.data.begin(), features->tensor.data.end(),
                          [](float v) { return v == -100.0f; }));
}

TEST(ClapFrontEndTest, ResamplingAndItsDegenerateRates) {
  const std::vector<float> source = clap_reference("src44k");
  const std::vector<float> resampled = resample_linear(source, 44100, 48000);
  ASSERT_EQ(resampled.size(), 48000u);
  EXPECT_LT(max_diff(resampled, clap_reference("resampled")), 1e-6f);
  // Equal rates must return the samples bit for bit. A zero rate or an empty source gives an empty
  // vector instead of dividing by zero.
  EXPECT_EQ(resample_linear(source, 44100, 44100), source);
  EXPECT_TRUE(resample_linear(source, 0, 48000).empty());
  EXPECT_TRUE(resample_linear(source, 48000, 0).empty());
  EXPECT_TRUE(resample_linear({}, 44100, 48000).empty());
}

TEST(ClapFrontEndTest, StackingChecksShapesAndMismatchedArraysAreRebuilt) {
  const MelMatrix a{2, 3, std::vector<float>(6, 1.0f)};
  const MelMatrix b{3, 3, std::vector<float>(9, 1.0f)};
  // Only the third matrix differs, so comparing just the first two would miss it.
  auto bad = stack_mels(a, a, b, a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "CLAP mel stack shapes do not match");
  auto good = stack_repeated_mel(a);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->channels, 4u);
  // 4 channels of 2 x 3 values.
  EXPECT_EQ(good->data.size(), 24u);

  // A bank and window of another setting (as a concurrent load could pair
  // them) are ignored rather than read out of range.
  ClapConfig small;
  // This setting has 64 / 2 + 1 = 33 bins and 8 mels, 264 weights, while the default bank passed
  // below has 513 * 64 = 32832.
  small.n_fft = 64;
  small.n_mels = 8;
  const ClapConfig defaults;
  const std::vector<float> clip(4800, 0.1f);
  auto own = compute_log_mel(clip, small, false);
  auto foreign = compute_log_mel(clip, small, false, build_mel_filter_bank(defaults, false),
                                 hann_window_periodic(1024));
  ASSERT_TRUE(own && foreign);
  // Exact equality holds because both calls end up computing with the same tables.
  EXPECT_EQ(own->data, foreign->data);
}

}  // namespace
}  // namespace zarvo::perception
