/*
 * Pure arithmetic for a search: one function maps a raw distance to a score by vector kind, the
 * other decides how many candidates to request per table.
 */
#include "vector/search/score.h"

#include <algorithm>
#include <cmath>

namespace zarvo::vector {
namespace {

// The argument order matters: std::max(0.0f, x) returns 0 for a NaN x, so NaN becomes 0.
float clamp01(float x) { return std::min(1.0f, std::max(0.0f, x)); }

// The two dot-product bands: a steep ramp over `ramp_width` up to `knee_score`
// at `knee`, then a shallow rise of `rise_score` over `rise_width`.
float dot_band_score(float distance, float knee, float ramp_width, float knee_score,
                     float rise_score, float rise_width) {
  if (!std::isfinite(distance)) return 0.0f;
  if (distance < 0.0f) return distance < -1.0f ? 1.0f : -distance;
  const float s = clamp01(1.0f - distance);
  if (s <= 0.02f) return 0.0f;
  float score;
  if (s <= knee) {
    // Both callers pass a ramp_width of knee - 0.02, so the bands meet at knee_score. For
    // DotNarrow, distance 0.93 gives s = 0.07 and a score of 0.8 * 0.05 / 0.1 = 0.4.
    score = knee_score * (s - 0.02f) / ramp_width;
  } else {
    score = knee_score +
            rise_score * std::min(1.0f, std::max(0.0f, (s - knee) / rise_width));
  }
  if (!std::isfinite(score)) return 0.0f;
  return clamp01(score);
}

}  // namespace

float score_from_distance(SearchVectorKind kind, float distance) {
  switch (kind) {
    case SearchVectorKind::L2Linear:
      // Without this return clamp01 would turn NaN into 0.
      if (std::isnan(distance)) return distance;
      return clamp01((2.0f - distance) * 0.5f);
    case SearchVectorKind::DotNarrow:
      return dot_band_score(distance, 0.12f, 0.1f, 0.8f, 0.2f, 0.88f);
    case SearchVectorKind::DotWide:
      return dot_band_score(distance, 0.30f, 0.28f, 0.75f, 0.25f, 0.35f);
  }
  return 0.0f;
}

std::size_t per_table_limit(std::size_t limit, std::size_t table_count,
                            const std::size_t* allowed_id_count) {
  const std::size_t l = std::max<std::size_t>(1, limit);
  const std::size_t t = std::max<std::size_t>(1, table_count);
  const std::size_t f =
      allowed_id_count ? std::max<std::size_t>(1, *allowed_id_count) : l;
  // With limit 10, 4 tables and no id set, ceil(3.75) = 4 gives a spread of 24, above the floor of
  // 10; 100 allowed ids would raise the result to 100.
  const double quotient = std::ceil(1.5 * static_cast<double>(l) / static_cast<double>(t));
  // Anything past the cap is the cap; this also keeps the product in range.
  std::size_t spread = kMaxCandidatesPerTable;
  if (quotient < static_cast<double>(kMaxCandidatesPerTable)) {
    spread = 6 * std::max<std::size_t>(1, static_cast<std::size_t>(quotient));
  }
  const std::size_t floor = std::min(kMaxCandidatesPerTable, f);
  return std::min(kMaxCandidatesPerTable, std::max(floor, spread));
}

}  // namespace zarvo::vector
