#include "ingestion/prescan/camera_motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "media/cut_judge/judgement_constants.h"

namespace zarvo::ingestion::prescan {
namespace {

// The search runs from a picture 8 times smaller up to the thumbnail,
// halving the size at each step.
constexpr int kLevels = 4;
// Shifts tried each way on the smallest picture: 6 x 8 = 48 thumbnail
// columns, 15 % of the width, covers a carried camera's drift and a steady
// pan between two samples.
constexpr int kCoarseReach = 6;
// Shifts tried at each finer step around twice the step's answer (and, on
// the thumbnail, around no shift, where a few pixels of shake hide below
// the coarser pictures): one rounding each way and one more.
constexpr int kFineReach = 2;
// A shift must remove this share of the unshifted difference to count as
// camera motion. Noise and a moving object are explained by no shift, so on
// a fixed camera the best shift removes a few per cent at most (by chance on
// flat pictures); a moved camera's aligned difference falls to the noise.
constexpr double kAlignedShareOfStill = 0.8;

// Every shift of a level is scored over the same central window, inside a
// margin wider than the largest shift that level can try.
int margin_at(int level) { return 8 << (kLevels - 1 - level); }

int at(const CameraThumbnail& t, int x, int y) {
  return t.luma[static_cast<std::size_t>(y) * t.width + static_cast<std::size_t>(x)];
}

// The bars of a letterboxed or pillarboxed picture: the columns and rows
// black from end to end in both pictures (the cut judge's black). They
// stay put while the camera moves the view between them, so a shift
// compared over them would be resisted by their edges; a view a third of
// the frame wide (a phone's portrait picture) is then never aligned. Only
// whole lines count, so a dark part of a lit view is never left out.
struct Bars {
  std::vector<std::uint8_t> column;  // 1 for a bar
  std::vector<std::uint8_t> row;
  bool any = false;
};

Bars bars_of(const CameraThumbnail& a, const CameraThumbnail& b) {
  constexpr double kBlack = media::kBlackCellLumaFullRange;
  Bars bars;
  bars.column.assign(a.width, 1);
  bars.row.assign(a.height, 1);
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * a.width + x;
      if (a.luma[i] < kBlack && b.luma[i] < kBlack) continue;
      bars.column[x] = 0;
      bars.row[y] = 0;
    }
  }
  bars.any = std::find(bars.column.begin(), bars.column.end(), 1) != bars.column.end() ||
             std::find(bars.row.begin(), bars.row.end(), 1) != bars.row.end();
  return bars;
}

// Mean |a - b| over a's central window inside `margin`, b shifted by
// (dx, dy). With bars, only the view is compared: a's pixels off the bars
// whose shifted place in b is off them too. A shift that leaves under half
// the unshifted view compared is not judged (infinite); no view at all is
// no difference.
double window_error(const CameraThumbnail& a, const CameraThumbnail& b, int dx, int dy, int margin,
                    const Bars& bars) {
  const int w = static_cast<int>(a.width);
  const int h = static_cast<int>(a.height);
  const int n = w - 2 * margin;
  if (n <= 0 || h - 2 * margin <= 0) return 0.0;
  if (!bars.any) {
    double sum = 0;
    for (int y = margin; y < h - margin; ++y) {
      const std::uint8_t* ra = a.luma.data() + static_cast<std::size_t>(y) * a.width + margin;
      const std::uint8_t* rb = b.luma.data() + static_cast<std::size_t>(y + dy) * b.width + margin + dx;
      int row = 0;
      for (int x = 0; x < n; ++x) row += std::abs(static_cast<int>(ra[x]) - static_cast<int>(rb[x]));
      sum += row;
    }
    return sum / (static_cast<double>(n) * (h - 2 * margin));
  }
  // Lanes of the window a shift compares: a byte mask, so that each row
  // stays one pass the compiler vectorises.
  std::vector<std::uint8_t> lanes(static_cast<std::size_t>(n));
  int view_columns = 0;
  int lane_count = 0;
  for (int x = 0; x < n; ++x) {
    view_columns += bars.column[margin + x] ? 0 : 1;
    lanes[x] = bars.column[margin + x] || bars.column[margin + x + dx] ? 0 : 0xFF;
    lane_count += lanes[x] ? 1 : 0;
  }
  int view_rows = 0;
  int rows = 0;
  double sum = 0;
  for (int y = margin; y < h - margin; ++y) {
    view_rows += bars.row[y] ? 0 : 1;
    if (bars.row[y] || bars.row[y + dy]) continue;
    ++rows;
    const std::uint8_t* ra = a.luma.data() + static_cast<std::size_t>(y) * a.width + margin;
    const std::uint8_t* rb = b.luma.data() + static_cast<std::size_t>(y + dy) * b.width + margin + dx;
    int row = 0;
    for (int x = 0; x < n; ++x) {
      const std::uint8_t d = ra[x] > rb[x] ? ra[x] - rb[x] : rb[x] - ra[x];
      row += d & lanes[x];
    }
    sum += row;
  }
  const double view = static_cast<double>(view_columns) * view_rows;
  const double compared = static_cast<double>(lane_count) * rows;
  if (view == 0) return 0.0;
  if (2 * compared < view) return std::numeric_limits<double>::infinity();
  return sum / compared;
}

