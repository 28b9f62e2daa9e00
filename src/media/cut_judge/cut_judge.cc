#include "media/cut_judge/cut_judge.h"

#include <algorithm>
#include <cmath>

#include "media/cut_judge/blend.h"
#include "media/cut_judge/redraw.h"
#include "media/cut_judge/relate.h"
#include "media/cut_judge/shift_search.h"
#include "media/cut_judge/structure.h"

namespace zarvo::media::cut_judge {

CutJudge::CutJudge(const Clip& clip, std::size_t from, std::size_t to)
    : c_(clip),
      kept_from_(clip.first_at(clip.seconds(from) - kKeptAroundSeconds)),
      kept_to_(std::max(clip.first_at(clip.seconds(to - 1) + kKeptAroundSeconds), to)),
      step_shift_(kept_from_, kept_to_),
      residual_(kept_from_, kept_to_),
      level_(kept_from_, kept_to_),
      change_into_(kept_from_, kept_to_),
      change_out_of_(kept_from_, kept_to_),
      moved_step_(kept_from_, kept_to_),
      shift_into_(kept_from_, kept_to_),
      shift_out_of_(kept_from_, kept_to_) {}

std::optional<PictureCut> CutJudge::hard_cut_at(std::size_t k) {
  // Most pictures are no candidate: their step is under the least a change
  // of picture moves the mean by.
  if (k == 0 || c_.step[k] < kLeastCandidateStep) return std::nullopt;
  const double threshold = threshold_at(k);
  const PictureRelation here = relate(picture(k - 1), picture(k), threshold);
  if (!for_good(k - 1, k, threshold, here) && (another_picture(here) || !redrawn_at(k, threshold))) {
    return std::nullopt;
  }
  return PictureCut{.picture = k, .seconds = c_.seconds(k), .changed_share = here.unexplained_share,
                    .step = c_.step[k], .level = level_at(k)};
}

bool CutJudge::redrawn_at(std::size_t k, double threshold) {
  const std::shared_ptr<const FineLumaGrid>& before = c_.pictures[k - 1].fine;
  const std::shared_ptr<const FineLumaGrid>& after = c_.pictures[k].fine;
  if (!before || !after) return false;
  // Both holds must lie in the clip: a part drawn in the clip's last
  // pictures has not been seen to stand.
  const double from = c_.seconds(k - 1) - kHoldSeconds;
  const double to = c_.seconds(k) + kHoldSeconds;
  if (from < c_.pictures.front().seconds || to > c_.pictures.back().seconds) return false;
  std::vector<const PlaneGrid*> held_before;
  for (std::size_t m = c_.first_at(from); m < k; ++m) held_before.push_back(&c_.pictures[m].grid.luma);
  std::vector<const PlaneGrid*> held_after;
  for (std::size_t m = k; m < c_.n && c_.seconds(m) <= to; ++m) held_after.push_back(&c_.pictures[m].grid.luma);
  return redrawn(redraw_of({.before = *before, .after = *after, .held_before = held_before, .held_after = held_after},
                           threshold));
}

bool CutJudge::another(std::size_t i, std::size_t j, double threshold) {
  return another_picture(relate(picture(i), picture(j), threshold));
}

double CutJudge::threshold_at(std::size_t k) {
  return std::max(kStepOverLevel * level_at(std::max<std::size_t>(k, 1)), kMinCellChange);
}

double CutJudge::level_at(std::size_t k) {
  return level_.get(k, [&] {
    const double t = c_.seconds(k);
    const std::size_t from = std::max<std::size_t>(c_.first_at(t - kLevelSeconds), 1);
    const std::size_t to = std::max(c_.first_at(t + kLevelSeconds + 1e-9), k + 1);
    return median_over(from, to, [this](std::size_t m) { return residual_at(m); });
  });
}

double CutJudge::moved_step_at(std::size_t k) {
  return moved_step_.get(k, [&] {
    double r = c_.step[k];
    if (kStepOverLevel * r > kMinCellChange) {
      const Shift s = step_shift_at(k);
      r = std::min(r, cell_change_between(c_.pictures[k - 1].grid, c_.pictures[k].grid, s.x, s.y));
    }
    return r;
  });
}

const Picture& CutJudge::picture(std::size_t i) {
  std::unique_ptr<Picture>& held = held_[i];
  if (!held) held = std::make_unique<Picture>(picture_of(c_.pictures[i].grid));
  return *held;
}

Shift CutJudge::step_shift_at(std::size_t k) {
  return step_shift_.get(k, [&] { return grid_shift(c_.pictures[k - 1].grid.luma, c_.pictures[k].grid.luma); });
}

double CutJudge::residual_at(std::size_t k) {
  return residual_.get(k, [&] {
    double r = c_.step[k];
    if (k > 0 && kStepOverLevel * r > kMinCellChange) {
      const PlaneGrid& a = c_.pictures[k - 1].grid.luma;
      const PlaneGrid& b = c_.pictures[k].grid.luma;
      const Shift s = step_shift_at(k);
      const Bars bars = bars_of(a, b);
      r = std::min({r, luma_cost_between(a, b, bars, s.x, s.y),
                    luma_cost_between(a, b, bars, std::round(s.x), std::round(s.y))});
    }
    return r;
  });
}

template <typename Value>
double CutJudge::median_over(std::size_t from, std::size_t end, const Value& value) {
  scratch_.clear();
  for (std::size_t m = from; m < end; ++m) {
    if (!c_.repeated(m)) scratch_.push_back(value(m));
  }
  if (scratch_.empty()) return 0.0;
  const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
  std::nth_element(scratch_.begin(), middle, scratch_.end());
  return *middle;
}

bool CutJudge::featureless(std::size_t i) { return cut_judge::featureless(picture(i)); }

double CutJudge::held_into(std::size_t i) {
  return change_into_.get(i, [&] {
    return mean_cell_change(c_.pictures[c_.first_at(c_.seconds(i) - kHoldSeconds)].grid, c_.pictures[i].grid);
  });
}

double CutJudge::held_out_of(std::size_t i) {
  return change_out_of_.get(i, [&] {
    const std::size_t last = std::min(c_.first_at(c_.seconds(i) + kHoldSeconds), c_.n - 1);
    return mean_cell_change(c_.pictures[i].grid, c_.pictures[last].grid);
  });
}

Shift CutJudge::camera_shift(std::size_t i, std::size_t j) const {
  const PlaneGrid& a = c_.pictures[i].grid.luma;
  const PlaneGrid& b = c_.pictures[j].grid.luma;
  const Shift whole = grid_shift(a, b);
  const Shift fine =
      sub_cell_shift(a, b, static_cast<int>(std::lround(whole.x)), static_cast<int>(std::lround(whole.y)));
  const Bars bars = bars_of(a, b);
  double best = luma_cost_between(a, b, bars, 0, 0);
  Shift out{};
  for (const Shift& s : {whole, fine}) {
    const double cost = luma_cost_between(a, b, bars, s.x, s.y);
    if (cost < best) {
      best = cost;
      out = s;
    }
  }
  return out;
}

Shift CutJudge::moved_into(std::size_t i) {
  return shift_into_.get(i, [&] { return camera_shift(c_.first_at(c_.seconds(i) - kHoldSeconds), i); });
}

Shift CutJudge::moved_out_of(std::size_t i) {
  return shift_out_of_.get(
      i, [&] { return camera_shift(i, std::min(c_.first_at(c_.seconds(i) + kHoldSeconds), c_.n - 1)); });
}

double CutJudge::usual_moved_step(std::size_t from, std::size_t to) {
  return median_over(std::max<std::size_t>(from, 1), to + 1, [this](std::size_t m) { return moved_step_at(m); });
}

bool CutJudge::within_camera_reach(std::size_t i, std::size_t j, std::size_t u, std::size_t v,
                                   const PictureRelation& relation) {
  if (relation.shift_x == 0 && relation.shift_y == 0) return true;
  const double elapsed = c_.seconds(v) - c_.seconds(u);
  // The camera's speed over a hold, on either side of the change judged:
  // into the old picture and out of the new one.
  auto carried = [&](const Shift& moved, double span) {
    const double scale = span > 0 ? elapsed / span : 0.0;
    return std::abs(relation.shift_x - moved.x * scale) <= kHeldShiftCells &&
           std::abs(relation.shift_y - moved.y * scale) <= kHeldShiftCells;
  };
  const std::size_t into_from = c_.first_at(c_.seconds(i) - kHoldSeconds);
  const std::size_t out_to = std::min(c_.first_at(c_.seconds(j) + kHoldSeconds), c_.n - 1);
  return carried(moved_into(i), c_.seconds(i) - c_.seconds(into_from)) ||
         carried(moved_out_of(j), c_.seconds(out_to) - c_.seconds(j));
}

bool CutJudge::for_good(std::size_t i, std::size_t j, double threshold, const PictureRelation& relation) {
  if (!another_picture(relation)) return false;
  const double ti = c_.seconds(i);
  const double tj = c_.seconds(j);
  // A picture of the hold is the other side's picture again when it is no
  // other picture, at a shift the camera could have carried the view by in
  // the time between them: a shift far beyond the camera's speed either
  // side that lines up the cells of two unlike pictures does so by chance
  // (two smooth photographs under the high threshold a fast pan's level
  // sets, a shift of four cells across and three down leaving a quarter of
  // the half of the view they share), which no camera's move made.
  auto same_again = [&](std::size_t u, std::size_t v) {
    const PictureRelation r = relate(picture(u), picture(v), threshold);
    return !another_picture(r) && within_camera_reach(i, j, u, v, r);
  };
  for (std::size_t m = j + 1; m < c_.n && c_.seconds(m) <= tj + kHoldSeconds; ++m) {
    if (same_again(i, m)) return false;
  }
  for (std::size_t m = c_.first_at(ti - kHoldSeconds); m < i; ++m) {
    if (same_again(m, j)) return false;
  }
  // The old picture is back when its structure is (a dim picture fading
  // in is near any other dim picture in levels, but not in structure).
  auto same_view = [&](std::size_t u, std::size_t v) {
    return kept_structure(picture(u), picture(v)) >= kKeptStructure;
  };
  if (relation.structure <= 0) {
    if (featureless(j)) {
      for (std::size_t m = j + 1; m < c_.n && c_.seconds(m) <= tj + kReturnSeconds; ++m) {
        if (same_view(i, m)) return false;
      }
    }
    if (featureless(i)) {
      for (std::size_t m = c_.first_at(ti - kReturnSeconds); m < i; ++m) {
        if (same_view(m, j)) return false;
      }
    }
  }
  return true;
}

// Pictures [from, to] hold still once the camera's steps are taken out:
// their mean step, each step's shift taken out, stays under what a still
// end of a fixed shot may change, kMinChangedShare times the cut
// threshold at the level of the shot they are in (`level_of`). Where the
// camera moves over them, and steadily (their shift `moved` takes out at
// least kMoveExplains of the luma change they show unshifted, and lies
// within kSteadyCells of `steady`, what the camera's speed over a longer
// span of the shot moves it by over the hold), that level is at least
// the shot's own usual step measured as the hold is, over the pictures
// [usual_from, usual_to] beyond the hold, away from the change judged:
// the cut threshold's level is the luma's, but a pan over detail finer
// than a cell leaves more than that in every step (the grid reads a
// shift finer than a cell between its cells, which such detail does not
// follow), and colour detail over a smooth luma leaves it in the colour
// planes, which the luma's level does not see. A change still under way
// at the end (a dissolve, a light sweeping the view) is no steady move,
// and is held to a still end's threshold.
bool CutJudge::holds(std::size_t from, std::size_t to, std::size_t level_of, const Shift& moved, const Shift& steady,
                     std::size_t usual_from, std::size_t usual_to) {
  if (to <= from) return true;
  double sum = 0;
  for (std::size_t m = from + 1; m <= to; ++m) sum += moved_step_at(m);
  const double mean = sum / static_cast<double>(to - from);
  double threshold = threshold_at(level_of);
  const PlaneGrid& a = c_.pictures[from].grid.luma;
  const PlaneGrid& b = c_.pictures[to].grid.luma;
  if (mean >= kMinChangedShare * threshold && (moved.x != 0 || moved.y != 0) &&
      std::abs(moved.x - steady.x) <= kSteadyCells && std::abs(moved.y - steady.y) <= kSteadyCells && [&] {
        const Bars bars = bars_of(a, b);
        return luma_cost_between(a, b, bars, moved.x, moved.y) <= kMoveExplains * luma_cost_between(a, b, bars, 0, 0);
      }()) {
    threshold = std::max(threshold, kStepOverLevel * usual_moved_step(usual_from, usual_to));
  }
  return mean < kMinChangedShare * threshold;
}

FixedJudgement CutJudge::fixed_change(std::size_t k, double reach, double residual) {
  FixedJudgement out;
  const auto& pictures = c_.pictures;
  const double t = c_.seconds(k);
  const auto [before, after] = c_.ends_around(t, reach);
  if (t - reach < pictures.front().seconds || after >= c_.n) return out;
  out.judged = true;
  out.cut_between = c_.hard_cut_among(c_.seconds(before) - kHoldSeconds, c_.seconds(after) + kHoldSeconds);
  const bool comparable = c_.travelled[after].x - c_.travelled[before].x <= kMaxShiftX &&
                          c_.travelled[after].y - c_.travelled[before].y <= kMaxShiftY;
  out.still = kMinChangedShare * threshold_at(k);
  out.settled = held_into(before) < out.still && held_out_of(after) < out.still;
  out.ends = mean_cell_change(pictures[before].grid, pictures[after].grid);
  out.changed = !out.cut_between && comparable && out.settled && out.ends >= kLeastCandidateStep &&
                blend_residual(end_read(pictures[before].grid, {}), pictures[k].grid,
                               end_read(pictures[after].grid, {})) <= residual &&
                [&] {
                  const double threshold = threshold_at(k);
                  return for_good(before, after, threshold, relate(picture(before), picture(after), threshold));
                }();
  return out;
}

}  // namespace zarvo::media::cut_judge
