// The cut judge: the judgements of single pictures of a clip (is this
// picture a hard cut; does a gradual change stand here, on a fixed or a
// moving camera), each a pure function of the clip, with what they work out
// about the pictures around them kept while the judge lives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/cut_judge/between.h"
#include "media/cut_judge/clip.h"
#include "media/cut_judge/picture.h"

namespace zarvo::media::cut_judge {

// Values worked out at most once a picture for the pictures [from, to),
// and afresh each time for any other.
template <typename T>
class PerPicture {
 public:
  PerPicture(std::size_t from, std::size_t to) : from_(from), slots_(to - from) {}

  template <typename Work>
  T get(std::size_t i, Work&& work) {
    if (i < from_ || i - from_ >= slots_.size()) return work();
    std::optional<T>& slot = slots_[i - from_];
    if (!slot) slot = work();
    return *slot;
  }

 private:
  std::size_t from_;
  std::vector<std::optional<T>> slots_;
};

// A fixed camera's gradual change at a picture (CutJudge::fixed_change).
struct FixedJudgement {
  bool judged = false;  // both ends lie in the clip
  bool changed = false;
  bool cut_between = false;
  bool settled = false;  // both ends hold still
  double ends = 0;       // mean cell change between the ends
  double still = 0;      // what a still view's ends change by
};

// How far around the pictures it judges a judge keeps what it works out:
// a judgement reads the pictures twice a transition either side at most,
// and what their own shots and the clip's level hold around them; a value
// further out is worked out again where it is read.
inline constexpr double kKeptAroundSeconds = 2 * kTransitionSeconds;

// The judgements of pictures of a clip, made on one thread, with what they
// work out about the pictures they read (a picture's cells read for the
// judge, the clip's level of change around it, the camera's shift over its
// step and its holds) kept for the pictures within kKeptAroundSeconds of
// those the judge was made for and let go with it. Every value is a pure
// function of the clip, so a judge may be asked about any picture, and
// judges of different pictures on different threads agree.
class CutJudge {
 public:
  // A judge for the pictures [from, to) of `clip`, which must outlive it.
  CutJudge(const Clip& clip, std::size_t from, std::size_t to);

  // Whether picture k is a hard cut: another picture than the one before,
  // for good, or a part of the still picture drawn anew (redrawn_at), with
  // the cut's step and the clip's level there; or none.
  std::optional<PictureCut> hard_cut_at(std::size_t k);

  // Whether picture j is another than picture i at `threshold`.
  bool another(std::size_t i, std::size_t j, double threshold);

  // The least change of a cell that counts at k: kStepOverLevel times the
  // clip's level there, and at least kMinCellChange.
  double threshold_at(std::size_t k);

  // The local level of change at k: the median of the steps within
  // kLevelSeconds that do not repeat the one before, each step's camera
  // shift taken out.
  double level_at(std::size_t k);

  // The change of step k once the camera's shift between its pictures is
  // taken out, in all planes (a light moving over a dark view moves the
  // luma as a pan would, not the colour).
  double moved_step_at(std::size_t k);

  // A fixed camera's gradual change at k: the pictures `reach` seconds
  // either side are another picture for good, each holding still for
  // kHoldSeconds on its side (a change spread over many pictures is over by
  // the pictures compared; a light sweeping the view moves on), with no
  // hard cut among them or those their hold reads (the cut is the change
  // itself), the camera's travel between them leaving them comparable, and
  // the picture at k a blend of the two, to within `residual`.
  FixedJudgement fixed_change(std::size_t k, double reach, double residual);

  // Gradual changes between moving shots. A camera that moves holds no
  // picture still and carries the view beyond the shifts looked for in a
  // transition's span, so the pictures compared are `reach` either side
  // (kMovingHalfSeconds, and twice that for a longer dissolve), and each
  // comparison takes the camera's shift out: an end holds still when its
  // steps from picture to picture are ordinary steps of its shot once each
  // step's shift is taken out, and the middle is a blend of the ends each
  // read where its camera carried it by then (moving_change.cc).
  bool moving_change(std::size_t k, double reach);