CameraThumbnail shrink(const CameraThumbnail& t, int factor) {
  CameraThumbnail out;
  out.width = t.width / static_cast<std::uint32_t>(factor);
  out.height = t.height / static_cast<std::uint32_t>(factor);
  out.luma.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      int sum = 0;
      for (int j = 0; j < factor; ++j) {
        for (int i = 0; i < factor; ++i) {
          sum += at(t, static_cast<int>(x) * factor + i, static_cast<int>(y) * factor + j);
        }
      }
      out.luma[static_cast<std::size_t>(y) * out.width + x] =
          static_cast<std::uint8_t>((sum + factor * factor / 2) / (factor * factor));
    }
  }
  return out;
}

// A shift that moves the camera carries the whole view: where the two
// pictures already agree unshifted (a part of the view that changed far
// less than the rest), it keeps them agreeing, since that part moved with
// the rest. A thing moving before a fixed camera over a smooth view (a
// passer-by crossing a wall or a gradient in a fifth of a second) is
// matched by its own shift as well as a pan would be, but that shift drags
// the still background across itself. The window is judged in
// kStillBlocks x kStillBlocks blocks (some hundreds of thumbnail pixels
// each, whose mean error sensor noise moves by a few hundredths of a
// level). A block held still when its change is under kHeldStillShare of
// the window's: the noise of a view a passer-by crosses is a tenth of the
// change it brings, while over a zoom (off the centre, which a shift
// partly aligns) the centre changes by half the mean and more. The shift
// disturbs those blocks when it raises their mean error by more than
// kDisturbedLevels: half a level, ten times the noise's wobble and a
// tenth of what a shift of a few pixels does to a smooth gradient. Blocks
// that are mostly bars are left out.
constexpr int kStillBlocks = 4;
constexpr double kHeldStillShare = 0.25;
constexpr double kDisturbedLevels = 0.5;

// Mean |a - b| of each block of a's central window inside `margin`, b
// shifted by (dx, dy), over the pixels off the bars in both; a block with
// under half its pixels compared is none (negative).
std::array<double, kStillBlocks * kStillBlocks> block_errors(const CameraThumbnail& a, const CameraThumbnail& b,
                                                             int dx, int dy, int margin, const Bars& bars) {
  std::array<double, kStillBlocks * kStillBlocks> sums{};
  std::array<int, kStillBlocks * kStillBlocks> counts{};
  const int inner_w = static_cast<int>(a.width) - 2 * margin;
  const int inner_h = static_cast<int>(a.height) - 2 * margin;
  for (int y = margin; y < static_cast<int>(a.height) - margin; ++y) {
    if (bars.row[y] || bars.row[y + dy]) continue;
    const int row = std::min(kStillBlocks - 1, (y - margin) * kStillBlocks / inner_h);
    for (int x = margin; x < static_cast<int>(a.width) - margin; ++x) {
      if (bars.column[x] || bars.column[x + dx]) continue;
      const auto k = static_cast<std::size_t>(row * kStillBlocks +
                                              std::min(kStillBlocks - 1, (x - margin) * kStillBlocks / inner_w));
      sums[k] += std::abs(at(a, x, y) - at(b, x + dx, y + dy));
      counts[k] += 1;
    }
  }
  const double full = static_cast<double>(inner_w) * inner_h / (kStillBlocks * kStillBlocks);
  for (std::size_t k = 0; k < sums.size(); ++k) sums[k] = 2 * counts[k] >= full ? sums[k] / counts[k] : -1.0;
  return sums;
}

// Whether shifting b by (dx, dy) disturbs the blocks that held still,
// `still_error` being the window's mean change unshifted.
bool disturbs_what_held_still(const CameraThumbnail& a, const CameraThumbnail& b, int dx, int dy, int margin,
                              const Bars& bars, double still_error) {
  const auto still = block_errors(a, b, 0, 0, margin, bars);
  const auto shifted = block_errors(a, b, dx, dy, margin, bars);
  double before = 0;
  double after = 0;
  int held = 0;
  for (std::size_t k = 0; k < still.size(); ++k) {
    if (still[k] < 0 || shifted[k] < 0 || still[k] > kHeldStillShare * still_error) continue;
    before += still[k];
    after += shifted[k];
    ++held;
  }
  return held > 0 && after > before + kDisturbedLevels * held;
}

