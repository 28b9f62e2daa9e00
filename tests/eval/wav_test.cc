/*
 * Checks the WAV decoder and the linear resampler against stored references, live ffmpeg output
 * and small hand-made files. Fixtures go through decode_wav and then resample_linear to 16 kHz,
 * while byte strings built with wav_bytes go through decode_wav_bytes, whose second argument is
 * the name quoted in errors. Refusals are compared as whole messages, so changing an error text
 * means changing it here too. The ffmpeg test runs the binary under ZARVO_BUNDLE_DIR and fails if
 * that cannot be started.
 */
#include "eval/wav.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "support/files.h"

#include "eval_test_support.h"

namespace zarvo::eval {
namespace {

using testing::fixture;
using testing::pcm16;
using testing::wav_bytes;

TEST(DecodeWav, EveryFixtureDecodesAndResamplesAsTheReference) {
  for (const char* name : {"en_48k", "de_44k", "el_8k", "hi_stereo", "fr_u8", "en_s24", "de_s32", "fr_f32"}) {
    auto wav = decode_wav(fixture(std::string(name) + ".wav"));
    ASSERT_TRUE(wav.has_value()) << name << ": " << wav.error().message();
    // Resampling is part of the comparison: the .f32 reference holds the clip at 16 kHz, whatever
    // rate the WAV has.
    const std::vector<float> got = resample_linear(wav->samples, wav->sample_rate, 16000);
    const std::vector<float> want = testing::read_f32(fixture(std::string(name) + ".f32"));
    ASSERT_EQ(got.size(), want.size()) << name;
    // The lengths were asserted equal above, so i is in range for both vectors.
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Bit for bit: both sides use single precision without contraction.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << name << " at " << i;
    }
  }
}

// The refusal leads with the format it met, then names the forms that are
// read and the ffmpeg command that converts a clip to one of them.
TEST(DecodeWav, RefusesExtensibleFormat) {
  auto wav = decode_wav(fixture("en_ext.wav"));
  ASSERT_FALSE(wav.has_value());
  EXPECT_EQ(wav.error().message(),
            std::string("Unsupported WAV format: audio_format=65534, bits_per_sample=24") + kWavFormsAndConversion);
  // The comparison above takes its tail from kWavFormsAndConversion and would follow any edit to
  // that constant. These literals pin the wording itself.
  EXPECT_THAT(wav.error().message(), ::testing::HasSubstr("integer PCM (audio_format=1) of 8, 16, 24 or 32 bits"));
  EXPECT_THAT(wav.error().message(),
              ::testing::EndsWith("convert with: ffmpeg -i <clip> -vn -ac 1 -ar 16000 -c:a pcm_s16le <clip>-16k.wav"));
}

// ffmpeg's own 24-bit writer: its file (WAVE_FORMAT_EXTENSIBLE, as ffmpeg
// writes every format above 16 bits) is refused with the format named, and
// the same samples in a plain PCM file decode to ffmpeg's float decode.
TEST(DecodeWav, CrossCheckAgainstFfmpegPcmS24le) {
  zarvo::testing::TempDir dir("zarvo-wav-ffmpeg");
  const std::string ffmpeg =
      (std::filesystem::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources" / "binaries" / "ffmpeg" / "ffmpeg").string();
  // Each call synthesises the same quarter-second 440 Hz tone and differs only in the output
  // options, so the files made below hold the same signal in different encodings. The caller's
  // arguments come after the input because ffmpeg applies options to the file that follows them.
  auto run = [&](std::vector<std::string> args) {
    platform::process::Command command(ffmpeg);
    command.args({"-v", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=16000:duration=0.25"});
    command.args(args);
    auto done = command.run();
    ASSERT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().message());
  };
  // A fatal assertion inside the lambda returns from the lambda only. The wrapper stops the whole
  // test, so no later step reads a file that was not written.
  ASSERT_NO_FATAL_FAILURE(run({"-c:a", "pcm_s24le", "-y", (dir / "s24.wav").string()}));
  // The s24le and f32le outputs are bare samples with no header, which lets the test put its own
  // header on the first and read the second as plain floats.
  ASSERT_NO_FATAL_FAILURE(run({"-f", "s24le", "-y", (dir / "s24.raw").string()}));
  ASSERT_NO_FATAL_FAILURE(run({"-f", "f32le", "-y", (dir / "f32.raw").string()}));

  auto refused = decode_wav(dir / "s24.wav");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            std::string("Unsupported WAV format: audio_format=65534, bits_per_sample=24") + kWavFormsAndConversion);

  // The conversion the message names gives a file that is read.
  {
    // This command is built separately because run always puts the generated tone in as input,
    // while here the input is the refused file.
    platform::process::Command convert(ffmpeg);
    convert.args({"-v", "error", "-i", (dir / "s24.wav").string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a",
                  "pcm_s16le", "-y", (dir / "s24-16k.wav").string()});
    auto done = convert.run();
    ASSERT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().message());
    auto converted = decode_wav(dir / "s24-16k.wav");
    ASSERT_TRUE(converted.has_value()) << converted.error().message();
    EXPECT_EQ(converted->sample_rate, 16000u);
    // 0.25 s at 16000 samples per second is 4000 mono samples.
    EXPECT_EQ(converted->samples.size(), 4000u);
  }

  const std::string raw = testing::read_file(dir / "s24.raw");
  // The header written here says audio_format 1, one channel, 16000 Hz and 24 bits, so the same
  // 3-byte samples that were refused in the extensible file are now accepted.
  auto plain = decode_wav_bytes(wav_bytes(1, 1, 16000, 24, raw), "s24-plain.wav");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->sample_rate, 16000u);
  const std::vector<float> want = testing::read_f32(dir / "f32.raw");
  ASSERT_EQ(plain->samples.size(), want.size());
  // The size check against want would also pass if both were empty. The fixed count rules that
  // out.
  ASSERT_EQ(plain->samples.size(), 4000u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // ffmpeg's f32 of a 24-bit sample is that sample over 2^23, as ours.
    ASSERT_NEAR(plain->samples[i], want[i], 1.0 / (1 << 23)) << "at " << i;
  }
}

