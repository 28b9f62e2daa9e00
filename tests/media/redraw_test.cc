// The fine grid and what it tells of a step the grid leaves in doubt: a
// part of a still picture drawn anew (a new list or chart, a quarter or
// half of a slide) against a thin line moving (a video call's speaker
// border), a pointer, a part lit anew, and a region that does not stand
// before or after the step (a figure, a scroll); and the steps whose fine
// grids the stream read makes.
#include "media/cut_judge/redraw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/cut_judge/grid_pass.h"

namespace zarvo::media::cut_judge {
namespace {

using Fine = FineLumaGrid;

// A slide's background with a kept diagram at the left: boxes of mid grey.
Fine slide() {
  Fine g;
  g.cells.fill(235);
  for (int y = 4; y < 14; ++y) {
    for (int x = 2; x < 12; ++x) {
      if ((y / 3) % 2 == 0) g.cells[static_cast<std::size_t>(y * kFineGridWidth + x)] = 120;
    }
  }
  return g;
}

// `g` with fine cells [x0, x1) x [y0, y1) set by value(x, y).
Fine drawn(Fine g, int x0, int x1, int y0, int y1, const std::function<int(int, int)>& value) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      g.cells[static_cast<std::size_t>(y * kFineGridWidth + x)] =
          static_cast<std::uint8_t>(std::clamp(value(x, y), 0, 255));
    }
  }
  return g;
}

// Lines of text at a fine cell's size: each cell holds some of a word's
// ink, more or less, with a gap between words here and there.
std::function<int(int, int)> text(int seed) {
  return [seed](int x, int y) {
    if ((x * 5 + y * 3 + seed) % 17 == 0) return 235;
    return 235 - (60 + (x * 7 + y * 3 + seed * 11) % 90);
  };
}

// The grid luma of a fine grid: each cell the mean of its four.
PlaneGrid coarse(const Fine& g) {
  PlaneGrid out;
  for (int y = 0; y < kGridHeight; ++y) {
    for (int x = 0; x < kGridWidth; ++x) {
      int sum = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) sum += g.cells[static_cast<std::size_t>((2 * y + dy) * kFineGridWidth + 2 * x + dx)];
      }
      out.cells[static_cast<std::size_t>(y * kGridWidth + x)] = static_cast<std::uint8_t>((sum + 2) / 4);
    }
  }
  return out;
}

struct RedrawCase {
  std::string name;
  Fine before;
  Fine after;
  // The pictures of the holds; empty: the old picture held before, the new
  // one after.
  std::vector<Fine> held_before;
  std::vector<Fine> held_after;
  bool redrawn;
};

std::vector<RedrawCase> cases() {
  const Fine base = slide();
  std::vector<RedrawCase> out;
  // The right side's list of bullets drawn anew over a plain part (a
  // quarter of the picture).
  const Fine quarter = drawn(base, 18, 31, 4, 15, text(0));
  out.push_back({"quarter-redrawn-list", base, quarter, {}, {}, true});
  // One list giving way to another.
  const Fine list_a = drawn(base, 18, 31, 4, 15, text(1));
  out.push_back({"list-replaced-by-list", list_a, drawn(base, 18, 31, 4, 15, text(3)), {}, {}, true});
  // Half drawn anew: the diagram's boxes move to the other rows too.
  out.push_back({"half-redrawn", list_a,
                 drawn(drawn(base, 2, 12, 4, 14, [](int, int y) { return (y / 3) % 2 == 1 ? 100 : 235; }), 18, 31, 4,
                       15, text(2)),
                 {}, {}, true});
  // A speaker's border: a line one fine cell thick around one tile gives
  // way to one around the next.
  auto border = [](Fine g, int x0, int x1, int y0, int y1) {
    for (int x = x0; x < x1; ++x) {
      g.cells[static_cast<std::size_t>(y0 * kFineGridWidth + x)] = 150;
      g.cells[static_cast<std::size_t>((y1 - 1) * kFineGridWidth + x)] = 150;
    }
    for (int y = y0; y < y1; ++y) {
      g.cells[static_cast<std::size_t>(y * kFineGridWidth + x0)] = 150;
      g.cells[static_cast<std::size_t>(y * kFineGridWidth + x1 - 1)] = 150;
    }
    return g;
  };
  Fine tiles;
  tiles = drawn(tiles, 0, kFineGridWidth, 0, kFineGridHeight, [](int x, int y) { return 90 + (x * 13 + y * 29) % 60; });
  out.push_back({"speaker-border-moves", border(tiles, 0, 16, 0, 9), border(tiles, 16, 32, 0, 9), {}, {}, false});
  // A pointer of two by two fine cells jumps across the slide.
  out.push_back({"pointer-jumps", drawn(quarter, 4, 6, 2, 4, [](int, int) { return 0; }),
                 drawn(quarter, 24, 26, 15, 17, [](int, int) { return 0; }), {}, {}, false});
  // A lamp lights the diagram's part of the view: brighter, its structure
  // kept.
  const Fine lit_view = drawn(base, 0, kFineGridWidth, 0, kFineGridHeight, [](int x, int y) { return 60 + (x * 11 + y * 7) % 50; });
  out.push_back({"part-lit-anew", lit_view,
                 drawn(lit_view, 0, 16, 0, 18,
                       [&](int x, int y) { return static_cast<int>(1.6 * lit_view.cells[static_cast<std::size_t>(y * kFineGridWidth + x)]) + 20; }),
                 {}, {}, false});
  // A list whose lines go on changing after the step (a page scrolling on,
  // a figure passing): the new picture does not stand.
  out.push_back({"region-changes-again-after", base, quarter, {}, {quarter, drawn(base, 18, 31, 4, 15, text(4))}, false});
  // Nor had the old one stood before it.
  out.push_back({"region-changing-before", base, quarter, {drawn(base, 18, 31, 4, 15, text(4)), base}, {}, false});
  // A dialog opens over the kept page: a window of a tenth of the picture,
  // a strip of title over a plain face.
  out.push_back({"dialog-opens", quarter,
                 drawn(drawn(quarter, 10, 23, 7, 12, [](int, int) { return 215; }), 10, 23, 7, 8,
                       [](int, int) { return 100; }),
                 {}, {}, false});
  // No change at all.
  out.push_back({"still", base, base, {}, {}, false});
  return out;
}