struct Best {
  int dx = 0;
  int dy = 0;
  double error = 0;
};

// Ties keep the earlier candidate, and no shift is always tried first.
void try_around(const CameraThumbnail& a, const CameraThumbnail& b, const Bars& bars, int cx, int cy, int reach,
                int limit, int margin, Best& best) {
  for (int dy = cy - reach; dy <= cy + reach; ++dy) {
    for (int dx = cx - reach; dx <= cx + reach; ++dx) {
      if (std::abs(dx) > limit || std::abs(dy) > limit || (dx == 0 && dy == 0)) continue;
      const double e = window_error(a, b, dx, dy, margin, bars);
      if (e < best.error) best = {dx, dy, e};
    }
  }
}

// Zooms and rolls tried on the picture 4 times smaller: 1 % steps of
// scale up to 6 % and 0.75 degree steps of roll up to 3 degrees between two
// samples cover a slow zoom or roll (a fifth of the picture, or a few
// degrees, over a shot of seconds) at the prescan's sampling; a second pass
// halves both steps and tries a pixel of shift either way, for a zoom
// about a point off the centre.
constexpr int kZoomSteps = 6;
constexpr double kZoomStep = 0.01;
constexpr int kRollSteps = 4;
constexpr double kRollStep = 0.75 * 3.14159265358979323846 / 180.0;
// A quarter of the picture whose unwarped change is under this mean (in
// levels of the half-size picture) shows nothing a warp could align (a flat
// sky, compression ripple on a still picture): it is not asked to.
constexpr double kStillFloor = 1.0;
// A warp samples b between its pixels, which averages b's sensor noise:
// that alone lowers the difference of two noisy pictures of a still view,
// by a fifth at most (to sqrt(5/8) of it, where every sample falls halfway
// between pixels both ways). A zoom or roll counts as camera motion only
// when it removes more than that in every quarter of the picture that
// changed (a camera's zoom moves the whole picture, a passer-by one part of
// it), and most of the change over the whole picture: a slow zoom's
// aligned pictures differ by their noise and the revealed edges, a third
// to two thirds of the unaligned difference between two samples.
constexpr double kZoomQuarterShare = 0.75;
constexpr double kZoomAlignedShare = 0.7;
// The half-size window's margin: a few pixels, so that the clamped edge
// samples weigh little.
constexpr int kZoomMargin = 4;

using Quarters = std::array<double, 4>;

// Calls visit(x, y, rx, ry, |a - b'|) for each pixel of a's central window
// that is compared, b' as in warped_errors below, (rx, ry) the pixel's
// place from the centre.
template <typename Visit>
void for_each_warped(const CameraThumbnail& a, const CameraThumbnail& b, const Bars& bars, double scale, double roll,
                     double dx, double dy, int margin, Visit&& visit) {
  const int w = static_cast<int>(a.width);
  const int h = static_cast<int>(a.height);
  if (w - 2 * margin <= 1 || h - 2 * margin <= 1) return;
  const double cx = (w - 1) / 2.0;
  const double cy = (h - 1) / 2.0;
  const double c = (1.0 + scale) * std::cos(roll);
  const double s = (1.0 + scale) * std::sin(roll);
  for (int y = margin; y < h - margin; ++y) {
    if (bars.any && bars.row[y]) continue;
    const double ry = y - cy;
    for (int x = margin; x < w - margin; ++x) {
      if (bars.any && bars.column[x]) continue;
      const double rx = x - cx;
      const double bx = std::clamp(cx + c * rx - s * ry + dx, 0.0, w - 1.0);
      const double by = std::clamp(cy + s * rx + c * ry + dy, 0.0, h - 1.0);
      if (bars.any && (bars.column[static_cast<std::size_t>(std::lround(bx))] ||
                       bars.row[static_cast<std::size_t>(std::lround(by))])) {
        continue;
      }
      const int x0 = std::min(static_cast<int>(bx), w - 2);
      const int y0 = std::min(static_cast<int>(by), h - 2);
      const double fx = bx - x0;
      const double fy = by - y0;
      const double top = at(b, x0, y0) * (1 - fx) + at(b, x0 + 1, y0) * fx;
      const double bottom = at(b, x0, y0 + 1) * (1 - fx) + at(b, x0 + 1, y0 + 1) * fx;
      visit(x, y, rx, ry, std::fabs(at(a, x, y) - (top * (1 - fy) + bottom * fy)));
    }
  }
}

