/*
 * Checks by table how the scene detection option becomes a pair of method names, and how scenes
 * that start too close together are merged. Merging works in place: it sorts the list, drops
 * scenes, rewrites the end times and returns the number dropped.
 */
#include "ingestion/visual/scene_methods.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zarvo::ingestion::visual {
namespace {

// The text is trimmed and lower-cased first. Absent or blank input gives the default pair, as does
// the prescan name, while the other specific methods fill both places.
TEST(SceneMethods, ResolvesTheOption) {
  struct Case {
    std::optional<std::string_view> option;
    SceneDetectionMethods expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"adaptive", "ffmpeg"}},
      {"", {"adaptive", "ffmpeg"}},
      {"   ", {"adaptive", "ffmpeg"}},
      {" TransNetV2 ", {"transnetv2", "transnetv2"}},
      {"MOMENT_PRESCAN_V1", {"adaptive", "ffmpeg"}},
      {"Adaptive", {"adaptive", "ffmpeg"}},
      {"histogram", {"histogram", "histogram"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_scene_detection_methods(c.option), c.expected)
        << (c.option ? *c.option : "<absent>");
  }
}

records::Scene scene(double start, double end) {
  records::Scene s;
  s.start_time = start;
  s.end_time = end;
  return s;
}

std::vector<std::pair<double, double>> spans(const std::vector<records::Scene>& scenes) {
  std::vector<std::pair<double, double>> out;
  for (const auto& s : scenes) out.emplace_back(s.start_time, s.end_time);
  return out;
}

// In the first case 0.4 is less than 1.0 after 0.0 and 3.5 less than 1.0 after 3.0, so both go.
// Each remaining scene ends at the next start, the last at the duration, but at least 1 s after
// its own start, even with min_len 0: 9.5 gives 10.5. A NaN duration leaves just that minimum, and
// a single scene is not touched.
TEST(SceneMethods, MergesShortScenes) {
  struct Case {
    std::vector<records::Scene> scenes;
    double min_len;
    double duration;
    std::size_t dropped;
    std::vector<std::pair<double, double>> expected;
  };
  const std::vector<Case> cases = {
      {{scene(0.0, 0.4), scene(0.4, 3.0), scene(3.0, 3.5), scene(3.5, 4.0)}, 1.0, 10.0, 2,
       {{0.0, 3.0}, {3.0, 10.0}}},
      {{scene(5.0, 6.0), scene(0.0, 1.0)}, 1.0, 10.0, 0, {{0.0, 5.0}, {5.0, 10.0}}},
      {{scene(2.0, 3.0)}, 1.0, 10.0, 0, {{2.0, 3.0}}},
      {{scene(0.0, 1.0), scene(9.5, 9.7)}, 1.0, 10.0, 0, {{0.0, 9.5}, {9.5, 10.5}}},
      {{scene(4.0, 4.2), scene(4.0, 4.5)}, 0.0, 10.0, 0, {{4.0, 5.0}, {4.0, 10.0}}},
      {{scene(0.0, 1.0), scene(2.0, 2.5)}, 1.0, std::nan(""), 0, {{0.0, 2.0}, {2.0, 3.0}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto scenes = cases[i].scenes;
    EXPECT_EQ(merge_short_adjacent_scenes(scenes, cases[i].min_len, cases[i].duration),
              cases[i].dropped)
        << i;
    EXPECT_EQ(spans(scenes), cases[i].expected) << i;
  }
}

// NaN compares false with everything, so a plain less-than would break the ordering a standard
// sort requires.
TEST(SceneMethods, NanStartsSortAfterEveryNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<records::Scene> scenes = {scene(nan, 1.0), scene(3.0, 4.0), scene(nan, 2.0),
                                      scene(0.0, 1.0)};
  EXPECT_EQ(merge_short_adjacent_scenes(scenes, 1.0, 10.0), 0u);
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ(scenes[0].start_time, 0.0);
  EXPECT_EQ(scenes[1].start_time, 3.0);
  EXPECT_TRUE(std::isnan(scenes[2].start_time));
  EXPECT_TRUE(std::isnan(scenes[3].start_time));
  // Stable: the NaN scenes keep their order (told apart by their old ends).
  EXPECT_EQ(scenes[2].end_time, 1.0);
  EXPECT_EQ(scenes[3].end_time, 2.0);
}

}  // namespace
}  // namespace zarvo::ingestion::visual
