/*
 * Feeds sequences of queue depths to a QueueDepthMonitor and checks which events come out and at
 * which take. A helper runs one fresh monitor over a whole sequence and tallies its events by
 * kind. The monitor keeps its state between calls, so the order of the depths matters as much as
 * their values.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "db/queue_depth_monitor.h"

namespace zarvo::db {
namespace {

struct Tally {
  int watermarks = 0;
  int warnings = 0;
  std::vector<int> criticals;  // 1-based take numbers
};

Tally run(const std::vector<std::uint64_t>& depths) {
  QueueDepthMonitor monitor;
  Tally tally;
  for (std::size_t i = 0; i < depths.size(); ++i) {
    // One observation can yield several events, so each one is counted separately.
    for (const auto& event : monitor.observe(depths[i])) {
      switch (event.kind) {
        case QueueDepthEventKind::kHighWatermark: ++tally.watermarks; break;
        case QueueDepthEventKind::kPersistentlyHigh: ++tally.warnings; break;
        case QueueDepthEventKind::kSustainedCritical:
          tally.criticals.push_back(static_cast<int>(i + 1));
          break;
      }
    }
  }
  return tally;
}

std::vector<std::uint64_t> repeat(std::uint64_t depth, int times) {
  return std::vector<std::uint64_t>(times, depth);
}

TEST(QueueDepthMonitorTest, WatermarkRisesOnlyAboveItsLastValue) {
  QueueDepthMonitor monitor;
  EXPECT_TRUE(monitor.observe(0).empty());
  auto events = monitor.observe(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, QueueDepthEventKind::kHighWatermark);
  EXPECT_EQ(events[0].high_watermark, 1u);
  EXPECT_TRUE(monitor.observe(1).empty());
  EXPECT_TRUE(monitor.observe(0).empty());
}

TEST(QueueDepthMonitorTest, HighAndCriticalDepthTicks) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> depths;
    int warnings;
    std::vector<int> criticals;
  };
  // Eleven takes at 384, one at 383 and twelve more at 384 make 24 takes, for which one warning is
  // expected.
  auto reset_between = repeat(384, 11);
  reset_between.push_back(383);
  auto more = repeat(384, 12);
  reset_between.insert(reset_between.end(), more.begin(), more.end());
  // The depths sit on the edges: 447 stays short of critical even for 200 takes, while 448 reports
  // at take 48, then at 48 + 36 = 84 and 84 + 36 = 120.
  const Case cases[] = {
      {"eleven high takes", repeat(384, 11), 0, {}},
      {"twelfth high take warns once", repeat(384, 13), 1, {}},
      {"383 resets, 384 counts", reset_between, 1, {}},
      {"high but not critical never escalates", repeat(447, 200), 1, {}},
      {"critical at the 48th, then every 36", repeat(448, 48 + 36 + 36), 1, {48, 84, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tally tally = run(c.depths);
    // In each case the first depth is also the largest, so the watermark rises just once.
    EXPECT_EQ(tally.watermarks, 1);
    EXPECT_EQ(tally.warnings, c.warnings);
    EXPECT_EQ(tally.criticals, c.criticals);
  }
}

TEST(QueueDepthMonitorTest, DropBelowHighReArmsTheWarning) {
  // Two runs of twelve high takes, split by a depth of 10, give one warning each.
  auto depths = repeat(400, 12);
  depths.push_back(10);
  auto again = repeat(400, 12);
  depths.insert(depths.end(), again.begin(), again.end());
  EXPECT_EQ(run(depths).warnings, 2);
}

}  // namespace
}  // namespace zarvo::db