// Mean |a - b'| over each quarter of a's central window (top-left,
// top-right, bottom-left, bottom-right), where b' is b seen through a zoom
// by (1 + scale) and a roll by `roll` about the centre, then shifted by
// (dx, dy); b is sampled bilinearly, clamped to its edges. Unwarped, b' is
// b itself. Only the view between the bars is compared: a's pixels off
// them, whose sample in b falls off them too.
Quarters warped_errors(const CameraThumbnail& a, const CameraThumbnail& b, const Bars& bars, double scale,
                       double roll, double dx, double dy, int margin) {
  Quarters sums{};
  std::array<double, 4> counts{};
  for_each_warped(a, b, bars, scale, roll, dx, dy, margin, [&](int, int, double rx, double ry, double diff) {
    const std::size_t q = (rx < 0 ? 0 : 1) + (ry < 0 ? 0 : 2);
    sums[q] += diff;
    counts[q] += 1;
  });
  for (std::size_t q = 0; q < 4; ++q) sums[q] = counts[q] > 0 ? sums[q] / counts[q] : 0.0;
  return sums;
}

double mean_of(const Quarters& q) { return (q[0] + q[1] + q[2] + q[3]) / 4.0; }

// A camera carried forward sees the view flow outward from the point it
// travels towards, a zoom about that point over the part of the picture
// that is near enough to move (the road and its sides), while the rest
// holds still (a sky, the far distance): a zoom judged over the whole
// picture is resisted by the still part, which the zoom misaligns. The
// picture is judged block by block instead (4 x 4 blocks of the half-size
// picture's window, each some hundreds of pixels, whose mean error the
// sensor noise barely moves), each block either held still or zoomed.
constexpr int kTravelBlocks = 4;
using Blocks = std::array<double, kTravelBlocks * kTravelBlocks>;
// A block counts as flowing with the zoom when the zoom takes out two
// fifths of its change or more: well past the fifth that sampling between
// pixels takes out of noise alone, and short of what a slow flow leaves
// (the flow is a zoom only roughly, its speed growing with the nearness
// of what moves, so a near block keeps part of its change).
constexpr double kTravelBlockShare = 0.6;
// The blocks that flow must hold most of the picture's change (two thirds:
// a passer-by, swaying leaves or a change of light are most of the change
// of a fixed view and are not zoomed), and lie on both sides of the
// picture's middle column: a forward flow parts to the left and the right
// of the point the camera travels towards, while a thing that moves or
// grows before a fixed camera (someone walking up to it) fills one place.
constexpr double kTravelFlowingShare = 2.0 / 3.0;

// Mean |a - b'| of each block of a's central window, b' as in
// warped_errors; blocks in rows of kTravelBlocks, top-left first.
Blocks warped_block_errors(const CameraThumbnail& a, const CameraThumbnail& b, const Bars& bars, double scale,
                           double roll, double dx, double dy, int margin) {
  Blocks sums{};
  Blocks counts{};
  const int inner_w = static_cast<int>(a.width) - 2 * margin;
  const int inner_h = static_cast<int>(a.height) - 2 * margin;
  for_each_warped(a, b, bars, scale, roll, dx, dy, margin, [&](int x, int y, double, double, double diff) {
    const int row = std::min(kTravelBlocks - 1, (y - margin) * kTravelBlocks / inner_h);
    const int column = std::min(kTravelBlocks - 1, (x - margin) * kTravelBlocks / inner_w);
    const auto k = static_cast<std::size_t>(row * kTravelBlocks + column);
    sums[k] += diff;
    counts[k] += 1;
  });
  for (std::size_t k = 0; k < sums.size(); ++k) sums[k] = counts[k] > 0 ? sums[k] / counts[k] : 0.0;
  return sums;
}

// Whether the zoom flows over part of the picture as a camera carried
// forward sees it: the blocks it aligns hold kTravelFlowingShare of the
// change, on both halves, and with the rest held still the picture's
// change falls by as much as a zoom of the whole picture must take out.
bool travels(const Blocks& still, const Blocks& zoomed) {
  double change = 0;
  double flowing = 0;
  double left = 0;
  double right = 0;
  double left_change = 0;
  double right_change = 0;
  double remaining = 0;
  for (std::size_t k = 0; k < still.size(); ++k) {
    const bool left_half = static_cast<int>(k % kTravelBlocks) < kTravelBlocks / 2;
    change += still[k];
    (left_half ? left_change : right_change) += still[k];
    const bool flows = still[k] >= kStillFloor && zoomed[k] <= kTravelBlockShare * still[k];
    remaining += flows ? zoomed[k] : still[k];
    if (!flows) continue;
    flowing += still[k];
    (left_half ? left : right) += still[k];
  }
  if (change <= 0) return false;
  // Both halves flow, and each half's flowing blocks hold at least half of
  // that half's change: the flow parts to both sides.
  return flowing >= kTravelFlowingShare * change && left > 0 && right > 0 && 2 * left >= left_change &&
         2 * right >= right_change && remaining <= kZoomAlignedShare * change;
}

