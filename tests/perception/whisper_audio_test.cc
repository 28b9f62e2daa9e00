/*
 * Checks the audio front end, from frame counts and mel filters to spectrograms, window and FFT.
 * Expected values come either from a JSON file that a script computes, or from inputs simple
 * enough to work out by hand. The JSON is made once and shared by the tests of its suite; the
 * others need no files.
 */
#include "perception/whisper_audio.h"

#include <cmath>

#include <gtest/gtest.h>

#include "perception/audio_features.h"
#include "perception/whisper_fixture.h"
#include "support/files.h"

namespace zarvo::perception {
namespace {

class MelReference : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the script is not repeated for each one. The JSON
  // is read into refs_ here, and the tests work from memory.
  static void SetUpTestSuite() {
    dir_ = new zarvo::testing::TempDir("zarvo-mel");
    testing::run_whisper_script({"mel", (dir_->path() / "mel.json").string()});
    refs_ = testing::read_json(dir_->path() / "mel.json");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A pointer, so that the directory is deleted in TearDownTestSuite and not at static
  // destruction.
  static zarvo::testing::TempDir* dir_;
  static nlohmann::json refs_;
};
zarvo::testing::TempDir* MelReference::dir_ = nullptr;
nlohmann::json MelReference::refs_;

TEST_F(MelReference, FilterBankMatchesNumpy) {
  ASSERT_TRUE(refs_.is_object());
  const std::vector<double> expected = refs_["filters80"].get<std::vector<double>>();
  const std::vector<double> filters = AudioProcessor(80).mel_filters();
  ASSERT_EQ(filters.size(), expected.size());
  // Both sides are doubles, which allows a far tighter tolerance than the spectrograms below.
  for (std::size_t i = 0; i < filters.size(); ++i) EXPECT_NEAR(filters[i], expected[i], 1e-12) << i;
}

TEST_F(MelReference, SpectrogramsMatchNumpy) {
  ASSERT_TRUE(refs_.is_object());
  for (const auto& c : refs_["cases"]) {
    const std::vector<float> samples = c["samples"].get<std::vector<float>>();
    const std::size_t n_mels = c["n_mels"];
    const std::vector<float> expected = c["mel"].get<std::vector<float>>();
    auto mel = AudioProcessor(n_mels).compute_mel(samples);
    ASSERT_TRUE(mel);
    const std::size_t frames = c["frames"];
    ASSERT_EQ(mel->shape(), (ai::tensor::Shape{1, n_mels, frames})) << samples.size() << " samples";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // KissFFT works in f32; the reference in f64.
      ASSERT_NEAR((*mel)[i], expected[i], 2e-4) << samples.size() << " samples, value " << i;
    }
  }
}

TEST(WhisperFrames, CountsAndShortInputs) {
  struct Case {
    std::size_t samples, frames;
  };
  // From 400 samples on, the count is samples / 160 rounded up, minus 2: 480 gives 3 - 2 = 1 and
  // 481 gives 4 - 2 = 2. Below 400 it is 0.
  for (const Case& c : {Case{0, 0}, Case{399, 0}, Case{400, 1}, Case{480, 1}, Case{481, 2},
                        Case{160 * 3002, 3000}, Case{160 * 3002 + 1, 3001}}) {
    EXPECT_EQ(whisper_frame_count(c.samples), c.frames) << c.samples;
  }
  // Input too short for a frame still gives one frame, filled with zeros, and not an empty tensor
  // or an error. Zero also differs from the -1.5 that silence of sufficient length gives.
  for (std::size_t n : {0u, 399u}) {
    auto mel = AudioProcessor(80).compute_mel(std::vector<float>(n, 0.5f));
    ASSERT_TRUE(mel);
    EXPECT_EQ(mel->shape(), (ai::tensor::Shape{1, 80, 1}));
    for (float v : mel->values()) EXPECT_EQ(v, 0.0f);
  }
}

TEST(WhisperMel, SilenceSitsAtTheClampFloor) {
  // All-zero input: every band is the log floor, so top − 8 lifts nothing and
  // every value is (−10 + 4) / 4.
  auto mel = AudioProcessor(80).compute_mel(std::vector<float>(1600, 0.0f));
  ASSERT_TRUE(mel);
  for (float v : mel->values()) EXPECT_FLOAT_EQ(v, -1.5f);
}

TEST(AudioFeatures, HannAndFftAgreeWithTheirDefinitions) {
  // The periodic form divides by 4. A symmetric window would divide by 3 and give 0, 0.75, 0.75,
  // 0.
  const std::vector<float> w = periodic_hann_window(4);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 0.5f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], 0.5f);
  // Any length: a unit impulse has a flat spectrum; a cosine at bin 3 of 10
  // puts (n/2)² in bin 3.
  Fft fft(10);
  std::vector<double> power;
  // Weights of one leave the samples as they are, so the results below are those of the transform
  // alone.
  std::vector<float> ones(10, 1.0f), impulse(10, 0.0f), cosine(10);
  impulse[0] = 1.0f;
  fft.power_spectrum(impulse, ones, power);
  // Real input of length 10 has 10 / 2 + 1 = 6 distinct bins.
  ASSERT_EQ(power.size(), 6u);
  for (double p : power) EXPECT_NEAR(p, 1.0, 1e-6);
  for (int i = 0; i < 10; ++i) cosine[i] = static_cast<float>(std::cos(2 * M_PI * 3 * i / 10.0));
  fft.power_spectrum(cosine, ones, power);
  // The cosine makes three whole cycles in ten samples, so its energy stays in bin 3, with
  // magnitude 5 and power 25, and the neighbouring bin stays near zero.
  EXPECT_NEAR(power[3], 25.0, 1e-4);
  EXPECT_NEAR(power[2], 0.0, 1e-4);
}

}  // namespace
}  // namespace zarvo::perception
