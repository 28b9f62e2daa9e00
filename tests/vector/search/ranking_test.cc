/*
 * Runs small hit lists through the ranking and compares the result as one string. Rows with the
 * same video and time are one frame and leave one row; the frames are then ordered by score, and
 * by distance where scores tie.
 */
#include "vector/search/ranking.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zarvo::vector {
namespace {

SearchVectorMatch hit(std::string video, double t, float score, float distance, VisualSearchCoverageTier tier) {
  SearchVectorMatch m;
  m.video_id = std::move(video);
  m.start_time = t;
  m.score = score;
  m.distance = distance;
  m.coverage_tier = tier;
  return m;
}

// Four characters of the time are kept, so 5.2 prints as "5.20"; the last letter tells a dense row
// (d) from a canonical one (c).
std::string order(const std::vector<SearchVectorMatch>& matches) {
  std::string out;
  for (const auto& m : matches) {
    out += m.video_id + "@" + std::to_string(m.start_time).substr(0, 4) +
           (m.coverage_tier == VisualSearchCoverageTier::kDense ? "d" : "c") + " ";
  }
  return out;
}

TEST(RankSearchMatchesTest, EachFrameOnceAtItsBetterRow) {
  using enum VisualSearchCoverageTier;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the second case the rows at 5.2 have distances 0.95 and 0.88: the dense one stays, and its
  // score 0.5 puts it ahead of the 0.3 at 6.0. At equal distance the canonical row stays.
  struct Case {
    const char* name;
    std::vector<SearchVectorMatch> matches;
    std::string want;
  } cases[] = {
      {"canonical and dense rows of one frame, same distance",
       {hit("v", 5.2, 0.4f, 0.9f, kCanonical), hit("v", 5.2, 0.4f, 0.9f, kDense), hit("v", 8.0, 0.3f, 0.91f, kDense)},
       "v@5.20c v@8.00d "},
      {"the dense row is nearer: it stands for the frame",
       {hit("v", 5.2, 0.2f, 0.95f, kCanonical), hit("v", 6.0, 0.3f, 0.93f, kCanonical),
        hit("v", 5.2, 0.5f, 0.88f, kDense)},
       "v@5.20d v@6.00c "},
      {"scores at 0 are ordered by distance, nearest first",
       {hit("v", 1.0, 0.0f, 0.995f, kCanonical), hit("v", 2.0, 0.0f, 0.981f, kCanonical),
        hit("v", 3.0, 0.0f, 0.99f, kCanonical)},
       "v@2.00c v@3.00c v@1.00c "},
      {"the same time in two videos is two frames",
       {hit("a", 4.0, 0.5f, 0.9f, kCanonical), hit("b", 4.0, 0.5f, 0.9f, kCanonical)}, "a@4.00c b@4.00c "},
      {"NaN times name no frame; NaN scores rank last",
       {hit("v", nan, 0.5f, 0.9f, kCanonical), hit("v", nan, 0.5f, 0.9f, kDense), hit("v", 1.0, nan, 0.9f, kCanonical),
        hit("v", 2.0, 0.6f, 0.9f, kCanonical)},
       "v@2.00c v@nanc v@nand v@1.00c "},
  };
  // The ranking changes the vector in place, so the cases are taken by non-const reference.
  for (Case& c : cases) {
    rank_search_matches(c.matches);
    EXPECT_EQ(order(c.matches), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::vector