// A camera carried forward over the ground (a dashcam, a walk, a drone low
// over a field) sees the ground below the horizon come nearer: a point of
// it at row y below the horizon row h, seen from a height, lies at a
// distance proportional to 1 / (y - h), so travelling a share of that
// distance moves it away from the point the camera heads for by the factor
// 1 / (1 - k (y - h)), the same along each row and growing towards the
// bottom, while what lies at the horizon and above (the sky, the far
// distance) holds still. The picture of a road is mostly lines that run
// to that point, which such a flow maps onto themselves, so no shift, no
// zoom about the centre and no block's own shift aligns it; this warp
// does, with three numbers: the column and row the camera heads for and
// how far it came.
//
// Searched on the picture 8 times smaller over the heading columns and
// horizon rows a camera looking ahead has (the middle three fifths across,
// a quarter to two thirds down) and over how much nearer the bottom row's
// ground came between the two pictures (kGroundNearer: from a walk's 3 %
// to a car's passing over it; ground nearer than the camera's place is
// left out), refined on the picture 4 times smaller and judged, as a zoom
// is, on the one twice smaller.
constexpr int kGroundColumns = 11;  // 3/16 .. 13/16 of the width
constexpr int kGroundRows = 9;      // 5/20 .. 13/20 of the height
constexpr double kGroundNearer[] = {0.03, 0.06, 0.1, 0.15, 0.22, 0.3, 0.45, 0.6, 0.8, 1.0, 1.3, 1.7, 2.2, 3.0};
// Ground whose travel would reach past this share of its distance (under
// the camera, or out of the picture's bottom) is not compared.
constexpr double kGroundPassed = 0.9;

struct GroundTravel {
  double column = 0;  // in pixels of the picture it was found on
  double horizon = 0;
  double nearer = 0;  // the share of the bottom row's distance travelled
  double still = 0;   // mean |a - b| unwarped, over the pixels compared
  double warped = 0;  // mean |a - b'|, b' b seen through the travel
  double compared = 0;
};

GroundTravel ground_errors(const CameraThumbnail& a, const CameraThumbnail& b, const Bars& bars, double column,
                           double horizon, double nearer) {
  GroundTravel g{column, horizon, nearer, 0, 0, 0};
  const int w = static_cast<int>(a.width);
  const int h = static_cast<int>(a.height);
  if (w < 4 || h < 4 || horizon >= h - 1) return g;
  const double k = nearer / (h - 1 - horizon);
  for (int y = 1; y < h - 1; ++y) {
    if (bars.any && bars.row[y]) continue;
    const double q = y > horizon ? k * (y - horizon) : 0.0;
    if (q >= kGroundPassed) continue;
    const double grow = 1.0 / (1.0 - q);
    const double by = horizon + grow * (y - horizon);
    if (y > horizon && by > h - 1.001) continue;
    for (int x = 1; x < w - 1; ++x) {
      if (bars.any && bars.column[x]) continue;
      const double bx = y > horizon ? column + grow * (x - column) : x;
      if (bx < 0 || bx > w - 1.001) continue;
      const double sy = y > horizon ? by : y;
      const int x0 = static_cast<int>(bx);
      const int y0 = std::min(static_cast<int>(sy), h - 2);
      if (bars.any && (bars.column[static_cast<std::size_t>(std::lround(bx))] ||
                       bars.row[static_cast<std::size_t>(std::lround(sy))])) {
        continue;
      }
      const double fx = bx - x0;
      const double fy = sy - y0;
      const double top = at(b, x0, y0) * (1 - fx) + at(b, x0 + 1, y0) * fx;
      const double bottom = at(b, x0, y0 + 1) * (1 - fx) + at(b, x0 + 1, y0 + 1) * fx;
      g.warped += std::fabs(at(a, x, y) - (top * (1 - fy) + bottom * fy));
      g.still += std::abs(at(a, x, y) - at(b, x, y));
      g.compared += 1;
    }
  }
  if (g.compared > 0) {
    g.still /= g.compared;
    g.warped /= g.compared;
  }
  return g;
}

// The better of two travels: the one that takes out the larger share of
// its change, over at least half the picture.
bool better_travel(const GroundTravel& g, const GroundTravel& best, double half_picture) {
  if (g.compared < half_picture || !(g.still > 0)) return false;
  if (best.compared < half_picture || !(best.still > 0)) return true;
  return g.warped * best.still < best.warped * g.still;
}

