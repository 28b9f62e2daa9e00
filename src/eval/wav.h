// Evaluation clips in RIFF/WAVE files: the whole file is read (a regular file
// of at most kMaxWavBytes; a FIFO or a device is refused), every sample is
// scaled to a float and the channels are averaged into one mono sequence.
// Shared by the evaluation programs, which compare against fixed references,
// so the scaling rules here are part of their results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace zarvo::eval {

// Largest WAV file decode_wav reads: 256 MiB, about 70 minutes of 16-bit
// mono at 16 kHz. The samples take up to four times the file's size again.
inline constexpr std::uint64_t kMaxWavBytes = std::uint64_t{256} << 20;

// Source rates the evaluation resamples from. Resampling multiplies the
// length by 16000 / rate, so a tiny stated rate would ask for a buffer many
// times the file; real recordings lie well inside this range.
inline constexpr std::uint32_t kMinWavSampleRate = 8000;
inline constexpr std::uint32_t kMaxWavSampleRate = 384000;

// Follows the "Unsupported WAV format" error: the forms that are read, and
// the conversion to one of them. sox and ffmpeg write 24-bit and float
// samples (and rates above 48 kHz) under the extensible header, which is the
// usual way to meet that error.
inline constexpr char kWavFormsAndConversion[] =
    "; readable forms: integer PCM (audio_format=1) of 8, 16, 24 or 32 bits, or IEEE float (audio_format=3) of "
    "32 bits, not the extensible header (audio_format=65534) that sox and ffmpeg write for 24-bit and float "
    "samples; convert with: ffmpeg -i <clip> -vn -ac 1 -ar 16000 -c:a pcm_s16le <clip>-16k.wav";

struct DecodedWav {
  std::vector<float> samples;   // mono, one per frame
  std::uint32_t sample_rate = 0;  // as the fmt chunk states it, unvalidated
};

Result<DecodedWav> decode_wav(const std::filesystem::path& path);
// The same rules on bytes already in memory; `path` only names them in errors.
Result<DecodedWav> decode_wav_bytes(std::string_view bytes, const std::filesystem::path& path);

Error missing_fmt_chunk_error(const std::filesystem::path& path);
Error missing_data_chunk_error(const std::filesystem::path& path);

// Linear interpolation without an anti-aliasing filter; the output length is
// truncated, never below one sample for non-empty input. from_rate must be > 0
// unless the rates are equal or the input is empty.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

}  // namespace zarvo::eval
