// A clip as the cut judge reads it, and what is measured over the whole
// clip before its gradual changes are judged: the camera's travel, and the
// black and white stretches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "media/cut_judge/between.h"
#include "media/cut_judge/picture_cuts.h"
#include "media/cut_judge/relation.h"

namespace zarvo::media::cut_judge {

// A clip as the cut judge reads it: its pictures and what every judgement
// of them reads, worked out once for the whole clip before any picture is
// judged on it (the hard cuts before the gradual changes, which are judged
// around them).
struct Clip {
  std::span<const TimedPictureGrid> pictures;
  std::size_t n = 0;
  std::vector<double> step;      // mean cell change from picture k - 1 to k
  std::vector<double> step_sum;  // the steps up to picture k added up
  std::vector<PictureCut> cuts;  // the hard cuts, once judged
  // The camera's travel up to each picture, and the first picture of the
  // hop it lies in (below, where it is measured).
  std::vector<Shift> travelled;
  std::vector<std::size_t> hop_of;
  // Where the black (or white) stretch each picture lies in begins and
  // ends: the picture itself when it is neither, or the stretch is longer
  // than a transition (a shot of its own).
  std::vector<std::size_t> lit_from, lit_to;

  explicit Clip(std::span<const TimedPictureGrid> in)
      : pictures(in), n(in.size()), step(n, 0.0), step_sum(n, 0.0) {
    for (std::size_t k = 1; k < n; ++k) step[k] = mean_cell_change(pictures[k].grid, pictures[k - 1].grid);
    for (std::size_t k = 1; k < n; ++k) step_sum[k] = step_sum[k - 1] + step[k];
  }

  double seconds(std::size_t i) const { return pictures[i].seconds; }

  // Index of the first picture at or after `t`.
  std::size_t first_at(double t) const {
    return static_cast<std::size_t>(
        std::lower_bound(pictures.begin(), pictures.end(), t,
                         [](const TimedPictureGrid& p, double s) { return p.seconds < s; }) -
        pictures.begin());
  }

  // Picture k repeats the one before while the pictures around it move: a
  // clip of 10 or 15 fps in a 24 fps proxy shows each of its pictures two
  // or three times, and a film's pulldown or a cartoon drawn on twos
  // repeats them too. Such a step is no step of the clip's own: the clip
  // moves by its next picture's step in the repeats' time as well, and
  // counted, the repeats (most of the steps at 10 fps) put the clip's usual
  // step at nothing, so that every step of a pan read as a cut. A repeat
  // differs from its picture by the encoder's rounding alone, under
  // kRepeatedStep; a still view's steps are as small, but no step beside
  // them moves the picture by kLeastCandidateStep.
  bool repeated(std::size_t k) const {
    return step[k] < kRepeatedStep &&
           ((k >= 2 && step[k - 1] >= kLeastCandidateStep) || (k + 1 < n && step[k + 1] >= kLeastCandidateStep));
  }

  // A black (or white) picture: even its brightest cell dark (its darkest
  // bright).
  bool blank(std::size_t i) const { return blank_picture(pictures[i].grid.luma); }

  // The pictures `reach` seconds either side of t that a gradual change is
  // judged on (n for none after). An end in a short black or white stretch
  // is read beyond it: a fade out and in through black compares the views
  // either side of the black (none when it is the same view, a light
  // switched off and on), a cut out of or into the black is then among the
  // pictures compared, and a fade is no moving shot.
  std::pair<std::size_t, std::size_t> ends_around(double t, double reach) const {
    const std::size_t after = first_at(t + reach);
    return {lit_from[first_at(t - reach)], after < n ? lit_to[after] : n};
  }

  // Whether a hard cut lies in [from, to] seconds.
  bool hard_cut_among(double from, double to) const {
    const auto first = std::lower_bound(cuts.begin(), cuts.end(), from,
                                        [](const PictureCut& c, double s) { return c.seconds < s; });
    return first != cuts.end() && first->seconds <= to;
  }
};

// The camera's travel up to each picture (Clip::travelled, Clip::hop_of).
void measure_travel(Clip& clip);
// Where the black (or white) stretch each picture lies in begins and ends
// (Clip::lit_from, Clip::lit_to).
void find_blank_stretches(Clip& clip);

}  // namespace zarvo::media::cut_judge