// The travel over the ground that best aligns `b` to `a`, judged on
// levels[1]; levels as measure_camera_shift builds them.
GroundTravel best_ground_travel(const std::vector<CameraThumbnail>& pa, const std::vector<CameraThumbnail>& pb,
                                const std::vector<Bars>& bars) {
  auto half_of = [](const CameraThumbnail& t) { return 0.5 * t.width * t.height; };
  GroundTravel best;
  const CameraThumbnail& ca = pa[3];
  for (int i = 0; i < kGroundColumns; ++i) {
    const double column = ca.width * (3 + i) / 16.0;
    for (int j = 0; j < kGroundRows; ++j) {
      const double horizon = ca.height * (5 + j) / 20.0;
      for (double nearer : kGroundNearer) {
        const GroundTravel g = ground_errors(ca, pb[3], bars[3], column, horizon, nearer);
        if (better_travel(g, best, half_of(ca))) best = g;
      }
    }
  }
  // Refined on the picture twice as large around the answer: a column and a
  // row of the smaller picture either way, and the neighbouring distances.
  GroundTravel fine;
  const CameraThumbnail& fa = pa[2];
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      for (double factor : {0.8, 1.0, 1.25}) {
        const GroundTravel g =
            ground_errors(fa, pb[2], bars[2], 2 * best.column + i, 2 * best.horizon + j, best.nearer * factor);
        if (better_travel(g, fine, half_of(fa))) fine = g;
      }
    }
  }
  if (fine.compared == 0) return fine;
  return ground_errors(pa[1], pb[1], bars[1], 2 * fine.column, 2 * fine.horizon, fine.nearer);
}

struct Zoom {
  double scale = 0;
  double roll = 0;
  double dx = 0;
  double dy = 0;
  double error = 0;
};

// The zoom and roll about the centre (with a pixel of shift either way)
// that best align `b` to `a`, searched on the pictures 4 times smaller.
// Never no warp at all: that is the still error the answer is judged by.
Zoom best_zoom(const CameraThumbnail& a, const CameraThumbnail& b, const Bars& bars, int margin) {
  Zoom best{0, 0, 0, 0, std::numeric_limits<double>::infinity()};
  for (int k = -kZoomSteps; k <= kZoomSteps; ++k) {
    for (int r = -kRollSteps; r <= kRollSteps; ++r) {
      if (k == 0 && r == 0) continue;
      const double e = mean_of(warped_errors(a, b, bars, k * kZoomStep, r * kRollStep, 0, 0, margin));
      if (e < best.error) best = {k * kZoomStep, r * kRollStep, 0, 0, e};
    }
  }
  Zoom fine = best;
  for (int k = -1; k <= 1; ++k) {
    for (int r = -1; r <= 1; ++r) {
      const double scale = best.scale + k * kZoomStep / 2;
      const double roll = best.roll + r * kRollStep / 2;
      if (std::fabs(scale) < 1e-9 && std::fabs(roll) < 1e-9) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const double e = mean_of(warped_errors(a, b, bars, scale, roll, dx, dy, margin));
          if (e < fine.error) fine = {scale, roll, static_cast<double>(dx), static_cast<double>(dy), e};
        }
      }
    }
  }
  return fine;
}

// A thumbnail of a picture `width` x `height`, each cell the rounded mean
// of the source block it covers (at least one pixel). `add_row(y, sums)`
// adds each pixel's luma of row y to sums[x], in whatever units; `level`
// turns a block's mean in those units into a full-range level. The
// rows of a cell are summed column by column first, a loop the compiler
// vectorises: a cell is a few pixels only, so adding block by block spent
// most of its time on the blocks' bounds, and a division by each block's
// size on it: the sizes are the few that the rows and columns of a cell
// take, their inverses made once.
template <typename AddRow, typename Level>
CameraThumbnail box_thumbnail(std::uint32_t width, std::uint32_t height, const AddRow& add_row, const Level& level) {
  CameraThumbnail t;
  t.width = kCameraThumbnailWidth;
  t.height = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(height) * t.width + width / 2) / width));
  auto span_of = [](std::uint32_t cell, std::uint32_t cells, std::uint32_t size) {
    const auto from = static_cast<std::uint32_t>(static_cast<std::uint64_t>(cell) * size / cells);
    const auto to = static_cast<std::uint32_t>(static_cast<std::uint64_t>(cell + 1) * size / cells);
    return std::pair{std::min(from, size - 1), std::max(to, std::min(from, size - 1) + 1)};
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> columns(t.width);
  for (std::uint32_t tx = 0; tx < t.width; ++tx) columns[tx] = span_of(tx, t.width, width);
  std::vector<std::uint32_t> sums(width);
  std::vector<double> inverse(t.width);
  t.luma.resize(static_cast<std::size_t>(t.width) * t.height);
  for (std::uint32_t ty = 0; ty < t.height; ++ty) {
    const auto [y0, y1] = span_of(ty, t.height, height);
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = y0; y < y1; ++y) add_row(y, sums.data());
    for (std::uint32_t tx = 0; tx < t.width; ++tx) {
      inverse[tx] = 1.0 / (static_cast<double>(y1 - y0) * (columns[tx].second - columns[tx].first));
    }
    std::uint8_t* out = t.luma.data() + static_cast<std::size_t>(ty) * t.width;
    for (std::uint32_t tx = 0; tx < t.width; ++tx) {
      const auto [x0, x1] = columns[tx];
      std::uint64_t sum = 0;
      for (std::uint32_t x = x0; x < x1; ++x) sum += sums[x];
      // Clamped, then rounded to the nearest.
      out[tx] = static_cast<std::uint8_t>(std::clamp(level(static_cast<double>(sum) * inverse[tx]), 0.0, 255.0) + 0.5);
    }
  }
  return t;
}

}  // namespace