TEST(DecodeWav, SampleScalesAndMixdown) {
  // Eight-bit samples are unsigned around 128: 0x80 gives 0, 0x00 gives -128/128 = -1 and 0xff
  // gives 127/128 = 0.9921875. The explicit length 3 keeps the zero byte, which would otherwise
  // end the string.
  auto u8 = decode_wav_bytes(wav_bytes(1, 1, 8000, 8, std::string("\x80\x00\xff", 3)), "u8.wav");
  ASSERT_TRUE(u8.has_value());
  EXPECT_EQ(u8->samples, (std::vector<float>{0.0f, -1.0f, 0.9921875f}));
  EXPECT_EQ(u8->sample_rate, 8000u);

  // Channels are averaged per frame: (-32767 + 32767) and (1000 - 1000) both cancel to exactly
  // zero, so four values become two mono samples.
  auto stereo = decode_wav_bytes(wav_bytes(1, 2, 16000, 16, pcm16({-32767, 32767, 1000, -1000})), "s.wav");
  ASSERT_TRUE(stereo.has_value());
  EXPECT_EQ(stereo->samples, (std::vector<float>{0.0f, 0.0f}));

  // The bytes are little-endian: ff ff 7f is 8388607 and 00 00 80 is -8388608. The largest
  // positive value must give exactly 1, so the most negative one lands just below -1 and is not
  // clamped.
  auto s24 = decode_wav_bytes(wav_bytes(1, 1, 16000, 24, std::string("\xff\xff\x7f\x00\x00\x80", 6)), "a.wav");
  ASSERT_TRUE(s24.has_value());
  ASSERT_EQ(s24->samples.size(), 2u);
  EXPECT_EQ(s24->samples[0], 1.0f);
  EXPECT_LT(s24->samples[1], -1.0f);

  // Ten bytes at block align four: two whole frames, the rest ignored.
  auto partial = decode_wav_bytes(wav_bytes(1, 2, 16000, 16, std::string(10, '\0')), "p.wav");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->samples.size(), 2u);

  // Decoding passes a sample rate of 0 through unchanged, so callers of decode_wav_bytes must be
  // ready to meet it.
  auto rate0 = decode_wav_bytes(wav_bytes(1, 1, 0, 16, pcm16({1})), "z.wav");
  ASSERT_TRUE(rate0.has_value());
  EXPECT_EQ(rate0->sample_rate, 0u);
}