TEST(RedrawTest, TellsAPartDrawnAnewFromLinesPointersLightAndMotion) {
  constexpr double kThreshold = 3.0;  // a clean picture's least cell change
  for (const RedrawCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Fine> before_fine = c.held_before.empty() ? std::vector<Fine>{c.before, c.before} : c.held_before;
    before_fine.push_back(c.before);
    std::vector<Fine> after_fine{c.after};
    if (c.held_after.empty()) {
      after_fine.push_back(c.after);
    } else {
      after_fine.insert(after_fine.end(), c.held_after.begin(), c.held_after.end());
    }
    std::vector<PlaneGrid> before_grids, after_grids;
    for (const Fine& f : before_fine) before_grids.push_back(coarse(f));
    for (const Fine& f : after_fine) after_grids.push_back(coarse(f));
    std::vector<const PlaneGrid*> held_before, held_after;
    for (const PlaneGrid& g : before_grids) held_before.push_back(&g);
    for (const PlaneGrid& g : after_grids) held_after.push_back(&g);
    const Redraw r = redraw_of({.before = c.before, .after = c.after, .held_before = held_before, .held_after = held_after},
                               kThreshold);
    EXPECT_EQ(redrawn(r), c.redrawn) << "share " << r.share << ", structure kept " << r.structure;
  }
}

// The grid of a fine grid's picture: the luma as given, no colour.
PictureGrid grid_of(const Fine& f) {
  PictureGrid g;
  g.luma = coarse(f);
  g.blue.cells.fill(128);
  g.red.cells.fill(128);
  return g;
}

TEST(RedrawTest, FineGridsWantedOnlyWhereAPartOfThePictureChanged) {
  const Fine base = slide();
  struct Step {
    std::string name;
    Fine before, after;
    bool wanted;
  };
  const std::vector<Step> steps = {
      {"still", base, base, false},
      {"quarter-redrawn", base, drawn(base, 18, 31, 4, 15, text(0)), true},
      // Every cell a little brighter, as in a fade: no part changed.
      {"all-a-little-brighter", base, drawn(base, 0, kFineGridWidth, 0, kFineGridHeight, [&](int x, int y) {
         return base.cells[static_cast<std::size_t>(y * kFineGridWidth + x)] - 2;
       }), false},
      // Every cell moves: the grid alone judges it.
      {"all-brighter", base, drawn(base, 0, kFineGridWidth, 0, kFineGridHeight, [&](int x, int y) {
         return base.cells[static_cast<std::size_t>(y * kFineGridWidth + x)] / 2;
       }), false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(fine_grid_wanted(grid_of(s.before), grid_of(s.after)), s.wanted) << s.name;
  }
}

// The fine grid reads the plane's samples as the grid does, each grid cell
// split in four: on a plane of one value a fine cell, each fine cell reads
// back its value, and the grid cell is their mean.
TEST(RedrawTest, FineGridIsTheGridSplitInFour) {
  for (const int bits : {8, 10}) {
    SCOPED_TRACE(bits);
    constexpr int kCellPixels = 4;
    const int width = kFineGridWidth * kCellPixels;
    const int height = kFineGridHeight * kCellPixels;
    const int bytes = bits > 8 ? 2 : 1;
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(width * height * bytes));
    auto value = [](int fx, int fy) { return 20 + (fx * 37 + fy * 53) % 200; };
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int v = value(x / kCellPixels, y / kCellPixels);
        const std::size_t at = static_cast<std::size_t>(y * width + x) * bytes;
        if (bytes == 1) {
          plane[at] = static_cast<std::uint8_t>(v);
        } else {
          const std::uint16_t word = static_cast<std::uint16_t>(v << (bits - 8));
          std::memcpy(&plane[at], &word, sizeof word);
        }
      }
    }
    const FineLumaGrid fine = fine_luma_grid_of(plane.data(), width * bytes, width, height, bits);
    const PlaneGrid grid = plane_grid_of(plane.data(), width * bytes, width, height, bits);
    for (int fy = 0; fy < kFineGridHeight; ++fy) {
      for (int fx = 0; fx < kFineGridWidth; ++fx) {
        ASSERT_EQ(fine.cells[static_cast<std::size_t>(fy * kFineGridWidth + fx)], value(fx, fy)) << fx << "," << fy;
      }
    }
    const PlaneGrid split = coarse(fine);
    for (std::size_t i = 0; i < kGridCells; ++i) EXPECT_NEAR(grid.cells[i], split.cells[i], 1) << i;
  }
}

}  // namespace
}  // namespace zarvo::media::cut_judge