std::optional<CameraThumbnail> camera_thumbnail(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                std::uint32_t height) {
  if (width == 0 || height == 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
  // The luma a JPEG's colour transform puts in Y (BT.601's weights, here
  // in 256ths), which the decoder's own picture of the frame holds too.
  auto add_row = [&](std::uint32_t y, std::uint32_t* sums) {
    const std::uint8_t* p = rgb.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) sums[x] += 77u * p[3 * x] + 150u * p[3 * x + 1] + 29u * p[3 * x + 2];
  };
  return box_thumbnail(width, height, add_row, [](double mean) { return mean / 256.0; });
}

std::optional<CameraThumbnail> camera_thumbnail_of_luma(const std::uint8_t* plane, std::ptrdiff_t stride,
                                                        std::uint32_t width, std::uint32_t height,
                                                        bool limited_range) {
  if (plane == nullptr || width == 0 || height == 0) return std::nullopt;
  auto add_row = [&](std::uint32_t y, std::uint32_t* sums) {
    const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) sums[x] += row[x];
  };
  // Studio levels put black at 16 and white at 235; the JPEG of a sample
  // frame is converted to full range, 0 and 255.
  auto level = [limited_range](double mean) { return limited_range ? (mean - 16.0) * (255.0 / 219.0) : mean; };
  return box_thumbnail(width, height, add_row, level);
}

