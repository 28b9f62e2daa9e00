// The picture-based cut judgement on scripted grids: a hard cut, a cut
// under noise, camera shake and a pan that are none, a flash and a figure
// passing the lens that bring the old picture back, an object entering a
// fixed view, and the grid of a real luma plane.
#include "media/picture_change.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::media {
namespace {

constexpr double kFps = 25;

// A picture of a smooth scene seen from `offset` (cells of a wide panorama),
// brightened by `light` levels, with per-cell noise of `noise` levels.
LumaGrid scene(double seed, double offset, double light, double noise, std::mt19937& random) {
  std::normal_distribution<double> jitter(0.0, 1.0);
  LumaGrid grid;
  for (int y = 0; y < kLumaGridHeight; ++y) {
    for (int x = 0; x < kLumaGridWidth; ++x) {
      const double u = x + offset;
      const double value = 110 + 60 * std::sin(u * 0.7 + seed) * std::cos(y * 0.9 + seed * 2) + 25 * std::sin(u * 1.9 + y) +
                           light + noise * jitter(random);
      grid.cells[static_cast<std::size_t>(y * kLumaGridWidth + x)] =
          static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return grid;
}

struct Clip {
  std::vector<TimedLumaGrid> pictures;
  void add(const LumaGrid& grid) { pictures.push_back({static_cast<double>(pictures.size()) / kFps, grid}); }
};

std::vector<double> cut_times(const Clip& clip) {
  std::vector<double> out;
  for (const auto& cut : find_picture_cuts(clip.pictures)) out.push_back(cut.seconds);
  return out;
}

TEST(PictureChangeTest, CutsAndTheChangesThatAreNone) {
  struct Case {
    const char* name;
    // The scene seed, view offset, light and noise of picture i.
    std::function<LumaGrid(int, std::mt19937&)> picture;
    std::vector<double> cuts;
  };
  auto shot_of = [](int i) { return i < 100 ? 0.0 : i < 180 ? 3.0 : 5.5; };
  const Case cases[] = {
      {"hard cuts", [&](int i, std::mt19937& r) { return scene(shot_of(i), 0, 0, 0.5, r); }, {4.0, 7.2}},
      {"hard cuts under heavy noise", [&](int i, std::mt19937& r) { return scene(shot_of(i), 0, 0, 2.5, r); },
       {4.0, 7.2}},
      {"hard cuts in shaking shots",
       [&](int i, std::mt19937& r) { return scene(shot_of(i), 0.4 * std::sin(i * 0.6), 0, 0.5, r); }, {4.0, 7.2}},
      {"a fixed view under noise", [](int, std::mt19937& r) { return scene(0, 0, 0, 2.5, r); }, {}},
      {"a shaking camera", [](int i, std::mt19937& r) { return scene(1, 0.5 * std::sin(i * 0.7), 0, 0.5, r); }, {}},
      {"a steady pan", [](int i, std::mt19937& r) { return scene(2, i * 0.15, 0, 0.5, r); }, {}},
      {"a slow change of light", [](int i, std::mt19937& r) { return scene(2, 0, 40 * std::sin(i * 0.02), 0.5, r); },
       {}},
      {"a three-frame flash",
       [](int i, std::mt19937& r) {
         LumaGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 60 && i < 63) g.cells.fill(250);
         return g;
       },
       {}},
      {"a figure passing the lens in 0.6 s",
       [](int i, std::mt19937& r) {
         LumaGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 60 && i < 75) g.cells.fill(20);
         return g;
       },
       {}},
      {"an object entering a fixed view and staying",
       [](int i, std::mt19937& r) {
         LumaGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 60) std::fill(g.cells.begin(), g.cells.begin() + 60, 240);
         return g;
       },
       {}},
      {"repeated pictures of a lower frame rate",
       [&](int i, std::mt19937& r) {
         static LumaGrid last;
         if (i % 5 == 0 || i == 100 || i == 180) last = scene(shot_of(i), 0, 0, 1.5, r);
         return last;
       },
       {4.0, 7.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    Clip clip;
    for (int i = 0; i < 250; ++i) clip.add(c.picture(i, random));
    std::vector<::testing::Matcher<double>> expected;
    for (double t : c.cuts) expected.push_back(::testing::DoubleNear(t, 1e-9));
    EXPECT_THAT(cut_times(clip), ::testing::ElementsAreArray(expected));
  }
}

TEST(PictureChangeTest, AQuickFadeGivesOneCut) {
  std::mt19937 random(3);
  Clip clip;
  for (int i = 0; i < 100; ++i) clip.add(scene(0, 0, 0, 0.5, random));
  for (int i = 1; i <= 4; ++i) {  // down to black in four pictures
    LumaGrid g = scene(0, 0, 0, 0.5, random);
    for (auto& cell : g.cells) cell = static_cast<std::uint8_t>(cell * (4 - i) / 4);
    clip.add(g);
  }
  for (int i = 0; i < 100; ++i) clip.add(scene(4, 0, 0, 0.5, random));
  const auto cuts = find_picture_cuts(clip.pictures);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_GE(cuts.front().seconds, 100 / kFps);
  EXPECT_LE(cuts.front().seconds, 104 / kFps);
}

TEST(PictureChangeTest, GridOfALumaPlane) {
  // 40 x 18 samples, 8 bits, with padding: left half 10, right half 200.
  const int width = 40, height = 18, stride = 48;
  std::vector<std::uint8_t> plane(static_cast<std::size_t>(stride * height), 99);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) plane[static_cast<std::size_t>(y * stride + x)] = x < width / 2 ? 10 : 200;
  }
  const LumaGrid grid = luma_grid_of_plane(plane.data(), stride, width, height);
  for (int y = 0; y < kLumaGridHeight; ++y) {
    EXPECT_EQ(grid.cells[static_cast<std::size_t>(y * kLumaGridWidth)], 10);
    EXPECT_EQ(grid.cells[static_cast<std::size_t>(y * kLumaGridWidth + kLumaGridWidth - 1)], 200);
  }
  // 10-bit samples are scaled to 8 bits.
  std::vector<std::uint16_t> deep(static_cast<std::size_t>(width * height), 400);
  const LumaGrid scaled = luma_grid_of_plane(reinterpret_cast<const std::uint8_t*>(deep.data()), width * 2, width,
                                             height, 10);
  EXPECT_EQ(scaled.cells.front(), 100);
  EXPECT_EQ(luma_grid_of_plane(nullptr, 0, 0, 0), LumaGrid{});

  LumaGrid a, b;
  b.cells.fill(4);
  std::fill(b.cells.begin(), b.cells.begin() + 72, 0);
  EXPECT_DOUBLE_EQ(mean_cell_change(a, b), 2.0);
  EXPECT_DOUBLE_EQ(changed_share(a, b, 3.0), 0.5);
  EXPECT_DOUBLE_EQ(changed_share(a, b, 4.0), 0.0);
}

}  // namespace
}  // namespace zarvo::media
