/*
 * Builds a sorted, limited list of timestamps to look at in a video, filters such a list by where
 * pictures exist, and offers small comparison helpers. build_moment_prescan_sample_points gathers
 * points first, then sorts, spaces, clamps and thins them, and the later steps rely on that order.
 * picture_timeline turns raw picture times into a PictureTimeline, which points_with_pictures
 * reads to drop points in its gaps or past its end. The functions share no state.
 */
#include "ingestion/prescan/prescan_sample_points.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zarvo::ingestion::prescan {
namespace {

constexpr std::uint64_t kMaxGridPoints = 1'000'000;

// ceil(duration / interval) as a count: 0 when not a number or negative,
// saturating at the top.
std::uint64_t sample_target(double duration, double interval) {
  const double target = std::ceil(duration / interval);
  if (!(target > 0)) return 0;
  // The limit rounds up to 2^64 as a double, which the integer cannot hold, so equality must
  // saturate too; casting such a value would be undefined.
  if (target >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(target);
}

std::size_t sample_cap(std::uint64_t target) {
  if (target < 30) return kSmallVideoSampleCap;
  // Comparing before multiplying keeps a saturated target from overflowing. The ranges join up: a
  // target of 30 gives 120 and one of 600 gives 2400.
  if (target > kSampleCap / 4) return kSampleCap;
  return static_cast<std::size_t>(target * 4);
}

}  // namespace

std::vector<double> build_moment_prescan_sample_points(const std::vector<CompressedDomainCut>& cuts,
                                                       double duration, double interval) {
  // fmax returns its other argument when one is NaN, so a NaN interval becomes 1.5.
  interval = std::fmin(12.0, std::fmax(1.5, interval));
  std::vector<double> points{0.0};
  if (duration > 0 && duration > interval) {
    // A nonsense duration (a broken file can claim 1e300 s) must not make
    // the grid unbounded; a million points cover weeks of video.
    for (std::uint64_t k = 1; k <= kMaxGridPoints; ++k) {
      const double t = static_cast<double>(k) * interval;
      if (!(t < duration)) break;
      points.push_back(t);
    }
  }
  for (const auto& cut : cuts) {
    const double w = std::fmax(cut.window_seconds, 0.5);
    const double t = cut.timestamp_seconds;
    points.push_back(t);
    points.push_back(std::fmax(t - w, 0.0));
    points.push_back(t + w);
  }
  if (duration > 0) points.push_back(duration);
  // NaN would break the ordering the sort needs, so non-finite values go first; an infinite
  // duration pushed above is dropped here too.
  std::erase_if(points, [](double t) { return !std::isfinite(t); });
  std::stable_sort(points.begin(), points.end());

  // An interval of 3 s gives a gap of 0.375 s; 1.5 s is raised to 0.25 and 12 s lowered to 0.5.
  const double min_gap = std::fmin(0.5, std::fmax(0.25, 0.125 * interval));
  std::vector<double> kept;
  kept.reserve(points.size());
  for (double t : points) {
    if (kept.empty() || t - kept.back() >= min_gap) kept.push_back(t);
  }
  // std::clamp needs a low bound no greater than the high one, so a negative or NaN duration
  // becomes 0.
  const double upper = std::fmax(duration, 0.0);
  for (double& t : kept) t = std::clamp(t, 0.0, upper);

  const std::size_t cap = sample_cap(sample_target(duration, interval));
  if (kept.size() <= cap) return kept;
  const std::size_t count = kept.size();
  // Rounds up: 300 points with a cap of 120 give a stride of 3. Index 299 is off the stride but is
  // still considered, so that the end is covered.
  const std::size_t stride = (count + cap - 1) / cap;
  std::vector<double> out{kept.front()};
  for (std::size_t i = 1; i < count; ++i) {
    if (i % stride != 0 && i != count - 1) continue;
    if (kept[i] - out.back() >= min_gap / 2.0) out.push_back(kept[i]);
  }
  return out;
}

PictureTimeline picture_timeline(std::vector<double> picture_times, double stated_duration) {
  PictureTimeline timeline;
  std::erase_if(picture_times, [](double t) { return !std::isfinite(t); });
  if (picture_times.empty()) return timeline;
  std::sort(picture_times.begin(), picture_times.end());
  timeline.known = true;
  timeline.first = picture_times.front();
  // One picture's span: the median step between pictures (a gap does not
  // move it), a 25th of a second for a single picture.
  std::vector<double> steps;
  for (std::size_t i = 1; i < picture_times.size(); ++i) {
    const double step = picture_times[i] - picture_times[i - 1];
    if (step > 0) steps.push_back(step);
    if (step > kPictureGapSeconds) timeline.gaps.emplace_back(picture_times[i - 1], picture_times[i]);
  }
  double span = 1.0 / 25.0;
  if (!steps.empty()) {
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    // Steps of 0.04, 0.04 and 3600 s give 0.04. Two pictures an hour apart have only the long
    // step, so the cap holds the span to 60 s.
    span = std::min(steps[steps.size() / 2], kPictureGapSeconds);
  }
  timeline.end = picture_times.back() + span;
  constexpr double kShortBySeconds = 10.0;
  constexpr double kShortByShare = 0.10;
  // Both limits must be passed: ending at 3500 s of 3600 s misses 100 s, which is under 10 % and
  // so is not reported.
  const double missing = stated_duration - timeline.end;
  if (std::isfinite(stated_duration) && missing > kShortBySeconds && missing > kShortByShare * stated_duration) {
    timeline.truncation = fmt::format("{}pictures end at {:.0f} s of {:.0f} s", kDamagedOrIncomplete, timeline.end,
                                      stated_duration);
  }
  return timeline;
}

std::vector<double> points_with_pictures(const std::vector<double>& points, const PictureTimeline& timeline,
                                         double margin) {
  if (!timeline.known) return points;
  std::vector<double> kept;
  kept.reserve(points.size());
  for (double t : points) {
    if (t > timeline.end + margin) continue;
    // With a margin of 1, a gap from 100 to 200 drops only points strictly between 101 and 199.
    const bool in_gap = std::any_of(timeline.gaps.begin(), timeline.gaps.end(), [&](const auto& gap) {
      return t > gap.first + margin && t < gap.second - margin;
    });
    if (!in_gap) kept.push_back(t);
  }
  return kept;
}

const CompressedDomainCut* nearest_cut_for_timestamp(const std::vector<CompressedDomainCut>& cuts,
                                                     double seconds) {
  if (cuts.empty()) return nullptr;
  // The binary search finds the first cut at or after `seconds`, so only it and its predecessor
  // can be nearest. The returned pointer refers into `cuts` and lives no longer than its elements.
  const auto it = std::partition_point(cuts.begin(), cuts.end(), [seconds](const auto& cut) {
    return cut.timestamp_seconds < seconds;
  });
  const auto idx = static_cast<std::size_t>(it - cuts.begin());
  if (idx == 0) return &cuts.front();
  if (idx == cuts.size()) return &cuts.back();
  const double after = std::fabs(cuts[idx].timestamp_seconds - seconds);
  const double before = std::fabs(cuts[idx - 1].timestamp_seconds - seconds);
  return after < before ? &cuts[idx] : &cuts[idx - 1];
}

float signature_delta(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<float>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  }
  return std::clamp(sum / static_cast<float>(n) / 255.0f, 0.0f, 1.0f);
}

float mean_slice(std::span<const float> values) {
  if (values.empty()) return 0;
  float sum = 0;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

}  // namespace zarvo::ingestion::prescan