CameraShift measure_camera_shift(const CameraThumbnail& a, const CameraThumbnail& b, CameraMotions motions) {
  CameraShift out;
  if (a.width != b.width || a.height != b.height || a.luma.empty() ||
      a.luma.size() != static_cast<std::size_t>(a.width) * a.height || b.luma.size() != a.luma.size() ||
      static_cast<int>(std::min(a.width, a.height)) < 2 * margin_at(0) + 8) {
    return out;
  }
  std::vector<CameraThumbnail> pa = {a};
  std::vector<CameraThumbnail> pb = {b};
  for (int level = 1; level < kLevels; ++level) {
    pa.push_back(shrink(pa.back(), 2));
    pb.push_back(shrink(pb.back(), 2));
  }
  // Each size has its bars: a bar's edge column, averaged with the view,
  // is view on the smaller pictures.
  std::vector<Bars> bars;
  for (int level = 0; level < kLevels; ++level) {
    bars.push_back(bars_of(pa[static_cast<std::size_t>(level)], pb[static_cast<std::size_t>(level)]));
  }
  Best best;
  for (int level = kLevels - 1; level >= 0; --level) {
    const auto& la = pa[static_cast<std::size_t>(level)];
    const auto& lb = pb[static_cast<std::size_t>(level)];
    const Bars& lbars = bars[static_cast<std::size_t>(level)];
    const int margin = margin_at(level);
    const int cx = level == kLevels - 1 ? 0 : 2 * best.dx;
    const int cy = level == kLevels - 1 ? 0 : 2 * best.dy;
    const double still = window_error(la, lb, 0, 0, margin, lbars);
    Best here{0, 0, still};
    if (level == kLevels - 1) {
      try_around(la, lb, lbars, 0, 0, kCoarseReach, margin - 1, margin, here);
    } else {
      if (level == 0) try_around(la, lb, lbars, 0, 0, kFineReach, margin - 1, margin, here);
      try_around(la, lb, lbars, cx, cy, kFineReach, margin - 1, margin, here);
    }
    best = here;
    if (level == 0) out.still_error = still;
  }
  out.dx = best.dx;
  out.dy = best.dy;
  out.aligned_error = best.error;
  out.moved = (best.dx != 0 || best.dy != 0) && best.error <= kAlignedShareOfStill * out.still_error;
  if (out.moved) {
    // The camera's motion aligns the two pictures both ways: the same
    // shift backwards aligns `a` to `b`. A shift that only looks away from
    // what changed (a passer-by taken out of the compared window, on a
    // picture that the shift leaves alike) does not: backwards, the
    // passer-by stands in the window with nothing to match.
    const double back = window_error(b, a, -best.dx, -best.dy, margin_at(0), bars[0]);
    out.moved = back <= kAlignedShareOfStill * out.still_error &&
                !disturbs_what_held_still(a, b, best.dx, best.dy, margin_at(0), bars[0], out.still_error);
  }
  if (out.moved || motions == CameraMotions::kShift) return out;
  if (motions == CameraMotions::kShiftOrForward) {
    // Judged as a zoom is: the travel takes out most of a change that is
    // more than a still picture's compression ripple.
    const GroundTravel ground = best_ground_travel(pa, pb, bars);
    out.forward = ground.compared > 0 && ground.still >= kStillFloor && ground.warped <= kZoomAlignedShare * ground.still;
    out.moved = out.forward;
    return out;
  }
  // A zoom or roll moves the picture's edges and not its centre: no one
  // shift explains it. Searched on the picture 4 times smaller and judged
  // on the one twice smaller, quarter by quarter; the warp clamps its
  // samples to the picture, so its window can reach near the edges, where
  // a zoom or roll moves the picture most.
  const Quarters still = warped_errors(pa[1], pb[1], bars[1], 0, 0, 0, 0, kZoomMargin);
  out.zoom_still_error = mean_of(still);
  out.zoom_aligned_error = out.zoom_still_error;
  if (std::all_of(still.begin(), still.end(), [](double e) { return e < kStillFloor; })) return out;
  const Zoom zoom = best_zoom(pa[2], pb[2], bars[2], kZoomMargin / 2);
  // The shift found on the smaller picture, in pixels of the larger.
  const Quarters aligned =
      warped_errors(pa[1], pb[1], bars[1], zoom.scale, zoom.roll, 2 * zoom.dx, 2 * zoom.dy, kZoomMargin);
  out.scale = zoom.scale;
  out.roll = zoom.roll;
  out.zoom_aligned_error = mean_of(aligned);
  bool every_quarter = true;
  for (std::size_t q = 0; q < 4; ++q) {
    if (still[q] >= kStillFloor && aligned[q] > kZoomQuarterShare * still[q]) every_quarter = false;
  }
  out.zoomed = every_quarter && out.zoom_aligned_error <= kZoomAlignedShare * out.zoom_still_error;
  if (!out.zoomed) {
    // The same zoom, over the part of the picture that flows with it.
    const Blocks still_blocks = warped_block_errors(pa[1], pb[1], bars[1], 0, 0, 0, 0, kZoomMargin);
    const Blocks zoomed_blocks =
        warped_block_errors(pa[1], pb[1], bars[1], zoom.scale, zoom.roll, 2 * zoom.dx, 2 * zoom.dy, kZoomMargin);
    out.travelled = travels(still_blocks, zoomed_blocks);
    out.zoomed = out.travelled;
  }
  out.moved = out.zoomed;
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_picture_size(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (jpeg[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const std::size_t length = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
    // Start-of-frame markers (C0..CF but for DHT C4, JPG C8 and DAC CC)
    // carry precision, height and width.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > jpeg.size() || length < 7) return std::nullopt;
      const std::uint32_t height = (static_cast<std::uint32_t>(jpeg[i + 5]) << 8) | jpeg[i + 6];
      const std::uint32_t width = (static_cast<std::uint32_t>(jpeg[i + 7]) << 8) | jpeg[i + 8];
      if (width == 0 || height == 0) return std::nullopt;
      return std::pair{width, height};
    }
    if (marker == 0xDA || length < 2) return std::nullopt;  // scan data before any frame header
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<CameraThumbnail> camera_thumbnail_of_frame(std::span<const std::uint8_t> jpeg,
                                                         std::span<const std::uint8_t> rgb) {
  const auto size = jpeg_picture_size(jpeg);
  if (!size || rgb.empty()) return std::nullopt;
  return camera_thumbnail(rgb, size->first, size->second);
}

std::optional<bool> camera_moved_between(const std::optional<CameraThumbnail>& previous,
                                         const std::optional<CameraThumbnail>& current, bool cut_since_previous) {
  if (!current || !previous || cut_since_previous) return std::nullopt;
  return measure_camera_shift(*previous, *current).moved;
}

std::optional<bool> either_moved(std::optional<bool> samples, std::optional<bool> close) {
  if (samples == true || close == true) return true;
  if (samples || close) return false;
  return std::nullopt;
}

bool any_cut_between(std::span<const CompressedDomainCut> cuts, double from, double to) {
  return std::any_of(cuts.begin(), cuts.end(),
                     [&](const CompressedDomainCut& c) { return c.timestamp_seconds > from && c.timestamp_seconds <= to; });
}

}  // namespace zarvo::ingestion::prescan
