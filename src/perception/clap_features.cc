#include "perception/clap_features.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "perception/audio_features.h"

namespace zarvo::perception {

namespace {

constexpr double kEps = 2.220446049250313e-16;

double hz_to_mel(double hz, bool slaney) {
  return slaney ? hz_to_mel_slaney(hz) : 2595.0 * std::log10(1.0 + hz / 700.0);
}

double mel_to_hz(double mel, bool slaney) {
  return slaney ? mel_to_hz_slaney(mel) : 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

bool bank_fits(std::span<const float> bank, const ClapConfig& config) {
  return !bank.empty() && bank.size() == config.bins() * config.n_mels;
}

// Folds an index of the centre-padded signal back into [0, len) by
// reflection without repeating the edge sample.
std::size_t reflect(std::ptrdiff_t x, std::ptrdiff_t len) {
  while (x < 0 || x >= len) {
    if (x < 0) x = -x;
    if (x >= len) x = 2 * (len - 1) - x;
  }
  return static_cast<std::size_t>(x);
}

MelMatrix rows_of(const MelMatrix& m, std::size_t first, std::size_t count) {
  MelMatrix out{count, m.cols, {}};
  out.data.assign(m.data.begin() + static_cast<std::ptrdiff_t>(first * m.cols),
                  m.data.begin() + static_cast<std::ptrdiff_t>((first + count) * m.cols));
  return out;
}

// The time axis of `m` squeezed to `k` rows, both end rows aligned.
MelMatrix shrink(const MelMatrix& m, std::size_t k) {
  MelMatrix out{k, m.cols, std::vector<float>(k * m.cols)};
  const float g = k > 1 ? static_cast<float>(m.rows - 1) / static_cast<float>(k - 1) : 0.0f;
  for (std::size_t j = 0; j < k; ++j) {
    const float q = static_cast<float>(j) * g;
    const float fl = std::floor(q);
    const std::size_t lo = std::min(static_cast<std::size_t>(fl), m.rows - 1);
    const std::size_t hi = std::min(static_cast<std::size_t>(std::ceil(q)), m.rows - 1);
    const float w = q - fl;
    const float* a = m.row(lo);
    const float* b = m.row(hi);
    float* dst = out.data.data() + j * m.cols;
    for (std::size_t c = 0; c < m.cols; ++c) dst[c] = a[c] * (1.0f - w) + b[c] * w;
  }
  return out;
}

// `clip` brought to exactly `limit` samples (it is shorter and not empty).
std::vector<float> pad_to_limit(std::vector<float> clip, std::size_t limit, const std::string& mode) {
  const std::size_t n = clip.size();
  if (mode == "pad") {
    clip.resize(limit, 0.0f);
  } else if (mode == "repeat") {
    clip.reserve(limit);
    while (clip.size() < limit) {
      const std::size_t take = std::min(n, limit - clip.size());
      clip.insert(clip.end(), clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(take));
    }
  } else {
    const std::size_t copies = limit / n;
    clip.reserve(limit);
    for (std::size_t c = 1; c < copies; ++c) {
      clip.insert(clip.end(), clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(n));
    }
    clip.resize(limit, 0.0f);
  }
  return clip;
}

}  // namespace

std::size_t ClapConfig::clip_limit() const {
  const std::size_t rate = sample_rate;
  if (max_length_s != 0 && rate > std::numeric_limits<std::size_t>::max() / max_length_s) {
    return std::numeric_limits<std::size_t>::max();
  }
  return rate * max_length_s;
}

std::size_t ClapConfig::chunk_frames() const {
  return clip_limit() / std::max<std::size_t>(hop_length, 1) + 1;
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate) {
  if (source_rate == target_rate) return {samples.begin(), samples.end()};
  // A zero source rate gives a ratio of 0 and an unbounded length.
  if (source_rate == 0 || samples.empty()) return {};
  const float r = static_cast<float>(source_rate) / static_cast<float>(target_rate);
  const float length = std::ceil(static_cast<float>(samples.size()) / r);
  if (!(length > 0.0f)) return {};
  const std::size_t out_len = static_cast<std::size_t>(length);
  const std::size_t n = samples.size();
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const float p = static_cast<float>(i) * r;
    const float fl = std::floor(p);
    const std::size_t j = static_cast<std::size_t>(fl);
    const float f = p - fl;
    if (j + 1 < n) {
      out[i] = samples[j] * (1.0f - f) + samples[j + 1] * f;
    } else if (j < n) {
      out[i] = samples[j];
    } else {
      out[i] = 0.0f;
    }
  }
  return out;
}

std::vector<float> hann_window_periodic(std::size_t n) { return periodic_hann_window(n); }

std::vector<float> build_mel_filter_bank(const ClapConfig& config, bool slaney) {
  const std::size_t bins = config.bins();
  const std::size_t n_mels = config.n_mels;
  const double m_lo = hz_to_mel(config.f_min, slaney);
  const double m_hi = hz_to_mel(config.f_max, slaney);
  std::vector<double> h(n_mels + 2);
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i] = mel_to_hz(m_lo + static_cast<double>(i) * (m_hi - m_lo) / static_cast<double>(n_mels + 1),
                     slaney);
  }
  const double bin_hz =
      static_cast<double>(config.sample_rate) * 0.5 / static_cast<double>(std::max<std::size_t>(config.n_fft / 2, 1));
  std::vector<float> bank(bins * n_mels, 0.0f);
  for (std::size_t j = 0; j < n_mels; ++j) {
    const double below = std::max(std::abs(h[j + 1] - h[j]), kEps);
    const double above = std::max(std::abs(h[j + 2] - h[j + 1]), kEps);
    float scale = 1.0f;
    if (slaney && std::abs(h[j + 2] - h[j]) > kEps) scale = static_cast<float>(2.0 / (h[j + 2] - h[j]));
    for (std::size_t k = 0; k < bins; ++k) {
      const double c = static_cast<double>(k) * bin_hz;
      const double down = (c - h[j]) / below;
      const double up = (h[j + 2] - c) / above;
      const double weight = std::isnan(down) ? up : std::min(down, up);
      if (weight > 0.0) bank[k * n_mels + j] = static_cast<float>(weight) * scale;
    }
  }
  return bank;
}

