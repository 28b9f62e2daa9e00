// The CLAP audio front end: settings, linear resampling, the HTK and Slaney
// mel banks, the log-mel spectrogram and the rules that bring one clip to the
// fixed-length [1, C, T, n_mels] input of the audio encoder. Pure functions on
// buffers the caller owns; safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zarvo::perception {

struct ClapConfig {
  std::uint32_t sample_rate = 48000;
  std::size_t n_fft = 1024;
  std::size_t hop_length = 480;
  std::size_t n_mels = 64;
  double f_min = 0.0;
  double f_max = 14000.0;
  std::size_t max_length_s = 10;
  std::string truncation = "fusion";
  std::string padding = "repeatpad";
  std::size_t text_max_length = 77;
  std::uint32_t pad_token_id = 0;
  friend bool operator==(const ClapConfig&, const ClapConfig&) = default;

  // Clip limit in samples (saturating), FFT bins, frames of one limit-long chunk.
  std::size_t clip_limit() const;
  std::size_t bins() const { return n_fft / 2 + 1; }
  std::size_t chunk_frames() const;
};

// [rows, cols] row-major matrix of f32 (a mel matrix is [frames, n_mels]).
struct MelMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;
  const float* row(std::size_t r) const { return data.data() + r * cols; }
  friend bool operator==(const MelMatrix&, const MelMatrix&) = default;
};

// [1, channels, frames, n_mels] row-major.
struct ClipTensor {
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::size_t n_mels = 0;
  std::vector<float> data;
};

struct ClipFeatures {
  ClipTensor tensor;
  bool longer = false;
};

// Linear interpolation at single-precision positions; a copy when the rates
// are equal, empty for a source rate of 0 (no length can be derived from it).
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

// The periodic Hann window (denominator n).
std::vector<float> hann_window_periodic(std::size_t n);

// [bins, n_mels] row-major weights: the HTK scale without normalisation
// (slaney false) or the Slaney scale with area normalisation (slaney true).
std::vector<float> build_mel_filter_bank(const ClapConfig& config, bool slaney);

// Centre-padded (reflect) power log-mel spectrogram, 10·log10 with a 1e-10
// floor. A prepared bank or window whose size does not fit `config` is
// ignored and rebuilt, so arrays of another load never index out of range.
Result<MelMatrix> compute_log_mel(std::span<const float> samples, const ClapConfig& config,
                                  bool slaney, std::span<const float> bank = {},
                                  std::span<const float> window = {});

ClipTensor stack_single_mel(const MelMatrix& mel);
Result<ClipTensor> stack_mels(MelMatrix a, MelMatrix b, MelMatrix c, MelMatrix d);
Result<ClipTensor> stack_repeated_mel(const MelMatrix& mel);

// One clip at `rate` Hz to the encoder's input and its longer flag. Empty
// spans stand for arrays that are not prepared.
Result<ClipFeatures> prepare_clip_features(std::span<const float> samples, std::uint32_t rate,
                                           const ClapConfig& config,
                                           std::span<const float> htk_bank = {},
                                           std::span<const float> slaney_bank = {},
                                           std::span<const float> window = {});

}  // namespace zarvo::perception
