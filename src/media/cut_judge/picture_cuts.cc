/*
 * Runs the passes in sequence on one shared CutPasses, after choosing a thread count when the
 * caller gives none.
 */
#include "media/cut_judge/picture_cuts.h"

#include "media/cut_judge/judge_threads.h"
#include "media/cut_judge/passes.h"

namespace zarvo::media {

std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures) {
  return find_picture_cuts(pictures, cut_judge::picture_judge_threads());
}

std::vector<PictureCut> find_picture_cuts(std::span<const TimedPictureGrid> pictures, std::size_t threads) {
  if (pictures.size() < 2) return {};
  cut_judge::CutPasses passes(pictures, threads);
  // The order matters: join_fades fills the clip's cuts from `hard`, and find_far_runs indexes
  // `unsettled`, which find_near_runs sizes to the clip.
  cut_judge::find_hard_cuts(passes);
  cut_judge::join_fades(passes);
  cut_judge::measure_travel(passes.clip);
  cut_judge::find_blank_stretches(passes.clip);
  cut_judge::find_near_runs(passes);
  cut_judge::find_far_runs(passes);
  return cut_judge::join_flat_stretches(passes, cut_judge::place_cuts(passes));
}

}  // namespace zarvo::media
