/*
 * Computes the numeric parts of a log-mel front end: a Hann window, FFT power spectra and a mel
 * filter matrix. An Fft allocates its KissFFT plans and scratch buffers once for a fixed length,
 * and each transform overwrites those buffers, so calls on one object must not overlap. The filter
 * matrix has n_fft/2 + 1 columns, which matches the length of the power spectrum for the same
 * size.
 */
#include "perception/audio_features.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <cstdlib>

namespace zarvo::perception {

namespace {
// Callers size frames from the plan they hold; a mismatch is a bug, and
// reading past a buffer is worse than stopping.
void require(bool invariant) {
  if (!invariant) std::abort();
}
}  // namespace

std::vector<float> periodic_hann_window(std::size_t n) {
  std::vector<float> window(n);
  // Dividing by n rather than n − 1 makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, and the
  // closing zero belongs to the next period.
  for (std::size_t i = 0; i < n; ++i) {
    window[i] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n))));
  }
  return window;
}

// A real input of even length also gets KissFFT's real transform, which
// computes the half spectrum the power needs at about half the cost of the
// complex one.
struct Fft::Plan {
  kiss_fft_cfg cfg = nullptr;
  kiss_fftr_cfg real_cfg = nullptr;
  std::vector<kiss_fft_cpx> in, out;
  std::vector<float> real_in;
  // real_cfg is still null for odd lengths; freeing null does nothing.
  ~Plan() {
    kiss_fft_free(cfg);
    kiss_fftr_free(real_cfg);
  }
};

Fft::Fft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>()) {
  plan_->cfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  require(plan_->cfg != nullptr);
  plan_->in.resize(n);
  plan_->out.resize(n);
  // KissFFT's real transform accepts even lengths only, so real_cfg stays null for odd n and
  // power_spectrum takes the complex path.
  if (n % 2 == 0 && n >= 2) {
    plan_->real_cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    require(plan_->real_cfg != nullptr);
    plan_->real_in.resize(n);
  }
}

Fft::~Fft() = default;

void Fft::forward_real(std::span<const float> frame, std::vector<std::complex<float>>& out) {
  require(frame.size() == n_);
  for (std::size_t i = 0; i < n_; ++i) plan_->in[i] = kiss_fft_cpx{frame[i], 0.0f};
  kiss_fft(plan_->cfg, plan_->in.data(), plan_->out.data());
  out.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) out[i] = {plan_->out[i].r, plan_->out[i].i};
}

void Fft::power_spectrum(std::span<const float> frame, std::span<const float> window,
                         std::vector<double>& power) {
  require(frame.size() == n_ && window.size() == n_);
  if (plan_->real_cfg != nullptr) {
    for (std::size_t i = 0; i < n_; ++i) plan_->real_in[i] = frame[i] * window[i];
    kiss_fftr(plan_->real_cfg, plan_->real_in.data(), plan_->out.data());
  } else {
    for (std::size_t i = 0; i < n_; ++i) plan_->in[i] = kiss_fft_cpx{frame[i] * window[i], 0.0f};
    kiss_fft(plan_->cfg, plan_->in.data(), plan_->out.data());
  }
  // Both paths fill at least these bins of `out`: n = 400 gives 201, n = 5 gives 3. The rest of a
  // real signal's spectrum mirrors them.
  power.resize(n_ / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) {
    const double re = plan_->out[k].r;
    const double im = plan_->out[k].i;
    power[k] = re * re + im * im;
  }
}

namespace {
constexpr double kMinLogHz = 1000.0;
constexpr double kMinLogMel = 15.0;  // 3 · 1000 / 200
// 27 logarithmic steps span a factor of 6.4, so 6400 Hz lies at mel 15 + 27 = 42.
const double kLogStep = std::log(6.4) / 27.0;
}  // namespace

double hz_to_mel_slaney(double hz) {
  if (hz < kMinLogHz) return 3.0 * hz / 200.0;
  return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

double mel_to_hz_slaney(double mel) {
  // The branches meet at mel 15, where 200 · 15 / 3 = 1000 Hz, so the inverse switches at the same
  // point as the forward mapping.
  if (mel < kMinLogMel) return 200.0 * mel / 3.0;
  return kMinLogHz * std::exp(kLogStep * (mel - kMinLogMel));
}

std::vector<double> slaney_mel_filters(std::size_t n_mels, double sample_rate, std::size_t n_fft,
                                       double f_min, double f_max) {
  const std::size_t bins = n_fft / 2 + 1;
  const double mel_lo = hz_to_mel_slaney(f_min);
  const double mel_hi = hz_to_mel_slaney(f_max);
  // Filter m uses edges m, m + 1 and m + 2, so neighbours overlap and n_mels filters need two
  // extra points.
  std::vector<double> edges(n_mels + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const double mel = mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) /
                                    static_cast<double>(n_mels + 1);
    edges[i] = mel_to_hz_slaney(mel);
  }
  std::vector<double> filters(n_mels * bins, 0.0);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
    const double norm = 2.0 / (upper - lower);
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sample_rate / static_cast<double>(n_fft);
      const double rising = (f - lower) / (centre - lower);
      const double falling = (upper - f) / (upper - centre);
      // The smaller slope is the triangle's height at f. It is negative outside lower..upper,
      // which the max turns into 0.
      filters[m * bins + k] = std::max(0.0, std::min(rising, falling)) * norm;
    }
  }
  return filters;
}

}  // namespace zarvo::perception
