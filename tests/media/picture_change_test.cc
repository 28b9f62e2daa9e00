// The picture-based cut judgement on scripted grids: a hard cut, a cut
// under noise, camera shake and a pan that are none, a flash and a figure
// passing the lens that bring the old picture back, an object entering a
// fixed view, a change of colour alone, and the grid of a plane.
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
PictureGrid scene(double seed, double offset, double light, double noise, std::mt19937& random) {
  std::normal_distribution<double> jitter(0.0, 1.0);
  PictureGrid grid;
  grid.blue.cells.fill(128);
  grid.red.cells.fill(128);
  for (int y = 0; y < kGridHeight; ++y) {
    for (int x = 0; x < kGridWidth; ++x) {
      const double u = x + offset;
      const double value = 110 + 60 * std::sin(u * 0.7 + seed) * std::cos(y * 0.9 + seed * 2) + 25 * std::sin(u * 1.9 + y) +
                           light + noise * jitter(random);
      grid.luma.cells[static_cast<std::size_t>(y * kGridWidth + x)] =
          static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return grid;
}

struct Clip {
  std::vector<TimedPictureGrid> pictures;
  void add(const PictureGrid& grid) { pictures.push_back({static_cast<double>(pictures.size()) / kFps, grid}); }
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
    std::function<PictureGrid(int, std::mt19937&)> picture;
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
         PictureGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 60 && i < 63) g.luma.cells.fill(250);
         return g;
       },
       {}},
      {"a figure passing the lens in 0.6 s",
       [](int i, std::mt19937& r) {
         PictureGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 60 && i < 75) g.luma.cells.fill(20);
         return g;
       },
       {}},
      {"an object entering a fixed view and staying",
       [](int i, std::mt19937& r) {
         PictureGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 60) std::fill(g.luma.cells.begin(), g.luma.cells.begin() + 60, 240);
         return g;
       },
       {}},
      {"flat colours of one luma",
       [](int i, std::mt19937&) {
         PictureGrid g;
         g.luma.cells.fill(81);
         g.blue.cells.fill(i < 100 ? 90 : 54);
         g.red.cells.fill(i < 100 ? 240 : 34);
         return g;
       },
       {4.0}},
      {"repeated pictures of a lower frame rate",
       [&](int i, std::mt19937& r) {
         static PictureGrid last;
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
    PictureGrid g = scene(0, 0, 0, 0.5, random);
    for (auto& cell : g.luma.cells) cell = static_cast<std::uint8_t>(cell * (4 - i) / 4);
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
  const PlaneGrid grid = plane_grid_of(plane.data(), stride, width, height);
  for (int y = 0; y < kGridHeight; ++y) {
    EXPECT_EQ(grid.cells[static_cast<std::size_t>(y * kGridWidth)], 10);
    EXPECT_EQ(grid.cells[static_cast<std::size_t>(y * kGridWidth + kGridWidth - 1)], 200);
  }
  // 10-bit samples are scaled to 8 bits.
  std::vector<std::uint16_t> deep(static_cast<std::size_t>(width * height), 400);
  const PlaneGrid scaled = plane_grid_of(reinterpret_cast<const std::uint8_t*>(deep.data()), width * 2, width,
                                         height, 10);
  EXPECT_EQ(scaled.cells.front(), 100);
  EXPECT_EQ(plane_grid_of(nullptr, 0, 0, 0), PlaneGrid{});
  // One of two interleaved planes: every other sample.
  std::vector<std::uint8_t> pairs(static_cast<std::size_t>(width * 2 * height));
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = i % 2 == 0 ? 30 : 220;
  EXPECT_EQ(plane_grid_of(pairs.data() + 1, width * 2, width, height, 8, 2).cells.back(), 220);

  // A cell's change is the largest of its planes'.
  PictureGrid a, b;
  b.luma.cells.fill(4);
  std::fill(b.luma.cells.begin(), b.luma.cells.begin() + 72, 0);
  EXPECT_DOUBLE_EQ(mean_cell_change(a, b), 2.0);
  EXPECT_DOUBLE_EQ(changed_share(a, b, 3.0), 0.5);
  EXPECT_DOUBLE_EQ(changed_share(a, b, 4.0), 0.0);
  b.red.cells.fill(10);
  EXPECT_DOUBLE_EQ(mean_cell_change(a, b), 10.0);
  EXPECT_DOUBLE_EQ(changed_share(a, b, 4.0), 1.0);
}

}  // namespace
}  // namespace zarvo::media
