#include "media/cut_judge/clip.h"

#include <cmath>

#include "media/cut_judge/shift_search.h"

namespace zarvo::media::cut_judge {

// The gradual changes compare the picture half a transition before k with
// the one as far after, where the camera's travel between them leaves them
// comparable. The travel is measured hop by hop, a hop kHoldSeconds long,
// whatever the frame rate: the shift from a hop's first picture to the
// next hop's, on the whole grid; where a step of the hop moves the picture
// markedly (a whip pan can outrun the shifts looked for in a hop), the
// sum of its steps' shifts. A shift counts only where it explains the
// change (grid_shift): a still view's noise, a dissolve and a change of
// light carry the camera nowhere, however a shift happens to match them.
// Measured from neighbour to neighbour instead, a still view's jitter of
// a tenth of a cell a step added up to more than kMaxShiftY cells over
// 2 s at 60 fps, and a dissolve's steps to several cells at 10 fps.
// A picture's travel is its hop's first picture's (`hop_of`).
void measure_travel(Clip& clip) {
  const std::size_t n = clip.n;
  const auto& pictures = clip.pictures;
  clip.travelled.assign(n, Shift{});
  clip.hop_of.assign(n, 0);
  std::vector<Shift>& travelled = clip.travelled;
  std::size_t hop = 0;
  bool marked = false;
  Shift summed;
  for (std::size_t k = 1; k < n; ++k) {
    if (clip.step[k] >= kLeastCandidateStep) {
      bool explained = false;
      const Shift g = grid_shift(pictures[k - 1].grid.luma, pictures[k].grid.luma, &explained);
      if (explained) {
        summed = {summed.x + std::abs(g.x), summed.y + std::abs(g.y)};
        marked = true;
      }
    }
    travelled[k] = travelled[hop];
    clip.hop_of[k] = hop;
    if (clip.seconds(k) - clip.seconds(hop) >= kHoldSeconds || k + 1 == n) {
      Shift moved = summed;
      if (!marked) {
        bool explained = false;
        const Shift g = grid_shift(pictures[hop].grid.luma, pictures[k].grid.luma, &explained);
        moved = explained ? Shift{std::abs(g.x), std::abs(g.y)} : Shift{};
      }
      travelled[k] = {travelled[hop].x + moved.x, travelled[hop].y + moved.y};
      hop = k;
      clip.hop_of[k] = k;
      marked = false;
      summed = {};
    }
  }
}

void find_blank_stretches(Clip& clip) {
  const std::size_t n = clip.n;
  clip.lit_from.resize(n);
  clip.lit_to.resize(n);
  for (std::size_t i = 0; i < n; ++i) clip.lit_from[i] = clip.blank(i) && i > 0 ? clip.lit_from[i - 1] : i;
  for (std::size_t i = n; i-- > 0;) clip.lit_to[i] = clip.blank(i) && i + 1 < n ? clip.lit_to[i + 1] : i;
  for (std::size_t i = 0; i < n; ++i) {
    if (clip.seconds(clip.lit_to[i]) - clip.seconds(clip.lit_from[i]) > kTransitionSeconds) {
      clip.lit_from[i] = clip.lit_to[i] = i;
    }
  }
}

}  // namespace zarvo::media::cut_judge