// The cases follow the order of the checks: container tag, chunk walk, fmt contents, then
// alignment, depth and format. A few stray bytes too short for a chunk header end the walk and
// count as a missing chunk, while a chunk that declares 16 bytes and has none is an invalid size.
TEST(DecodeWav, ErrorTexts) {
  // The optional last argument of wav_bytes in these cases is the block alignment, set by hand
  // where the depth is not a whole number of bytes or the frame must be too narrow. Cutting a file
  // to 36 bytes keeps the RIFF header (12) and the fmt chunk (24) and drops the data chunk.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"RIFX0000WAVE", "Only RIFF/WAVE fixtures are supported: x.wav"},
      {"RIFF0000WAVEabc", "Missing WAV fmt chunk in x.wav"},
      {std::string("RIFF0000WAVEjunk\x10\0\0\0", 20), "Invalid WAV chunk size in x.wav"},
      {std::string("RIFF0000WAVEfmt \x04\0\0\0abcd", 24), "Invalid WAV fmt chunk in x.wav"},
      {std::string("RIFF0000WAVEdata\0\0\0\0", 20), "Missing WAV fmt chunk in x.wav"},
      {wav_bytes(1, 1, 8000, 16, "").substr(0, 36), "Missing WAV data chunk in x.wav"},
      {wav_bytes(1, 0, 8000, 16, "ab"), "Invalid WAV channel/block alignment in x.wav"},
      {wav_bytes(1, 1, 8000, 4, "ab", 1), "Invalid WAV bit depth in x.wav"},
      {wav_bytes(1, 1, 8000, 12, "ab", 2),
       std::string("Unsupported WAV format: audio_format=1, bits_per_sample=12") + kWavFormsAndConversion},
      {wav_bytes(3, 1, 8000, 64, std::string(8, '\0')),
       std::string("Unsupported WAV format: audio_format=3, bits_per_sample=64") + kWavFormsAndConversion},
      // Frames narrower than their four samples: they would overlap.
      {wav_bytes(1, 4, 8000, 16, std::string(4, '\0'), 2), "Invalid WAV channel/block alignment in x.wav"},
  };
  for (const auto& c : cases) {
    auto wav = decode_wav_bytes(c.bytes, "x.wav");
    ASSERT_FALSE(wav.has_value()) << c.message;
    EXPECT_EQ(wav.error().message(), c.message);
  }
  // Shorter than one frame: no samples, whatever the format.
  auto tiny = decode_wav_bytes(wav_bytes(1, 1, 8000, 12, "a", 2), "x.wav");
  // Twelve-bit PCM is refused above when it has a full 2-byte frame. With one byte there is no
  // frame to convert, so the result is an empty success.
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE(tiny->samples.empty());

  auto missing = decode_wav("/nonexistent/clip.wav");
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is compared, since the rest is the reason for the failed read.
  EXPECT_EQ(missing.error().message().rfind("Failed to read /nonexistent/clip.wav: ", 0), 0u)
      << missing.error().message();
}

TEST(ResampleLinear, Rules) {
  // At 48000 to 16000 the step is exactly 3, so each output falls on an input sample and needs no
  // interpolation. Multiples of 0.25 in this range are exact in single precision, which allows an
  // exact comparison.
  std::vector<float> s48(48000);
  for (std::size_t i = 0; i < s48.size(); ++i) s48[i] = static_cast<float>(i) * 0.25f;
  const auto down = resample_linear(s48, 48000, 16000);
  ASSERT_EQ(down.size(), 16000u);
  for (std::size_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], s48[3 * i]);

  EXPECT_EQ(resample_linear(std::vector<float>(44100, 0.5f), 44100, 16000).size(), 16000u);

  const std::vector<float> s8 = {1.0f, 3.0f, -1.0f};
  // Doubling the rate reads positions 0, 0.5, 1, 1.5, 2 and 2.5. The halves are midpoints, such as
  // (1 + 3) / 2 = 2, and 2.5 lies past the last sample, so that sample is repeated.
  EXPECT_EQ(resample_linear(s8, 8000, 16000), (std::vector<float>{1.0f, 2.0f, 3.0f, 1.0f, -1.0f, -1.0f}));
  // Four samples at a ratio of 2/3 give 2.67, cut down to 2 outputs. They read positions 0 and
  // 1.5, the second being (2 + 4) / 2 = 3.
  EXPECT_EQ(resample_linear(std::vector<float>{1, 2, 4, 8}, 24000, 16000), (std::vector<float>{1.0f, 3.0f}));
  // One sample at 16000/44100 would round down to no output, but non-empty input keeps at least
  // one.
  EXPECT_EQ(resample_linear(std::vector<float>{0.7f}, 44100, 16000), (std::vector<float>{0.7f}));
  // Empty input returns empty even with a source rate of 0, which has no usable ratio.
  EXPECT_TRUE(resample_linear({}, 0, 16000).empty());
  EXPECT_EQ(resample_linear(s8, 16000, 16000), s8);
}

}  // namespace
}  // namespace zarvo::eval
