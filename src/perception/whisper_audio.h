// Whisper's log-mel front end: 16 kHz mono samples to a 1 × n_mels × frames
// spectrogram (400-sample periodic Hann frames every 160 samples, 201
// frequency columns with the top one dropped, log10 with a floor, a dynamic
// range of 8 below the loudest value of the whole input).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::perception {

inline constexpr std::size_t kWhisperSampleRate = 16000;
inline constexpr std::size_t kWhisperFftSize = 400;
inline constexpr std::size_t kWhisperHop = 160;
inline constexpr std::size_t kWhisperFrequencyColumns = 201;
inline constexpr std::size_t kWhisperWindowFrames = 3000;
inline constexpr double kWhisperSecondsPerFrame = 0.01;

class AudioProcessor {
 public:
  explicit AudioProcessor(std::size_t n_mels);

  std::size_t n_mels() const { return n_mels_; }
  // n_mels × 201 weights, row-major.
  const std::vector<double>& mel_filters() const { return filters_; }

  // Shape (1, n_mels, frames); fewer than 400 samples give one frame of zeros.
  Result<ai::tensor::Tensor> compute_mel(std::span<const float> samples) const;

 private:
  std::size_t n_mels_;
  std::vector<double> filters_;
};

// Frames the front end makes of `sample_count` samples.
std::size_t whisper_frame_count(std::size_t sample_count);

}  // namespace zarvo::perception