Result<MelMatrix> compute_log_mel(std::span<const float> samples, const ClapConfig& config,
                                  bool slaney, std::span<const float> bank,
                                  std::span<const float> window) {
  const std::size_t n_mels = config.n_mels;
  if (samples.empty()) {
    const std::size_t rows = config.chunk_frames();
    return MelMatrix{rows, n_mels, std::vector<float>(rows * n_mels, 0.0f)};
  }
  const std::size_t n_fft = config.n_fft;
  if (n_fft < 2) {
    return make_errorf(ErrorKind::kInvalidInput, "CLAP fft_window_size is too small: {}", n_fft);
  }
  const std::size_t len = samples.size();
  const std::size_t pad = n_fft / 2;
  std::vector<float> padded(len + 2 * pad);
  if (len == 1) {
    std::fill(padded.begin(), padded.end(), samples[0]);
  } else {
    const auto n = static_cast<std::ptrdiff_t>(len);
    for (std::size_t i = 0; i < pad; ++i) {
      padded[i] = samples[reflect(static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(pad), n)];
      padded[pad + len + i] = samples[reflect(n + static_cast<std::ptrdiff_t>(i), n)];
    }
    std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
  }
  const std::size_t hop = std::max<std::size_t>(config.hop_length, 1);
  const std::size_t frames = (padded.size() - n_fft) / hop + 1;

  std::vector<float> own_bank, own_window;
  if (!bank_fits(bank, config)) {
    own_bank = build_mel_filter_bank(config, slaney);
    bank = own_bank;
  }
  if (window.size() != n_fft) {
    own_window = hann_window_periodic(n_fft);
    window = own_window;
  }

  const std::size_t bins = config.bins();
  // Each triangular filter covers a few bins; summing only over its non-zero
  // run gives the same sums (the skipped terms are exact zeros) at a fraction
  // of the cost. A frame with a non-finite power takes the full sums so that
  // 0 · inf still turns the energy into NaN.
  std::vector<std::size_t> first_bin(n_mels, 0), end_bin(n_mels, 0);
  for (std::size_t j = 0; j < n_mels; ++j) {
    std::size_t k = 0;
    while (k < bins && bank[k * n_mels + j] == 0.0f) ++k;
    first_bin[j] = k;
    std::size_t end = bins;
    while (end > k && bank[(end - 1) * n_mels + j] == 0.0f) --end;
    end_bin[j] = end;
  }
  Fft fft(n_fft);
  std::vector<double> power;
  std::vector<float> power32(bins);
  MelMatrix mel{frames, n_mels, std::vector<float>(frames * n_mels)};
  for (std::size_t t = 0; t < frames; ++t) {
    fft.power_spectrum(std::span<const float>(padded).subspan(t * hop, n_fft), window, power);
    bool finite = true;
    for (std::size_t k = 0; k < bins; ++k) {
      power32[k] = static_cast<float>(power[k]);
      finite = finite && std::isfinite(power32[k]);
    }
    float* row = mel.data.data() + t * n_mels;
    for (std::size_t j = 0; j < n_mels; ++j) {
      float e = 0.0f;
      const std::size_t from = finite ? first_bin[j] : 0;
      const std::size_t to = finite ? end_bin[j] : bins;
      for (std::size_t k = from; k < to; ++k) e += power32[k] * bank[k * n_mels + j];
      row[j] = std::isnan(e) ? -100.0f : 10.0f * std::log10(std::max(e, 1e-10f));
    }
  }
  return mel;
}

