#include "vector/search/ranking.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace zarvo::vector {
namespace {

// -1 when a ranks before b, 1 when after, 0 when equal; a NaN ranks after
// every number and equal to another NaN.
int compare_nan_last(double a, double b, bool higher_first) {
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a == b) return 0;
  return (a > b) == higher_first ? -1 : 1;
}

}  // namespace

void rank_search_matches(std::vector<SearchVectorMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const SearchVectorMatch& a, const SearchVectorMatch& b) {
    if (int c = compare_nan_last(a.score, b.score, /*higher_first=*/true)) return c < 0;
    if (int c = compare_nan_last(a.distance, b.distance, /*higher_first=*/false)) return c < 0;
    return compare_nan_last(a.start_time, b.start_time, /*higher_first=*/false) < 0;
  });
  // A frame is a video's time; a NaN time names no frame and is kept.
  std::set<std::pair<std::string, double>> seen;
  std::vector<SearchVectorMatch> kept;
  kept.reserve(matches.size());
  for (SearchVectorMatch& m : matches) {
    if (!std::isnan(m.start_time) && !seen.emplace(m.video_id, m.start_time).second) continue;
    kept.push_back(std::move(m));
  }
  matches = std::move(kept);
}

}  // namespace zarvo::vector
