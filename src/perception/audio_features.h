// Building blocks of log-mel audio front ends (Whisper, CLAP): the periodic
// Hann window, a power spectrum over KissFFT for any frame length, and
// area-normalised mel filter banks on the Slaney scale. Each front end keeps
// its own framing, padding and log rules; these pieces only compute.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace zarvo::perception {

// w(i) = 0.5 · (1 − cos(2πi/n)), i = 0 … n − 1.
std::vector<float> periodic_hann_window(std::size_t n);

// An unnormalised forward complex FFT of one fixed length. Not thread-safe:
// one per thread (the plan holds scratch space).
class Fft {
 public:
  explicit Fft(std::size_t n);
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t size() const { return n_; }
  // Transforms `frame` (n real values) into n complex bins.
  void forward_real(std::span<const float> frame, std::vector<std::complex<float>>& out);
  // |X(k)|² for k = 0 … n/2 of `frame` multiplied by `window` (both n long).
  void power_spectrum(std::span<const float> frame, std::span<const float> window,
                      std::vector<double>& power);

 private:
  struct Plan;
  std::size_t n_;
  std::unique_ptr<Plan> plan_;
  std::vector<float> windowed_;
};

// Slaney's mel scale: linear (3f/200) below 1 kHz, logarithmic above.
double hz_to_mel_slaney(double hz);
double mel_to_hz_slaney(double mel);

// Triangular filters with area normalisation (2 / (f(m+2) − f(m))) over the
// n_fft/2 + 1 bins of k·sample_rate/n_fft Hz, with n_mels + 2 edge points
// evenly spaced in mel between f_min and f_max. Row-major n_mels × bins.
std::vector<double> slaney_mel_filters(std::size_t n_mels, double sample_rate, std::size_t n_fft,
                                       double f_min, double f_max);

}  // namespace zarvo::perception
