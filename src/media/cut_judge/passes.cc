#include "media/cut_judge/passes.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include "media/cut_judge/judge_threads.h"
#include "media/cut_judge/picture.h"
#include "media/cut_judge/structure.h"

namespace zarvo::media::cut_judge {
namespace {

// Runs of judged changes, picture after picture, as [first, end) pictures.
// A run that starts within `gap` seconds of the last one's end is one
// change with it (each judgement compares the pictures that far either
// side, so both saw the same change, and a judgement breaks off and on as a
// dissolve on a moving shot passes), unless the two were told apart.
class RunMerger {
 public:
  RunMerger(const Clip& clip, double gap) : clip_(clip), gap_(gap) {}

  // Whether no run is open and one has closed.
  bool between_runs() const { return !start_ && !runs_.empty(); }
  // The next run is a change of its own, however close.
  void keep_apart() { apart_ = true; }
  // Picture k was judged a change or not.
  void judged(std::size_t k, bool changed) {
    if (changed && !start_) start_ = k;
    if (!changed && start_) close(k);
  }
  std::vector<Run> runs() && {
    if (start_) close(clip_.n);
    return std::move(runs_);
  }

 private:
  void close(std::size_t end) {
    if (!runs_.empty() && !apart_ && clip_.seconds(*start_) - clip_.seconds(runs_.back().second - 1) < gap_) {
      runs_.back().second = end;
    } else {
      runs_.emplace_back(*start_, end);
    }
    start_.reset();
    apart_ = false;
  }

