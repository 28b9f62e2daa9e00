/*
 * These lines drive a DiagnosticRelay with hand-made time points, so rate windows pass without any
 * waiting. One relay goes through both halves of the test, and its byte count and tail carry over
 * from the first half into the second.
 */
#include "media/tool_diagnostics.h"

#include "media/tool_runner.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using Clock = DiagnosticRelay::Clock;

// Lines past the rate are counted and said by the next relayed line or at
// the end; the tail keeps the newest; past the bound nothing more is taken.
TEST(DiagnosticRelay, RelaysAtABoundedRateKeepsTheTailAndEndsPastItsBound) {
  std::vector<std::string> relayed;
  // Each line costs its length plus one for the newline. The seven short lines use 7 * 3 = 21 of
  // the 60 bytes.
  const DiagnosticRelay::Limits limits{.lines_per_window = 2, .window = std::chrono::seconds(10),
                                       .total_bytes = 60, .tail_bytes = 9};
  DiagnosticRelay relay("ffmpeg audio stream", limits, [&](std::string_view line) { relayed.emplace_back(line); });
  const Clock::time_point t0{};
  for (const char* line : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(relay.take(line, t0 + std::chrono::seconds(1)));
  // Eleven seconds after the first line a new window has begun, so the count of two left out is
  // relayed ahead of b1.
  EXPECT_TRUE(relay.take("b1", t0 + std::chrono::seconds(12)));
  EXPECT_TRUE(relay.take("b2", t0 + std::chrono::seconds(13)));
  EXPECT_TRUE(relay.take("b3", t0 + std::chrono::seconds(14)));
  relay.finish();
  EXPECT_THAT(relayed, ElementsAre("a1", "a2", "(2 more lines of ffmpeg audio stream diagnostics left out)", "b1",
                                   "b2", "(1 more lines of ffmpeg audio stream diagnostics left out)"));
  EXPECT_EQ(relay.left_out(), 3u);
  EXPECT_EQ(relay.tail(), "b1\nb2\nb3\n");
  EXPECT_FALSE(relay.passed_bound());

  relayed.clear();
  // A flooding line costs 14 bytes: 21 + 14 = 35, then 49, and the third would reach 63, past 60.
  int taken = 0;
  while (taken < 100 && relay.take("flooding line", t0 + std::chrono::seconds(30))) ++taken;
  EXPECT_EQ(taken, 2);
  EXPECT_THAT(relayed, ElementsAre("flooding line", "flooding line"));
  EXPECT_TRUE(relay.passed_bound());
  EXPECT_FALSE(relay.take("later", t0 + std::chrono::seconds(60)));
  EXPECT_EQ(relay.tail(), "ing line\n");
  EXPECT_EQ(relay.too_much().message(),
            "ffmpeg audio stream wrote more than 60 bytes of diagnostics to standard error");
  EXPECT_EQ(tool_run_end(relay.too_much()), ToolRunEnd::kTooMuchOutput);
}

}  // namespace
}  // namespace zarvo::media
