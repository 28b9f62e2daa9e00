// CutJudge::moving_change: a gradual change between moving shots, and the
// steps it takes.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "media/cut_judge/blend.h"
#include "media/cut_judge/cut_judge.h"
#include "media/cut_judge/light.h"
#include "media/cut_judge/relate.h"
#include "media/cut_judge/shift_search.h"
#include "media/cut_judge/structure.h"

namespace zarvo::media::cut_judge {
namespace {

// Whether two pictures the camera's travel carried apart by `travel` still
// share half the picture, which every comparison of two pictures at a shift
// asks (the blend reads the ends where the camera carried them, and sees
// only the cells both ends still show).
bool shares_half(const Shift& travel) {
  return 2 * std::max(0.0, kW - travel.x) * std::max(0.0, kH - travel.y) >= kGridCells;
}

Shift scaled(const Shift& s, double by) { return Shift{s.x * by, s.y * by}; }

}  // namespace

// The answer is the conjunction of the tests below, each a pure function of
// the clip, so their order does not change it; but it must be kept, for two
// reasons. The first tests guard the others: the ends must lie in the clip
// either side of k with a hold before and after each (the carry divides by
// the holds' and the spans' lengths), and no hard cut may lie among the
// pictures they read (the spans of the ends' own shots end at the hard
// cuts, and a cut there is the change itself). The rest come cheapest
// first, each letting go most of the pictures that pass the one before, as
// measured on clips of slow pans, where every picture is a candidate: the
// sums of the steps between the ends and over their holds (subtractions:
// most pictures of a still or slow clip go here), the ends' own change and
// their relation at the shifts relate looks for (on a pan most ends are one
// view there), the travel between them, the holds (medians of steps), the
// ends as one view moved by the camera's travel (most pictures of a pan
// left go here), and last the search for the middle as a blend (up to 25
// reads of it against the ends carried on) and for_good.
bool CutJudge::moving_change(std::size_t k, double reach) {
  const std::optional<MovingEnds> e = moving_ends(k, reach);
  if (!e) return false;
  const double threshold = threshold_at(k);
  if (!moving_ends_changed(*e, threshold)) return false;
  // No shift the ends' own comparison looks for may explain their change.
  const PictureRelation ends = relate(picture(e->before), picture(e->after), threshold);
  if (!another_picture(ends)) return false;
  const double t = c_.seconds(k);
  const CarrySpans spans = carry_spans(*e, reach);
  if (!travel_leaves_half(*e, spans, t)) return false;
  const Shift over_a = camera_shift(spans.span_a, e->before);
  const Shift over_b = camera_shift(e->after, spans.span_b);
  const double seconds_a = c_.seconds(e->before) - c_.seconds(spans.span_a);
  const double seconds_b = c_.seconds(spans.span_b) - c_.seconds(e->after);
  // An end holds once its camera's steps are taken out; a steady camera's
  // shift over the hold is its speed's.
  if (!holds(e->settled_before, e->before, e->before, moved_into(e->before), scaled(over_a, e->hold_a / seconds_a),
             c_.first_at(c_.seconds(e->settled_before) - kLevelSeconds), e->settled_before) ||
      !holds(e->after, e->settled_after, e->after, moved_out_of(e->after), scaled(over_b, e->hold_b / seconds_b),
             e->settled_after, std::min(c_.first_at(c_.seconds(e->settled_after) + kLevelSeconds), c_.n - 1))) {
    return false;
  }
  // Each end's camera carried on to k at its speed: m's cell shows a's
  // content moved by a's travel to k (read back against it) and b's moved
  // by the travel from k to b.
  const Shift to_a = scaled(over_a, -(t - c_.seconds(e->before)) / seconds_a);
  const Shift to_b = scaled(over_b, (c_.seconds(e->after) - t) / seconds_b);
  if (one_view_moved(*e, {to_b.x - to_a.x, to_b.y - to_a.y}, threshold)) return false;
  return middle_is_blend(k, *e, to_a, to_b) && for_good(e->before, e->after, threshold, ends);
}

// The pictures `reach` either side of k (read beyond a short black or
// white stretch), inside the clip, with a hold before the first and after
// the last, and no hard cut among them or the pictures their holds read.
std::optional<CutJudge::MovingEnds> CutJudge::moving_ends(std::size_t k, double reach) const {
  const std::size_t n = c_.n;
  const double t = c_.seconds(k);
  if (t - reach < c_.pictures.front().seconds) return std::nullopt;
  const auto [before, after] = c_.ends_around(t, reach);
  if (after >= n || before >= k || after <= k) return std::nullopt;
  MovingEnds e{.before = before, .after = after};
  e.settled_before = c_.first_at(c_.seconds(before) - kHoldSeconds);
  e.settled_after = std::min(c_.first_at(c_.seconds(after) + kHoldSeconds), n - 1);
  e.hold_a = c_.seconds(before) - c_.seconds(e.settled_before);
  e.hold_b = c_.seconds(e.settled_after) - c_.seconds(after);
  if (e.hold_a <= 0 || e.hold_b <= 0) return std::nullopt;
  if (c_.hard_cut_among(c_.seconds(before) - kHoldSeconds, c_.seconds(after) + kHoldSeconds)) return std::nullopt;
  return e;
}

// Whether the ends changed as a moving change must: the camera not at rest
// at both ends (that is the fixed shots' judgement), and most of the
// picture changed between them, before a shift is looked for. A picture
// changes from another by no more than the steps between them add up to:
// most pictures of a still or slow clip are let go on those sums.
bool CutJudge::moving_ends_changed(const MovingEnds& e, double threshold) {
  const double still = kMinChangedShare * threshold;
  auto stepped = [&](std::size_t from, std::size_t to) { return c_.step_sum[to] - c_.step_sum[from]; };
  if (stepped(e.before, e.after) < kLeastCandidateStep ||
      (stepped(e.settled_before, e.before) < still && stepped(e.after, e.settled_after) < still)) {
    return false;
  }
  const PictureGrid& a = c_.pictures[e.before].grid;
  const PictureGrid& b = c_.pictures[e.after].grid;
  const bool moving = held_into(e.before) >= still || held_out_of(e.after) >= still;
  if (!moving || mean_cell_change(a, b) < kLeastCandidateStep) return false;
  return changed_share(a, b, threshold) >= kMinChangedShare;
}

// Each end's camera speed is its shift over as long a span of the end's
// shot as it is carried (`reach`, short of a hard cut; the hold at least):
// the lattice between cells reads a shift to an eighth of a cell, and the
// grid reads a shift finer than a cell over fine detail short by a tenth of
// a cell or so, which measured over the hold alone and carried on three
// holds missed a pan of a quarter of the width a second by a cell.
CutJudge::CarrySpans CutJudge::carry_spans(const MovingEnds& e, double reach) const {
  CarrySpans s{.span_a = c_.first_at(c_.seconds(e.before) - reach),
               .span_b = std::min(c_.first_at(c_.seconds(e.after) + reach), c_.n - 1)};
  // The hard cuts are in the pictures' order: the last at or before
  // `before`, and the first after `after`.
  const auto beyond = std::upper_bound(c_.cuts.begin(), c_.cuts.end(), e.after,
                                       [](std::size_t i, const PictureCut& cut) { return i < cut.picture; });
  if (beyond != c_.cuts.end()) s.span_b = std::min(s.span_b, beyond->picture - 1);
  const auto past = std::upper_bound(c_.cuts.begin(), c_.cuts.end(), e.before,
                                     [](std::size_t i, const PictureCut& cut) { return i < cut.picture; });
  if (past != c_.cuts.begin()) s.span_a = std::max(s.span_a, std::prev(past)->picture);
  s.span_a = std::min(s.span_a, e.settled_before);
  s.span_b = std::max(s.span_b, e.settled_after);
  return s;
}

// The ends are compared as far as the camera's travel between them leaves
// them sharing half the picture. The travel between the ends is measured on
// the hops between them, which pass through the change judged: a hop within
// a dissolve compares blends of two shots, which a shift can match by
// chance (on a dissolve between pans of 0.3 and 0.4 of the width a second,
// a shift of 4 cells across and 3 down took out over half of one hop's
// change, and the camera seemed to travel 3 cells down that it never
// moved). So the ends are also compared where the travel their own shots'
// speeds carry them over the time to the middle (at t) leaves half the
// picture: each end's speed read from the hops over the span of its own
// shot that its carry is measured on (none where that span holds no whole
// hop). A camera that speeds up between the ends travels further than
// that; the blend tells its middle apart.
bool CutJudge::travel_leaves_half(const MovingEnds& e, const CarrySpans& spans, double t) const {
  const std::vector<Shift>& travelled = c_.travelled;
  if (shares_half({travelled[e.after].x - travelled[e.before].x, travelled[e.after].y - travelled[e.before].y})) {
    return true;
  }
  auto speed = [&](std::size_t from, std::size_t to) -> std::optional<Shift> {
    const double hops = c_.seconds(c_.hop_of[to]) - c_.seconds(c_.hop_of[from]);
    if (hops <= 0) return std::nullopt;
    return Shift{(travelled[to].x - travelled[from].x) / hops, (travelled[to].y - travelled[from].y) / hops};
  };
  const std::optional<Shift> speed_a = speed(spans.span_a, e.before);
  const std::optional<Shift> speed_b = speed(e.after, spans.span_b);
  if (!speed_a || !speed_b) return false;
  const double into = t - c_.seconds(e.before);
  const double out_of = c_.seconds(e.after) - t;
  return shares_half({speed_a->x * into + speed_b->x * out_of, speed_a->y * into + speed_b->y * out_of});
}

// The ends of a pan are one view moved by the camera's travel between them
// (`apart`), which can lie beyond the shifts relate looks for: b keeps a's
// structure at that travel, whatever the light did between them (the grid
// cannot follow a travel finer than a cell over fine detail, which leaves
// the levels changed where the structure holds); most pictures of a pan
// are let go here. Or b's cell shows a's moved by both ends' carries, or by
// the best shift between cells within a cell of it.
bool CutJudge::one_view_moved(const MovingEnds& e, const Shift& apart, double threshold) {
  if (keeps_structure_at_travel(picture(e.before), picture(e.after), apart)) return true;
  const Shift near = sub_cell_shift(c_.pictures[e.before].grid.luma, c_.pictures[e.after].grid.luma,
                                    static_cast<int>(std::lround(apart.x)), static_cast<int>(std::lround(apart.y)));
  return std::min(unexplained_share_between(picture(e.before), picture(e.after), apart.x, apart.y, threshold),
                  unexplained_share_between(picture(e.before), picture(e.after), near.x, near.y, threshold)) <=
         kShiftExplains;
}

// The middle must be a blend of both ends, read where their cameras carried
// them (`to_a`, `to_b`), at one of the shifts searched a quarter of a cell
// apart up to half a cell either side, and one end as it is at none of
// them: where one end is still under way in the change, the hold may miss
// a dissolve's small steps over detail the grid cannot follow, and the
// other end's picture carried on is then the middle itself; and where the
// camera speeds up between the ends (a whip pan between two slow pans), the
// middle lies off the ends' speeds, at one end's view carried a little
// further, which one shift reads as that end and the next, a quarter of a
// cell off, as a blend with the other end making up the difference.
bool CutJudge::middle_is_blend(std::size_t k, const MovingEnds& e, const Shift& to_a, const Shift& to_b) const {
  const auto& pictures = c_.pictures;
  constexpr int kSearch = 2;
  std::array<std::optional<EndRead>, 2 * kSearch + 1> reads_a, reads_b;
  auto read_end = [&](auto& reads, int i, std::size_t end, const Shift& to) -> const EndRead& {
    auto& read = reads[static_cast<std::size_t>(i + kSearch)];
    if (!read) read = end_read(pictures[end].grid, {to.x + i * 0.25, to.y});
    return *read;
  };
  double least_residual = 1.0;
  double least_as_an_end = 1.0;
  for (int i = -kSearch; i <= kSearch && least_as_an_end > kBlendResidual; ++i) {
    for (int j = -kSearch; j <= kSearch && least_as_an_end > kBlendResidual; ++j) {
      double as_an_end = 0;
      const double residual = blend_residual(read_end(reads_a, i, e.before, to_a), pictures[k].grid,
                                             read_end(reads_b, j, e.after, to_b), &as_an_end);
      // A shift whose ends share too little of the middle reads nothing.
      if (residual >= 1.0) continue;
      least_residual = std::min(least_residual, residual);
      least_as_an_end = std::min(least_as_an_end, as_an_end);
    }
  }
  return least_residual <= kBlendResidual && least_as_an_end > kBlendResidual;
}

}  // namespace zarvo::media::cut_judge
