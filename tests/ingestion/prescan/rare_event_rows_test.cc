#include "ingestion/prescan/rare_event_rows.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::ingestion::prescan {
namespace {

constexpr std::uint32_t kW = 16;
constexpr std::uint32_t kH = 9;

// A picture of the view every second: a gradient of grey levels, each cell
// through `level` (its luma before any change, at column x and row y).
records::MomentAtlasFrameProxy picture(double t, const std::function<double(std::uint32_t, std::uint32_t)>& level) {
  records::MomentAtlasFrameProxy p;
  p.timestamp = t;
  p.provenance = "decoded";
  p.grid_width = kW;
  p.grid_height = kH;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const auto v = static_cast<std::uint8_t>(std::clamp(level(x, y), 0.0, 255.0));
      p.grid_rgb.insert(p.grid_rgb.end(), {v, v, v});
    }
  }
  return p;
}

double view(std::uint32_t x, std::uint32_t y) { return 40 + 9 * x + 6 * y; }

TEST(RareEventRowsTest, OnlyTheLightChanged) {
  const struct {
    const char* name;
    std::function<double(std::uint32_t, std::uint32_t)> changed;  // the view from 10 s to 14 s
    bool light;
  } cases[] = {
      {"dimmed to an eighth", [](auto x, auto y) { return view(x, y) / 8; }, true},
      {"gone dark", [](auto, auto) { return 2.0; }, true},
      {"infrared: flatter and brighter", [](auto x, auto y) { return 0.6 * view(x, y) + 82; }, true},
      {"a box crossing", [](auto x, auto y) { return x >= 6 && x < 8 && y >= 4 && y < 6 ? 30.0 : view(x, y); }, false},
      {"a box crossing while the light dims",
       [](auto x, auto y) { return x >= 6 && x < 8 && y >= 4 && y < 6 ? 200.0 : view(x, y) / 2; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::MomentAtlasFrameProxy> proxies;
    for (int t = 0; t < 20; ++t) proxies.push_back(picture(t, t >= 10 && t <= 14 ? c.changed : view));
    EXPECT_EQ(only_the_light_changed(proxies, {0, 20}, 9.5, 14.5), c.light);
    // Compared with the picture after it when the change opens the span.
    EXPECT_EQ(only_the_light_changed(proxies, {10, 20}, 10, 14.5), c.light);
  }
  std::vector<records::MomentAtlasFrameProxy> proxies;
  for (int t = 0; t < 20; ++t) proxies.push_back(picture(t, view));
  // No picture inside, or none to compare with: not judged a change of light.
  EXPECT_FALSE(only_the_light_changed(proxies, {0, 20}, 10.2, 10.8));
  EXPECT_FALSE(only_the_light_changed(proxies, {10, 11}, 10, 11));
}

records::VideoRareEvent event(std::string id, double start, double end) {
  records::VideoRareEvent e;
  e.id = std::move(id);
  e.start_time = start;
  e.end_time = end;
  e.peak_time = (start + end) / 2;
  e.event_score = 0.7;
  return e;
}

// A row copied from a whole take lends its scores to each event it holds,
// but the rows stand at the events' own times, and an event no row holds
// still gets one.
TEST(RareEventRowsTest, OneRowPerEventAtItsOwnTime) {
  records::VisualMomentCandidate take;
  take.id = "take";
  take.candidate_kind = "rare_event";
  take.start_time = 0;
  take.end_time = 80;
  take.keeper_score = 0.9;
  take.metadata_json = R"({"kind":"rare_event"})";
  const std::vector<records::VideoRareEvent> events = {event("b", 60, 64), event("a", 10, 14), event("c", 90, 92)};
  const auto rows = rare_event_rows_for_events("v", {take}, events, {});
  ASSERT_EQ(rows.size(), 3u);
  const double starts[] = {10, 60, 90};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].candidate_kind, "rare_event");
    EXPECT_EQ(rows[i].video_id, "v");
    EXPECT_EQ(rows[i].start_time, starts[i]);
    EXPECT_EQ(rows[i].end_time, starts[i] + (i == 2 ? 2 : 4));
  }
  EXPECT_EQ(rows[0].id, "take");
  EXPECT_EQ(rows[1].id, "take:b");
  EXPECT_EQ(rows[2].id, "rare:c");
  EXPECT_EQ(rows[0].keeper_score, 0.9);
  EXPECT_NEAR(rows[2].keeper_score, 0.7, 1e-9);
  EXPECT_TRUE(rare_event_rows_for_events("v", {take}, {}, {}).empty());
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
