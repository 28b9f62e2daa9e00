#include "perception/whisper_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/tensor/parallel.h"
#include "perception/audio_features.h"

namespace zarvo::perception {

namespace ts = ai::tensor;

AudioProcessor::AudioProcessor(std::size_t n_mels)
    : n_mels_(n_mels),
      filters_(slaney_mel_filters(n_mels, static_cast<double>(kWhisperSampleRate), kWhisperFftSize,
                                  0.0, static_cast<double>(kWhisperSampleRate) / 2.0)) {}

std::size_t whisper_frame_count(std::size_t sample_count) {
  if (sample_count < kWhisperFftSize) return 0;
  return (sample_count + kWhisperHop - 1) / kWhisperHop - 2;
}

Result<ts::Tensor> AudioProcessor::compute_mel(std::span<const float> samples) const {
  const std::size_t frames = whisper_frame_count(samples.size());
  if (frames == 0) return ts::Tensor({1, n_mels_, 1});

  // The streaming framing of the reference front end puts frame t over
  // samples 160t + 80 … 160t + 479 (zeros past the end); computed directly.
  // Frames are independent, so ranges of them run on the tensor layer's
  // workers, each with its own FFT plan.
  const std::vector<float> window = periodic_hann_window(kWhisperFftSize);
  // Each triangular filter covers a few columns; summing only its non-zero
  // run gives the same sums (the skipped terms are exact zeros). A frame
  // with a non-finite power takes the full sums, so 0 · inf still gives NaN.
  std::vector<std::size_t> first_column(n_mels_, 0), end_column(n_mels_, 0);
  for (std::size_t m = 0; m < n_mels_; ++m) {
    const double* row = filters_.data() + m * kWhisperFrequencyColumns;
    std::size_t k = 0;
    while (k < kWhisperFrequencyColumns && row[k] == 0.0) ++k;
    std::size_t end = kWhisperFrequencyColumns;
    while (end > k && row[end - 1] == 0.0) --end;
    first_column[m] = k;
    end_column[m] = end;
  }
  std::vector<double> logs(n_mels_ * frames);
  constexpr std::size_t kFramesPerTask = 128;
  ts::parallel_rows(frames, kFramesPerTask, [&](std::size_t begin_frame, std::size_t end_frame) {
    Fft fft(kWhisperFftSize);
    std::vector<float> frame(kWhisperFftSize);
    std::vector<double> power;
    for (std::size_t t = begin_frame; t < end_frame; ++t) {
      const std::size_t begin = kWhisperHop * t + kWhisperHop / 2;
      for (std::size_t i = 0; i < kWhisperFftSize; ++i) {
        frame[i] = begin + i < samples.size() ? samples[begin + i] : 0.0f;
      }
      fft.power_spectrum(frame, window, power);
      power[kWhisperFrequencyColumns - 1] = 0.0;
      bool finite = true;
      for (double p : power) finite = finite && std::isfinite(p);
      for (std::size_t m = 0; m < n_mels_; ++m) {
        const double* row = filters_.data() + m * kWhisperFrequencyColumns;
        double band = 0.0;
        const std::size_t from = finite ? first_column[m] : 0;
        const std::size_t to = finite ? end_column[m] : kWhisperFrequencyColumns;
        for (std::size_t k = from; k < to; ++k) band += row[k] * power[k];
        logs[m * frames + t] = std::log10(std::max(band, 1e-10));
      }
    }
  });

  ts::Tensor mel({1, n_mels_, frames});
  float* out = mel.mutable_data();
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    out[i] = static_cast<float>(logs[i]);
    if (!std::isnan(out[i])) top = std::max(top, out[i]);
  }
  const float floor = top - 8.0f;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const float v = std::isnan(out[i]) ? floor : std::max(out[i], floor);
    out[i] = (v + 4.0f) / 4.0f;
  }
  return mel;
}

}  // namespace zarvo::perception