  const Clip& clip_;
  const double gap_;
  std::vector<Run> runs_;
  std::optional<std::size_t> start_;  // the open run's first picture
  bool apart_ = false;
};

constexpr double kHalfTransition = kTransitionSeconds / 2;

// A cut into black may stand on the fade's last dim picture, where a
// camera's noise over the dying picture has already taken its structure:
// the black then follows within the hold.
bool blank_within_hold(const Clip& clip, std::size_t i) {
  for (std::size_t m = i; m < clip.n && clip.seconds(m) <= clip.seconds(i) + kHoldSeconds; ++m) {
    if (clip.blank(m)) return true;
  }
  return false;
}

// And a cut out of it may stand a picture or two into the fade in (under
// heavy noise the largest step comes there): the black or white then lies
// within the hold before it, after the cut into it (`from`).
bool blank_before_within_hold(const Clip& clip, std::size_t i, std::size_t from) {
  for (std::size_t m = i; m-- > from && clip.seconds(m) >= clip.seconds(i) - kHoldSeconds;) {
    if (clip.blank(m)) return true;
  }
  return false;
}

// Whether the views either side of the stretch between cuts c and c + 1 of
// `cuts` (a black or white one, or one that shows nothing) are other
// pictures: the pictures half a transition out (a fade's last and first
// pictures are dim alike), within the shots around.
bool views_apart_around(const Clip& clip, const std::vector<PictureCut>& cuts, std::size_t c) {
  const std::size_t n = clip.n;
  std::size_t before = clip.first_at(cuts[c].seconds - kHalfTransition);
  if (c > 0) before = std::max(before, cuts[c - 1].picture);
  before = std::min(before, cuts[c].picture - 1);
  std::size_t after = std::min(clip.first_at(cuts[c + 1].seconds + kHalfTransition), n - 1);
  if (c + 2 < cuts.size()) after = std::min(after, cuts[c + 2].picture - 1);
  after = std::max(after, cuts[c + 1].picture);
  CutJudge judge(clip, cuts[c].picture, cuts[c + 1].picture + 1);
  return judge.another(before, after, judge.threshold_at(cuts[c + 1].picture));
}

// A run's cut is the picture midway through its change: where half of the
// change between the pictures `reach` either side of the run's middle has
// come, counted step by step with each step's camera shift taken out and
// less the clip's usual step (noise, what moves in the view), so that
// neither a pan's own motion nor the noise of the still pictures either
// side draws it off the dissolve. A run can break off short of its
// change's end, and a change can stand anywhere in the pictures compared.
PictureCut placed_cut(const Clip& clip, const Run& run, double reach) {
  const auto [first, end] = run;
  const std::size_t middle = (first + end - 1) / 2;
  const std::size_t from = clip.first_at(clip.seconds(middle) - reach);
  const std::size_t to = std::min(clip.first_at(clip.seconds(middle) + reach), clip.n - 1);
  CutJudge judge(clip, from, to + 1);
  std::vector<double> came(to - from + 1, 0.0);
  for (std::size_t m = from + 1; m <= to; ++m) {
    came[m - from] = came[m - from - 1] + std::max(0.0, judge.moved_step_at(m) - judge.level_at(m));
  }
  std::size_t k = middle;
  double best = -1;
  for (std::size_t m = from; m <= to; ++m) {
    const double off = std::abs(came[m - from] - (came.back() - came[m - from]));
    if (came.back() > 0 && (best < 0 || off < best)) {
      best = off;
      k = m;
    }
  }
  return {.picture = k, .seconds = clip.seconds(k), .changed_share = 0, .step = clip.step[k],
          .level = judge.level_at(std::max<std::size_t>(k, 1)), .gradual = true};
}

bool earlier(const PictureCut& a, const PictureCut& b) { return a.seconds < b.seconds; }

// Whether every picture between cuts a and b shows nothing, past a hold
// from either (a fade can take that long to die out and to come back).
// Each picture is read once and let go: the stretch can be an hour of a
// lost signal.
bool flat_between(const Clip& clip, const PictureCut& a, const PictureCut& b) {
  bool any = false;
  for (std::size_t m = a.picture; m < b.picture; ++m) {
    if (clip.seconds(m) < a.seconds + kHoldSeconds || clip.seconds(m) > b.seconds - kHoldSeconds) continue;
    if (!featureless(picture_of(clip.pictures[m].grid))) return false;
    any = true;
  }
  return any;
}

}  // namespace

void find_hard_cuts(CutPasses& p) {
  for (const std::optional<PictureCut>& cut : judge_each<std::optional<PictureCut>>(
           p.clip, p.threads, [](CutJudge& judge, std::size_t k) { return judge.hard_cut_at(k); })) {
    if (!cut) continue;
    if (!p.hard.empty() && cut->seconds - p.hard.back().seconds < kMergeSeconds) {
      if (cut->step > p.hard.back().step) p.hard.back() = *cut;
      continue;
    }
    p.hard.push_back(*cut);
  }
}

// The cuts into and out of a black (or white) stretch no longer than a
// transition are one, at the new picture; none when the picture after it
// is the view before it (a light switched off and on again). Shots of any
// other flat colour stay shots.
void join_fades(CutPasses& p) {
  const std::vector<PictureCut>& cuts = p.hard;
  std::vector<PictureCut> joined;
  joined.reserve(cuts.size());
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    if (c + 1 < cuts.size() && cuts[c + 1].seconds - cuts[c].seconds <= kTransitionSeconds &&
        blank_within_hold(p.clip, cuts[c].picture) &&
        blank_before_within_hold(p.clip, cuts[c + 1].picture, cuts[c].picture)) {
      if (views_apart_around(p.clip, cuts, c)) joined.push_back(cuts[c + 1]);
      ++c;
      continue;
    }
    joined.push_back(cuts[c]);
  }
  p.clip.cuts = std::move(joined);
}

// The picture half a transition before k against the one as far after (a
// fixed camera's judgement), or the pictures kMovingHalfSeconds either side
// (a moving one's). Runs closer than half a transition are one change,
// unless the pictures compared were one view between them: the change
// before was over and the next had not begun.
void find_near_runs(CutPasses& p) {
  const Clip& clip = p.clip;
  struct NearJudgement {
    FixedJudgement fixed;
    bool changed = false;
  };
  const std::vector<NearJudgement> near =
      judge_each<NearJudgement>(clip, p.threads, [](CutJudge& judge, std::size_t k) {
        NearJudgement out{.fixed = judge.fixed_change(k, kHalfTransition, kBlendResidual)};
        out.changed = out.fixed.changed || judge.moving_change(k, kMovingHalfSeconds);
        return out;
      });
  RunMerger runs(clip, kHalfTransition);
  p.unsettled.assign(clip.n, 0);
  for (std::size_t k = 0; k < clip.n; ++k) {
    const FixedJudgement& fixed = near[k].fixed;
    p.unsettled[k] = fixed.judged && !fixed.cut_between && !fixed.settled && fixed.ends >= kLeastCandidateStep;
    // Ends that differ no more than a still view's pictures do.
    if (fixed.judged && runs.between_runs() && !fixed.cut_between && fixed.ends < fixed.still) runs.keep_apart();
    runs.judged(k, near[k].changed);
  }
  p.near_runs = std::move(runs).runs();
}