 private:
  // The ends a moving change at a picture is judged on, and the holds
  // either side of them.
  struct MovingEnds {
    std::size_t before = 0, after = 0;                  // the ends compared
    std::size_t settled_before = 0, settled_after = 0;  // a hold before and after them
    double hold_a = 0, hold_b = 0;                      // those holds' lengths
  };
  // The pictures of a's and b's own shots that each end's camera speed is
  // measured over: [span_a, before] and [after, span_b].
  struct CarrySpans {
    std::size_t span_a = 0, span_b = 0;
  };
  std::optional<MovingEnds> moving_ends(std::size_t k, double reach) const;
  bool moving_ends_changed(const MovingEnds& e, double threshold);
  CarrySpans carry_spans(const MovingEnds& e, double reach) const;
  bool travel_leaves_half(const MovingEnds& e, const CarrySpans& spans, double t) const;
  bool one_view_moved(const MovingEnds& e, const Shift& apart, double threshold);
  bool middle_is_blend(std::size_t k, const MovingEnds& e, const Shift& to_a, const Shift& to_b) const;

  // Whether step k drew a part of a still picture anew (redraw.h), judged
  // on the fine grids either side of it where the grid pass made them and
  // on the grids of the holds either side at `threshold`.
  bool redrawn_at(std::size_t k, double threshold);

  // What the judge reads of picture i (5 KB), worked out where first asked
  // for: most pictures of a fixed shot are never compared but with their
  // neighbour's grid.
  const Picture& picture(std::size_t i);

  // The camera's shift over step k.
  Shift step_shift_at(std::size_t k);

  // The change from picture k - 1 to k that the camera's shift leaves:
  // what noise, shake and things moving in the view change, which a cut
  // must stand out from (a pan changes every cell, and a shift explains
  // it). Below a third of kMinCellChange it cannot raise the threshold,
  // and is left as it is.
  double residual_at(std::size_t k);

  // The median of value(m) over the pictures [from, end) that do not
  // repeat the one before, 0 for none.
  // `value` must not itself take a median (it would take `scratch_`).
  template <typename Value>
  double median_over(std::size_t from, std::size_t end, const Value& value);

  bool featureless(std::size_t i);

  // Picture j is another than picture i for good: the new picture holds
  // for kHoldSeconds against i, the old one held as long against j, and a
  // featureless new picture (a flash, a body across the lens) does not give
  // way to the old one within kReturnSeconds.
  bool for_good(std::size_t i, std::size_t j, double threshold, const PictureRelation& relation);
  // Whether the shift `relation` found from picture u to v lies within
  // kHeldShiftCells of what the camera's speed over the hold into i, or
  // over the one out of j, carries the view by between u and v.
  bool within_camera_reach(std::size_t i, std::size_t j, std::size_t u, std::size_t v,
                           const PictureRelation& relation);

  // How much picture i changes over the kHoldSeconds before it and over
  // those after it (an end of a gradual change holds still across them).
  double held_into(std::size_t i);
  double held_out_of(std::size_t i);

  // The camera's shift from picture i to j: the best whole shift and the
  // best between cells near it, where either matches better than none.
  Shift camera_shift(std::size_t i, std::size_t j) const;

  // The camera's shift over the hold into picture i and out of it.
  Shift moved_into(std::size_t i);
  Shift moved_out_of(std::size_t i);

  // The usual change of a shot from picture to picture once each step's
  // camera shift is taken out, in all planes (as the hold measures it):
  // the median over pictures [from, to].
  double usual_moved_step(std::size_t from, std::size_t to);

  bool holds(std::size_t from, std::size_t to, std::size_t level_of, const Shift& moved, const Shift& steady,
             std::size_t usual_from, std::size_t usual_to);

  const Clip& c_;
  const std::size_t kept_from_;
  const std::size_t kept_to_;
  std::unordered_map<std::size_t, std::unique_ptr<Picture>> held_;
  PerPicture<Shift> step_shift_;
  PerPicture<double> residual_;
  PerPicture<double> level_;
  PerPicture<double> change_into_;
  PerPicture<double> change_out_of_;
  PerPicture<double> moved_step_;
  PerPicture<Shift> shift_into_;
  PerPicture<Shift> shift_out_of_;
  std::vector<double> scratch_;  // median_over's
};

}  // namespace zarvo::media::cut_judge
