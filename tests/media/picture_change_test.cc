// The picture-based cut judgement on scripted grids: a hard cut, a cut
// under noise, between fast pans, between two smooth colour ramps, between
// letterboxed and pillarboxed shots and after a shot of 0.4 s; camera
// shake, pans, slow zooms, a whip pan and changes of light (switched,
// coloured, swept) that are none; a flash and a figure passing the lens that bring the old
// picture back, an object entering a fixed view, a change of colour alone;
// dissolves (between fixed and panning shots) and fades that give one cut;
// the same cuts on any number of threads; and the grid of a plane.
#include "media/cut_judge/blank_cells.h"
#include "media/cut_judge/grid_pass.h"
#include "media/cut_judge/picture_cuts.h"
#include "media/cut_judge/relation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::media {
namespace {

constexpr double kFps = 25;

// A picture of a smooth scene seen from `offset` (cells of a wide panorama),
// brightened by `light` levels, with per-cell noise of `noise` levels.
// Scenes of other seeds are other pictures, no shift of one another.
// `scale` zooms out (above 1) or in (below) about the picture's centre;
// `fine` adds detail finer than a cell of that amplitude.
PictureGrid scene(double seed, double offset, double light, double noise, std::mt19937& random, double scale = 1,
                  double fine = 0) {
  std::normal_distribution<double> jitter(0.0, 1.0);
  PictureGrid grid;
  grid.blue.cells.fill(128);
  grid.red.cells.fill(128);
  for (int yc = 0; yc < kGridHeight; ++yc) {
    for (int x = 0; x < kGridWidth; ++x) {
      const double u = (x - (kGridWidth - 1) / 2.0) * scale + (kGridWidth - 1) / 2.0 + offset;
      const double y = (yc - (kGridHeight - 1) / 2.0) * scale + (kGridHeight - 1) / 2.0;
      const double value = 110 + 60 * std::sin(u * (0.5 + 0.1 * seed) + seed) * std::cos(y * (0.7 + 0.08 * seed) + seed * 2) + 25 * std::sin(u * 1.9 + y + seed * 1.3) +
                           fine * std::sin(u * 5.3 + y * 2.9 + seed) + light + noise * jitter(random);
      grid.luma.cells[static_cast<std::size_t>(yc * kGridWidth + x)] =
          static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return grid;
}

// A smooth colour ramp: each primary (0..255) rises from `base` by `dx`
// across the picture and `dy` down it, in limited-range colour.
struct Ramp {
  double base, dx, dy;
};
PictureGrid ramp(Ramp red, Ramp green, Ramp blue) {
  PictureGrid grid;
  for (int y = 0; y < kGridHeight; ++y) {
    for (int x = 0; x < kGridWidth; ++x) {
      const double u = (x + 0.5) / kGridWidth;
      const double v = (y + 0.5) / kGridHeight;
      const double r = red.base + red.dx * u + red.dy * v;
      const double g = green.base + green.dx * u + green.dy * v;
      const double b = blue.base + blue.dx * u + blue.dy * v;
      const auto cell = static_cast<std::size_t>(y * kGridWidth + x);
      auto level = [](double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); };
      grid.luma.cells[cell] = level(16 + 0.257 * r + 0.504 * g + 0.098 * b);
      grid.blue.cells[cell] = level(128 - 0.148 * r - 0.291 * g + 0.439 * b);
      grid.red.cells[cell] = level(128 + 0.439 * r - 0.368 * g - 0.071 * b);
    }
  }
  return grid;
}

// The picture under another light: luma scaled by `gain` and lifted by
// `lift`, colour difference moved by (`blue`, `red`) levels.
PictureGrid relit(PictureGrid grid, double gain, double lift, int blue = 0, int red = 0) {
  for (auto& cell : grid.luma.cells) cell = static_cast<std::uint8_t>(std::clamp(std::lround(cell * gain + lift), 0L, 255L));
  for (auto& cell : grid.blue.cells) cell = static_cast<std::uint8_t>(std::clamp(cell + blue, 0, 255));
  for (auto& cell : grid.red.cells) cell = static_cast<std::uint8_t>(std::clamp(cell + red, 0, 255));
  return grid;
}

// The two pictures mixed, `share` of b.
PictureGrid mixed(const PictureGrid& a, const PictureGrid& b, double share) {
  PictureGrid out;
  auto mix = [&](const PlaneGrid& u, const PlaneGrid& v, PlaneGrid& into) {
    for (std::size_t i = 0; i < kGridCells; ++i) {
      into.cells[i] = static_cast<std::uint8_t>(std::lround(u.cells[i] * (1 - share) + v.cells[i] * share));
    }
  };
  mix(a.luma, b.luma, out.luma);
  mix(a.blue, b.blue, out.blue);
  mix(a.red, b.red, out.red);
  return out;
}

PictureGrid black() {
  PictureGrid g;
  g.luma.cells.fill(16);
  g.blue.cells.fill(128);
  g.red.cells.fill(128);
  return g;
}

// The picture behind black bars: its top and bottom `rows` rows (a
// letterbox) and its `columns` columns either side (a pillarbox).
PictureGrid barred(PictureGrid grid, int rows, int columns) {
  for (int y = 0; y < kGridHeight; ++y) {
    for (int x = 0; x < kGridWidth; ++x) {
      if (y >= rows && y < kGridHeight - rows && x >= columns && x < kGridWidth - columns) continue;
      const auto cell = static_cast<std::size_t>(y * kGridWidth + x);
      grid.luma.cells[cell] = 16;
      grid.blue.cells[cell] = 128;
      grid.red.cells[cell] = 128;
    }
  }
  return grid;
}

struct Clip {
  std::vector<TimedPictureGrid> pictures;
  void add(const PictureGrid& grid) { pictures.push_back({static_cast<double>(pictures.size()) / kFps, grid, nullptr}); }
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
      // Two fixed cameras on smooth ramps whose luma rises alike (right and
      // up): red rises to the right in one and up in the other.
      {"a cut between two smooth colour ramps",
       [](int i, std::mt19937&) {
         return i < 100 ? ramp({60, 140, 0}, {170, 0, -60}, {90, 120, 0}) : ramp({200, 0, -100}, {80, 60, 0}, {40, 40, 0});
       },
       {4.0}},
      {"a fixed view under noise", [](int, std::mt19937& r) { return scene(0, 0, 0, 2.5, r); }, {}},
      {"a shaking camera", [](int i, std::mt19937& r) { return scene(1, 0.5 * std::sin(i * 0.7), 0, 0.5, r); }, {}},
      {"a steady pan", [](int i, std::mt19937& r) { return scene(2, i * 0.15, 0, 0.5, r); }, {}},
      // A pan of 6 cells a second over detail finer than a cell, which moves
      // the cells' means as no shift between cells does; and the same pan as
      // a clip of 10 fps in a 25 fps proxy shows it, each picture two or
      // three times, the same each time (every step of the pan read as a cut
      // when the repeats counted as the clip's own steps).
      {"a steady pan over fine detail", [](int i, std::mt19937& r) { return scene(2, i * 0.24, 0, 0.5, r, 1, 15); }, {}},
      {"a steady pan over fine detail at 10 fps",
       [](int i, std::mt19937&) {
         const int shown = i * 10 / 25;
         std::mt19937 same(static_cast<unsigned>(shown));
         return scene(2, shown * 0.6, 0, 0.5, same, 1, 15);
       },
       {}},
      {"a slow zoom in", [](int i, std::mt19937& r) { return scene(2, 0, 0, 0.5, r, 1 - 0.2 * i / 250.0); }, {}},
      {"a slow zoom out", [](int i, std::mt19937& r) { return scene(3, 0, 0, 0.5, r, 0.8 + 0.2 * i / 250.0); }, {}},
      {"a slow change of light", [](int i, std::mt19937& r) { return scene(2, 0, 40 * std::sin(i * 0.02), 0.5, r); },
       {}},
      // The exposure follows a pan towards a window: a third darker over
      // half a second, while the view moves on.
      {"a steady pan as the exposure dims",
       [](int i, std::mt19937& r) {
         return relit(scene(2, i * 0.15, 0, 0.5, r), 1 - 0.33 * std::clamp((i - 100) / 12.0, 0.0, 1.0), 0);
       },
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
      {"a light switched on, under gain noise",
       [](int i, std::mt19937& r) {
         const PictureGrid g = scene(1, 0, 0, i < 100 ? 3.0 : 1.0, r);
         return i < 100 ? relit(g, 0.3, -10) : g;
       },
       {}},
      {"a switch to infrared: grey, flatter, brighter",
       [](int i, std::mt19937& r) {
         const PictureGrid g = relit(scene(2, 0, 0, 1.0, r), 1, 0, 20, -15);
         return i < 100 ? g : relit(g, 0.7, 50, -20, 15);
       },
       {}},
      {"a stage light changing colour every 1.5 s",
       [](int i, std::mt19937& r) {
         const PictureGrid g = scene(3, 0, 0, 0.5, r);
         const int phase = (i / 37) % 3;
         return phase == 0 ? relit(g, 0.6, 0, -20, 40) : phase == 1 ? relit(g, 0.8, 0, -30, -30) : relit(g, 0.4, 0, 45, -10);
       },
       {}},
      {"a light sweeping across the view",
       [](int i, std::mt19937& r) {
         PictureGrid g = scene(4, 0, 0, 0.5, r);
         if (i < 60 || i >= 135) return g;
         const double centre = (i - 60) / 75.0 * kGridWidth;
         for (int y = 0; y < kGridHeight; ++y) {
           for (int x = 0; x < kGridWidth; ++x) {
             auto& cell = g.luma.cells[static_cast<std::size_t>(y * kGridWidth + x)];
             const double gain = 1 + 1.5 * std::exp(-(x - centre) * (x - centre) / 8.0);
             cell = static_cast<std::uint8_t>(std::clamp(std::lround(cell * gain), 0L, 255L));
           }
         }
         return g;
       },
       {}},
      {"shots of 0.4 s",
       [](int i, std::mt19937& r) { return scene(i < 100 ? 0 : i < 160 ? 1 + (i - 100) / 10 : 8, 0, 0, 0.5, r); },
       {4.0, 4.4, 4.8, 5.2, 5.6, 6.0, 6.4}},
      // A cell a picture: the scripted scene's finest detail is as fine as
      // a cell, finer than a picture's cells average (read between cells it
      // would be other content).
      {"hard cuts between fast pans",
       [&](int i, std::mt19937& r) { return scene(shot_of(i), i * 1.0, 0, 0.5, r); }, {4.0, 7.2}},
      {"a whip pan of 24 cells in 0.4 s",
       [](int i, std::mt19937& r) { return scene(5, std::clamp(i - 100, 0, 10) * 2.4, 0, 0.5, r); }, {}},
      // The bars' edges are the sharpest gradients either side of a cut.
      {"hard cuts between letterboxed shots",
       [&](int i, std::mt19937& r) { return barred(scene(shot_of(i), 0, 0, 0.5, r), 1, 0); }, {4.0, 7.2}},
      {"hard cuts between pillarboxed shots",
       [&](int i, std::mt19937& r) { return barred(scene(shot_of(i), 0, 0, 0.5, r), 0, 2); }, {4.0, 7.2}},
      // A cut that changes three fifths of the view: under half of the
      // picture once the bars are counted.
      {"a letterboxed cut that changes three fifths of the view",
       [](int i, std::mt19937& r) {
         PictureGrid g = scene(0, 0, 0, 0.5, r);
         if (i >= 100) {
           const PictureGrid other = scene(3, 0, 0, 0.5, r);
           for (std::size_t c = 0; c < kGridCells; ++c) {
             if (static_cast<int>(c % kGridWidth) < 10) g.luma.cells[c] = other.luma.cells[c];
           }
         }
         return barred(g, 1, 0);
       },
       {4.0}},
      {"a light switched on in a letterboxed view",
       [](int i, std::mt19937& r) {
         const PictureGrid g = scene(1, 0, 0, i < 100 ? 3.0 : 1.0, r);
         return barred(i < 100 ? relit(g, 0.3, -10) : g, 1, 0);
       },
       {}},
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

// A change spread over many pictures gives one cut inside it, and a dip to
// black that comes back to the same view none.
TEST(PictureChangeTest, GradualChanges) {
  struct Case {
    const char* name;
    std::function<PictureGrid(int, std::mt19937&)> picture;
    double from, to;  // where the one cut may stand; none when from > to
  };
  const Case cases[] = {
      {"a 1-s cross-dissolve",
       [](int i, std::mt19937& r) {
         return mixed(scene(0, 0, 0, 0.5, r), scene(3, 0, 0, 0.5, r), std::clamp((i - 100) / 25.0, 0.0, 1.0));
       },
       4.0, 5.0},
      {"a 2-s cross-dissolve",
       [](int i, std::mt19937& r) {
         return mixed(scene(1, 0, 0, 0.5, r), scene(4, 0, 0, 0.5, r), std::clamp((i - 100) / 50.0, 0.0, 1.0));
       },
       4.0, 6.0},
      // A slideshow's longer dissolves: the pictures a second either side
      // of the middle are blends themselves.
      {"a 3-s cross-dissolve",
       [](int i, std::mt19937& r) {
         return mixed(scene(1, 0, 0, 0.5, r), scene(4, 0, 0, 0.5, r), std::clamp((i - 100) / 75.0, 0.0, 1.0));
       },
       4.0, 7.0},
      {"a 4-s cross-dissolve",
       [](int i, std::mt19937& r) {
         return mixed(scene(2, 0, 0, 0.5, r), scene(5, 0, 0, 0.5, r), std::clamp((i - 75) / 100.0, 0.0, 1.0));
       },
       3.0, 7.0},
      {"a light rising by half over 4 s",
       [](int i, std::mt19937& r) {
         return relit(scene(2, 0, 0, 0.5, r), 1 + 0.5 * std::clamp((i - 75) / 100.0, 0.0, 1.0), 0);
       },
       1, 0},
      // Both shots panning a tenth of a cell a picture, and a pan
      // dissolving into a fixed view.
      {"a 1-s cross-dissolve between panning shots",
       [](int i, std::mt19937& r) {
         return mixed(scene(0, i * 0.1, 0, 0.5, r), scene(3, i * 0.1, 0, 0.5, r),
                      std::clamp((i - 100) / 25.0, 0.0, 1.0));
       },
       4.0, 5.0},
      {"a 1-s cross-dissolve from a pan into a fixed view",
       [](int i, std::mt19937& r) {
         return mixed(scene(1, i * 0.15, 0, 0.5, r), scene(4, 0, 0, 0.5, r), std::clamp((i - 100) / 25.0, 0.0, 1.0));
       },
       4.0, 5.0},
      {"a fade out and in through a held black",
       [](int i, std::mt19937& r) {
         if (i < 100) return mixed(scene(2, 0, 0, 0.5, r), black(), std::clamp((i - 88) / 12.0, 0.0, 1.0));
         if (i < 120) return black();
         return mixed(black(), scene(5, 0, 0, 0.5, r), std::clamp((i - 120) / 12.0, 0.0, 1.0));
       },
       3.5, 5.3},
      {"lights off for 1.4 s and on again",
       [](int i, std::mt19937& r) { return i >= 100 && i < 135 ? black() : scene(2, 0, 0, 0.5, r); }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    Clip clip;
    for (int i = 0; i < 250; ++i) clip.add(c.picture(i, random));
    const std::vector<double> cuts = cut_times(clip);
    if (c.from > c.to) {
      EXPECT_THAT(cuts, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(cuts.size(), 1u) << ::testing::PrintToString(cuts);
    EXPECT_GE(cuts.front(), c.from);
    EXPECT_LE(cuts.front(), c.to);
  }
}

// Two dissolves (1.5 s, then 0.5 s two seconds later) between still
// views at the frame rates cameras record: one cut inside each, whatever
// the number of pictures the camera's travel is measured over.
TEST(PictureChangeTest, DissolvesAtEveryFrameRate) {
  for (double fps : {10.0, 25.0, 30.0, 60.0}) {
    SCOPED_TRACE(::testing::Message() << fps << " fps");
    std::mt19937 random(5);
    std::vector<TimedPictureGrid> pictures;
    for (int i = 0; i < static_cast<int>(14 * fps); ++i) {
      const double t = i / fps;
      PictureGrid grid;
      if (t < 4) {
        grid = scene(0, 0, 0, 0.5, random);
      } else if (t < 5.5) {
        grid = mixed(scene(0, 0, 0, 0.5, random), scene(3, 0, 0, 0.5, random), (t - 4) / 1.5);
      } else if (t < 7.5) {
        grid = scene(3, 0, 0, 0.5, random);
      } else if (t < 8) {
        grid = mixed(scene(3, 0, 0, 0.5, random), scene(5, 0, 0, 0.5, random), (t - 7.5) / 0.5);
      } else {
        grid = scene(5, 0, 0, 0.5, random);
      }
      pictures.push_back({t, grid, nullptr});
    }
    std::vector<double> cuts;
    for (const auto& cut : find_picture_cuts(pictures)) cuts.push_back(cut.seconds);
    ASSERT_EQ(cuts.size(), 2u) << ::testing::PrintToString(cuts);
    EXPECT_GE(cuts[0], 4.0);
    EXPECT_LE(cuts[0], 5.5);
    EXPECT_GE(cuts[1], 7.5);
    EXPECT_LE(cuts[1], 8.0);
  }
}

// The judgement is shared between threads, each judging runs of pictures
// with what it works out about them kept for its own: on a clip of several
// such runs, with a hard cut on a run's first picture, a dissolve across
// the start of another and pans on both sides of them, every thread count
// gives the same cuts to the last bit, and the right ones.
TEST(PictureChangeTest, TheCutsDoNotDependOnTheThreads) {
  std::mt19937 random(11);
  Clip clip;
  for (int i = 0; i < static_cast<int>(50 * kFps); ++i) {
    const double t = i / kFps;
    if (t < 10.24) {
      clip.add(scene(0, 0.5 * t, 0, 1, random));  // a slow pan, cut on picture 256
    } else if (t < 20) {
      clip.add(scene(2, 0, 0, 1, random));
    } else if (t < 21) {  // a dissolve across picture 512 into a pan of a cell a second
      clip.add(mixed(scene(2, 0, 0, 1, random), scene(4, t - 20, 0, 1, random), t - 20));
    } else if (t < 30) {
      clip.add(scene(4, t - 20, 0, 1, random));
    } else if (t < 30.5) {  // out to black and in to another view
      clip.add(mixed(scene(4, 10, 0, 1, random), black(), (t - 30) / 0.5));
    } else if (t < 30.8) {
      clip.add(black());
    } else if (t < 31.3) {
      clip.add(mixed(black(), scene(6, 0, 0, 1, random), (t - 30.8) / 0.5));
    } else if (t < 40.96) {
      clip.add(scene(6, 0, 0, 1, random));
    } else {
      clip.add(scene(1, 0.5 * (t - 40.96), 0, 1, random));  // cut on picture 1024 into a pan
    }
  }
  const std::vector<PictureCut> alone = find_picture_cuts(clip.pictures, 1);
  std::vector<double> times;
  for (const PictureCut& cut : alone) times.push_back(cut.seconds);
  ASSERT_EQ(times.size(), 4u) << ::testing::PrintToString(times);
  EXPECT_DOUBLE_EQ(times[0], 256 / kFps);
  EXPECT_GE(times[1], 20.0);
  EXPECT_LE(times[1], 21.0);
  EXPECT_GE(times[2], 30.0);
  EXPECT_LE(times[2], 31.3);
  EXPECT_DOUBLE_EQ(times[3], 1024 / kFps);
  for (std::size_t threads : {2u, 3u, 8u, 64u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const std::vector<PictureCut> shared = find_picture_cuts(clip.pictures, threads);
    ASSERT_EQ(shared.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(shared[i].picture, alone[i].picture);
      // Bit for bit: the same sums in the same order whichever thread.
      EXPECT_EQ(shared[i].seconds, alone[i].seconds);
      EXPECT_EQ(shared[i].changed_share, alone[i].changed_share);
      EXPECT_EQ(shared[i].step, alone[i].step);
      EXPECT_EQ(shared[i].level, alone[i].level);
      EXPECT_EQ(shared[i].gradual, alone[i].gradual);
    }
  }
}

// The cell means of a plane worked out sample by sample: the rows a
// picture of 144 rows or more is read at (every other one) and the cells'
// column ranges as the grid cuts them.
PlaneGrid reference_grid(const std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int bits,
                         int step) {
  PlaneGrid grid;
  const int row_step = grid_row_step(height);
  for (int r = 0; r < kGridHeight; ++r) {
    for (int c = 0; c < kGridWidth; ++c) {
      double sum = 0;
      double count = 0;
      for (int y = 0; y < height; y += row_step) {
        if (y * kGridHeight / height != r) continue;
        for (int x = c * width / kGridWidth; x < (c + 1) * width / kGridWidth; ++x) {
          const std::uint8_t* at = plane + y * stride;
          sum += bits > 8 ? reinterpret_cast<const std::uint16_t*>(at)[x * step] : at[x * step];
          ++count;
        }
      }
      if (count > 0) {
        const double mean = sum / count * (bits > 8 ? std::ldexp(1.0, 8 - bits) : 1.0);
        grid.cells[static_cast<std::size_t>(r * kGridWidth + c)] =
            static_cast<std::uint8_t>(std::clamp(std::lround(mean), 0L, 255L));
      }
    }
  }
  return grid;
}

// What a 16 x 9 RGB signature shows: nothing (black, white, a flat colour,
// a view whose light went out, with the rounding and noise of its cells),
// or a view, however dark its light.
TEST(PictureChangeTest, SignaturesThatShowNothing) {
  struct Case {
    const char* name;
    std::function<double(int x, int y)> level;  // full-range luma of a grey cell
    bool nothing;
  };
  std::mt19937 noise(7);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  const std::vector<Case> cases = {
      {"black", [](int, int) { return 0.0; }, true},
      {"white", [](int, int) { return 255.0; }, true},
      {"flat grey", [](int, int) { return 128.0; }, true},
      {"dark view under noise", [&](int x, int y) { return 3.0 + 0.1 * ((x + y) % 3) + jitter(noise); }, true},
      {"a view", [](int x, int y) { return 60.0 + 8.0 * ((x * 3 + y * 5) % 7); }, false},
      {"a dim view", [](int x, int y) { return 10.0 + 3.0 * ((x * 3 + y * 5) % 7); }, false},
      {"a dark room with one lamp", [](int x, int y) { return x == 4 && y == 3 ? 120.0 : 4.0; }, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < kGridHeight; ++y) {
      for (int x = 0; x < kGridWidth; ++x) {
        const auto v = static_cast<std::uint8_t>(std::clamp(std::lround(c.level(x, y)), 0L, 255L));
        rgb.insert(rgb.end(), {v, v, v});
      }
    }
    EXPECT_EQ(featureless_rgb_cells(rgb, kGridWidth), c.nothing) << c.name;
  }
  EXPECT_TRUE(featureless_rgb_cells({}, kGridWidth)) << "an empty grid shows nothing";
}

TEST(PictureChangeTest, GridCellsAreTheMeansOfTheirSamples) {
  struct Shape {
    int width, height, bits, step;
  };
  // Small and odd sizes, proxies', a tall plane read sparsely, deep
  // samples and one of two interleaved planes.
  const Shape shapes[] = {{40, 18, 8, 1},    {37, 11, 8, 1},  {640, 360, 8, 1}, {333, 9000, 8, 1},
                          {321, 181, 10, 1}, {160, 90, 8, 2}, {99, 200, 12, 2}, {7, 3, 8, 1},
                          {1920, 1080, 8, 1}, {960, 540, 10, 2}, {113, 150, 8, 1}};
  std::mt19937 random(7);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " " << s.bits << " bits, step " << s.step);
    const int sample_bytes = s.bits > 8 ? 2 : 1;
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(s.width * s.step * sample_bytes + 13) & ~1;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride * s.height));
    // Samples at the top of their range, so that a column sum that wraps shows.
    std::uniform_int_distribution<int> near_top(200, 255);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(near_top(random));
    if (s.bits > 8) {
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::uint16_t>(random() % (1u << s.bits));
        std::memcpy(bytes.data() + i, &v, 2);
      }
    }
    const PlaneGrid expected = reference_grid(bytes.data(), stride, s.width, s.height, s.bits, s.step);
    EXPECT_EQ(plane_grid_of(bytes.data(), stride, s.width, s.height, s.bits, s.step), expected);
    // Every build this processor runs gives the same grid.
    for (const GridPassBuild build : grid_pass_builds()) {
      EXPECT_EQ(plane_grid_of(build, bytes.data(), stride, s.width, s.height, s.bits, s.step), expected)
          << "build " << static_cast<int>(build);
    }
  }
  // However tall the plane, a cell averages 20 of its rows, or every other
  // row where it has fewer than 40.
  for (int height : {143, 144, 200, 360, 539, 540, 719, 1000, 1080, 2160, 4320, 9000}) {
    const int rows = height / kGridHeight;
    EXPECT_GE(rows / grid_row_step(height), std::min(rows / 2, 20)) << height << " rows";
    if (height >= 144) {
      EXPECT_GE(grid_row_step(height), 2) << height << " rows";
    }
  }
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
  // A mean of exactly a half rounds up, in 8 bits (10 and 11 in each cell)
  // and scaled from 10 (401 and 403: 100.5).
  std::vector<std::uint8_t> halves(static_cast<std::size_t>(32 * height));
  std::vector<std::uint16_t> deep_halves(halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    halves[i] = i % 2 == 0 ? 10 : 11;
    deep_halves[i] = i % 2 == 0 ? 401 : 403;
  }
  for (const std::uint8_t cell : plane_grid_of(halves.data(), 32, 32, height).cells) EXPECT_EQ(cell, 11);
  for (const std::uint8_t cell :
       plane_grid_of(reinterpret_cast<const std::uint8_t*>(deep_halves.data()), 64, 32, height, 10).cells) {
    EXPECT_EQ(cell, 101);
  }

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