// Longer dissolves between still pictures (a slideshow's, of up to twice
// kTransitionSeconds): the same judgement with the pictures a whole
// transition either side, where none was found nearer among the pictures
// compared, and only where those half a transition either side do not hold
// still: a longer dissolve's pictures there are blends themselves; the
// middle must be a blend to within kFarResidual. Between moving shots the
// same holds for a dissolve of up to 2 s, judged as the nearer one is with
// the ends kFarMovingSeconds either side: each end's camera carried on to
// the middle at its speed takes the pan out, and the middle must still be
// one end at none of the shifts searched.
void find_far_runs(CutPasses& p) {
  const Clip& clip = p.clip;
  const std::size_t n = clip.n;
  const double far = 2 * kHalfTransition;
  std::vector<char> found_nearer(n, 0);
  std::size_t nearer = 0;  // the first run not before the pictures compared
  for (std::size_t k = 0; k < n; ++k) {
    const auto [before, after] = clip.ends_around(clip.seconds(k), far);
    while (nearer < p.near_runs.size() && p.near_runs[nearer].second <= before) ++nearer;
    found_nearer[k] = nearer < p.near_runs.size() && p.near_runs[nearer].first <= std::min(after, n - 1);
  }
  const std::vector<char> far_changed = judge_each<char>(clip, p.threads, [&](CutJudge& judge, std::size_t k) {
    return static_cast<char>(!found_nearer[k] &&
                             ((p.unsettled[k] && judge.fixed_change(k, far, kFarResidual).changed) ||
                              judge.moving_change(k, kFarMovingSeconds)));
  });
  RunMerger runs(clip, kHalfTransition);
  for (std::size_t k = 0; k < n; ++k) runs.judged(k, far_changed[k] != 0);
  p.far_runs = std::move(runs).runs();
}

// A longer stretch that shows nothing between two cuts (the lights out on
// a fixed camera for minutes, a lost signal) is a cut out of the view and
// one back into it: the views either side tell whether anything changed,
// as a user sees it. The same view: neither cut stands; another view: both
// do (a minute of black between two shots is a shot of its own). The
// shorter ones are the fades join_fades made one.
std::vector<PictureCut> join_flat_stretches(const CutPasses& p, std::vector<PictureCut> cuts) {
  std::vector<PictureCut> kept;
  kept.reserve(cuts.size());
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    if (c + 1 < cuts.size() && cuts[c + 1].seconds - cuts[c].seconds > kTransitionSeconds &&
        flat_between(p.clip, cuts[c], cuts[c + 1]) && !views_apart_around(p.clip, cuts, c)) {
      ++c;
      continue;
    }
    kept.push_back(cuts[c]);
  }
  return kept;
}

std::vector<PictureCut> place_cuts(const CutPasses& p) {
  std::vector<PictureCut> gradual;
  for (const Run& run : p.near_runs) gradual.push_back(placed_cut(p.clip, run, kHalfTransition));
  for (const Run& run : p.far_runs) gradual.push_back(placed_cut(p.clip, run, 2 * kHalfTransition));
  std::sort(gradual.begin(), gradual.end(), earlier);
  if (gradual.empty()) return p.clip.cuts;
  std::vector<PictureCut> all;
  all.reserve(p.clip.cuts.size() + gradual.size());
  std::merge(p.clip.cuts.begin(), p.clip.cuts.end(), gradual.begin(), gradual.end(), std::back_inserter(all),
             earlier);
  return all;
}

}  // namespace zarvo::media::cut_judge
