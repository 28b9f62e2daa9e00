#include "ingestion/steps/audio_windows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "base/json/float_format.h"

namespace zarvo::ingestion::steps {
namespace {

// Float to index the way a saturating cast does: NaN and negatives give 0,
// values past the largest index give the largest index.
std::size_t saturating_index(double x) {
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(x);
}

// a < b where a NaN on either side counts as equal.
bool ordered_less(double a, double b) { return a < b; }

}  // namespace

std::span<const float> slice_audio_window(std::span<const float> samples, std::uint32_t sample_rate,
                                          double start, double end) {
  // A NaN bound does not make "start >= end" true, so it passes this test.
  if (samples.empty() || sample_rate == 0 || start >= end) return {};
  const double rate = sample_rate;
  const std::size_t first = saturating_index(std::floor(std::fmax(start, 0.0) * rate));
  // fmax ignores a NaN operand: a NaN end gives the start.
  std::size_t last = saturating_index(std::ceil(std::fmax(end, start) * rate));
  last = std::min(last, samples.size());
  if (last <= first) return {};
  return samples.subspan(first, last - first);
}

void dedupe_sorted_audio_windows(std::vector<AudioWindow>& windows) {
  if (windows.size() < 2) return;
  std::stable_sort(windows.begin(), windows.end(), [](const AudioWindow& a, const AudioWindow& b) {
    if (ordered_less(a.first, b.first)) return true;
    if (ordered_less(b.first, a.first)) return false;
    return ordered_less(a.second, b.second);
  });
  std::vector<AudioWindow> kept;
  kept.reserve(windows.size());
  for (const AudioWindow& w : windows) {
    if (!kept.empty()) {
      const AudioWindow& last = kept.back();
      if (std::fabs(w.first - last.first) < 0.01 && std::fabs(w.second - last.second) < 0.01) continue;
    }
    kept.push_back(w);
  }
  windows = std::move(kept);
}

std::string format_audio_window_label(double start, double end) {
  return fmt::format("Audio window {}s-{}s", json::fixed(start, 1), json::fixed(end, 1));
}

}  // namespace zarvo::ingestion::steps