ClipTensor stack_single_mel(const MelMatrix& mel) {
  return ClipTensor{1, mel.rows, mel.cols, mel.data};
}

Result<ClipTensor> stack_mels(MelMatrix a, MelMatrix b, MelMatrix c, MelMatrix d) {
  const auto same = [&](const MelMatrix& m) { return m.rows == a.rows && m.cols == a.cols; };
  if (!same(b) || !same(c) || !same(d)) {
    return make_error("CLAP mel stack shapes do not match", ErrorKind::kInvalidInput);
  }
  ClipTensor tensor{4, a.rows, a.cols, std::move(a.data)};
  tensor.data.reserve(tensor.data.size() * 4);
  for (const MelMatrix* m : {&b, &c, &d}) tensor.data.insert(tensor.data.end(), m->data.begin(), m->data.end());
  return tensor;
}

Result<ClipTensor> stack_repeated_mel(const MelMatrix& mel) {
  return stack_mels(mel, mel, mel, mel);
}

Result<ClipFeatures> prepare_clip_features(std::span<const float> samples, std::uint32_t rate,
                                           const ClapConfig& config, std::span<const float> htk_bank,
                                           std::span<const float> slaney_bank,
                                           std::span<const float> window) {
  std::vector<float> clip = rate == config.sample_rate
                                ? std::vector<float>(samples.begin(), samples.end())
                                : resample_linear(samples, rate, config.sample_rate);
  const std::size_t limit = config.clip_limit();
  if (clip.empty()) clip.assign(std::max<std::size_t>(limit, 1), 0.0f);
  const std::size_t n = clip.size();
  ClipFeatures features;
  features.longer = n > limit;

  if (n > limit) {
    if (config.truncation == "rand_trunc") {
      const std::size_t start = (n - limit) / 2;
      ZARVO_ASSIGN_OR_RETURN(MelMatrix mel,
                             compute_log_mel(std::span<const float>(clip).subspan(start, limit), config,
                                             true, slaney_bank, window));
      features.tensor = stack_single_mel(mel);
      return features;
    }
    ZARVO_ASSIGN_OR_RETURN(MelMatrix mel, compute_log_mel(clip, config, false, htk_bank, window));
    const std::size_t k = config.chunk_frames();
    if (k < mel.rows) {
      const std::size_t v = mel.rows - k;
      ZARVO_ASSIGN_OR_RETURN(features.tensor, stack_mels(shrink(mel, k), rows_of(mel, 0, k),
                                                         rows_of(mel, v / 2, k), rows_of(mel, v, k)));
    } else {
      ZARVO_ASSIGN_OR_RETURN(features.tensor, stack_repeated_mel(mel));
    }
    return features;
  }

  if (n < limit) clip = pad_to_limit(std::move(clip), limit, config.padding);
  if (config.truncation == "fusion") {
    ZARVO_ASSIGN_OR_RETURN(MelMatrix mel, compute_log_mel(clip, config, false, htk_bank, window));
    ZARVO_ASSIGN_OR_RETURN(features.tensor, stack_repeated_mel(mel));
  } else {
    ZARVO_ASSIGN_OR_RETURN(MelMatrix mel, compute_log_mel(clip, config, true, slaney_bank, window));
    features.tensor = stack_single_mel(mel);
  }
  return features;
}

}  // namespace zarvo::perception
