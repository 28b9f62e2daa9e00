/*
 * Pins two pure functions with tables of worked values. One turns a distance into a score from 0
 * to 1 by a curve that depends on the search kind; the other sets how many rows to ask of each
 * table.
 */
#include "vector/search/score.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zarvo::vector {
namespace {

TEST(ScoreFromDistanceTest, CalibrationTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Both dot curves are two straight pieces. Narrow gives 0.8 * (s - 0.02) / 0.10 up to s = 0.12,
  // then climbs from 0.8 to 1 at s = 1: s = 0.56 gives 0.8 + 0.2 * 0.44 / 0.88 = 0.9. Wide bends
  // at s = 0.30 and is full at 0.65. A negative distance is itself the negated score, capped at 1.
  // Linear is 1 - d / 2, clamped.
  struct Case {
    SearchVectorKind kind;
    float distance;
    float want;
  } cases[] = {
      // Narrow band: similarity s = 1 - d.
      {SearchVectorKind::DotNarrow, 0.98f, 0.0f},   // s = 0.02
      {SearchVectorKind::DotNarrow, 0.93f, 0.4f},   // s = 0.07
      {SearchVectorKind::DotNarrow, 0.88f, 0.8f},   // s = 0.12
      {SearchVectorKind::DotNarrow, 0.44f, 0.9f},   // s = 0.56
      {SearchVectorKind::DotNarrow, 0.0f, 1.0f},
      {SearchVectorKind::DotNarrow, 1.5f, 0.0f},    // s clamped to 0
      {SearchVectorKind::DotNarrow, -0.5f, 0.5f},   // negated similarity
      {SearchVectorKind::DotNarrow, -2.0f, 1.0f},
      {SearchVectorKind::DotNarrow, inf, 0.0f},
      {SearchVectorKind::DotNarrow, nan, 0.0f},
      // Wide band.
      {SearchVectorKind::DotWide, 0.98f, 0.0f},
      {SearchVectorKind::DotWide, 0.84f, 0.375f},   // s = 0.16
      {SearchVectorKind::DotWide, 0.70f, 0.75f},    // s = 0.30
      {SearchVectorKind::DotWide, 0.525f, 0.875f},  // s = 0.475
      {SearchVectorKind::DotWide, 0.35f, 1.0f},     // s = 0.65
      {SearchVectorKind::DotWide, 0.1f, 1.0f},
      {SearchVectorKind::DotWide, -inf, 0.0f},
      // Linear.
      {SearchVectorKind::L2Linear, 0.0f, 1.0f},
      {SearchVectorKind::L2Linear, 1.0f, 0.5f},
      {SearchVectorKind::L2Linear, 2.0f, 0.0f},
      {SearchVectorKind::L2Linear, 7.0f, 0.0f},
      {SearchVectorKind::L2Linear, -4.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " d=" << c.distance);
    EXPECT_NEAR(score_from_distance(c.kind, c.distance), c.want, 1e-5f);
  }
  // Checked apart from the table because NaN is near no number. The linear kind passes NaN on,
  // where the narrow one gives 0.
  EXPECT_TRUE(std::isnan(score_from_distance(SearchVectorKind::L2Linear, nan)));
}

TEST(PerTableLimitTest, LimitTable) {
  // The cases hold pointers to these counts, since null (no set of allowed videos) differs from a
  // count of 0 (an empty set).
  const std::size_t one = 1;
  const std::size_t none = 0;
  const std::size_t huge = 1000;
  struct Case {
    std::size_t limit;
    std::size_t tables;
    const std::size_t* allowed;
    std::size_t want;
  } cases[] = {
      {200, 1, &one, 256},       // 6 * 300 capped
      {200, 2, &one, 256},       // 6 * 150 capped
      {10, 4, nullptr, 24},      // 6 * ceil(3.75)
      {10, 20, nullptr, 10},     // the floor L beats 6
      {0, 1, nullptr, 12},       // limit 0 acts as 1: 6 * ceil(1.5)
      {0, 0, nullptr, 12},       // no tables counts as one
      {1, 50, &none, 6},         // an empty set floors at 1
      {1, 50, &huge, 256},       // a large set floors at the cap
      {std::size_t(-1), 1, nullptr, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.tables);
    EXPECT_EQ(per_table_limit(c.limit, c.tables, c.allowed), c.want);
  }
}

}  // namespace
}  // namespace zarvo::vector
