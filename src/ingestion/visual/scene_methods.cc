/*
 * Turns a user's method option into the pair of names a run works with, and cleans up a finished
 * scene list. The option is trimmed and lower-cased before the seed method is derived from it.
 * Merging works in two passes: it first sorts and thins the scenes by start time, then rewrites
 * the end times of those that remain.
 */
#include "ingestion/visual/scene_methods.h"

#include <algorithm>
#include <cmath>

namespace zarvo::ingestion::visual {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// A strict weak order with every NaN after every number, so the stable sort
// is well defined whatever the start times hold.
bool start_before(const records::Scene& a, const records::Scene& b) {
  const bool a_nan = std::isnan(a.start_time);
  const bool b_nan = std::isnan(b.start_time);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.start_time < b.start_time;
}

}  // namespace

SceneDetectionMethods resolve_scene_detection_methods(std::optional<std::string_view> option) {
  SceneDetectionMethods methods{.selected_method = "adaptive", .seed_method = {}};
  if (option) {
    const std::string_view text = trim(*option);
    if (!text.empty()) {
      std::string lower(text);
      // Only ASCII letters change, whatever the locale; names that are not recognised pass through
      // in lower case.
      std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
      // " Moment_Prescan_V1 " ends up as "adaptive" with the seed "ffmpeg", while "Histogram"
      // gives "histogram" for both.
      methods.selected_method = lower == "moment_prescan_v1" ? "adaptive" : lower;
    }
  }
  methods.seed_method =
      methods.selected_method == "adaptive" ? std::string("ffmpeg") : methods.selected_method;
  return methods;
}

std::size_t merge_short_adjacent_scenes(std::vector<records::Scene>& scenes, double min_len,
                                        double duration) {
  // A list with fewer than two scenes is left untouched, its end time included.
  if (scenes.size() < 2) return 0;
  std::ranges::stable_sort(scenes, start_before);

  std::vector<records::Scene> kept;
  kept.reserve(scenes.size());
  kept.push_back(scenes.front());
  std::size_t dropped = 0;
  for (std::size_t i = 1; i < scenes.size(); ++i) {
    // The gap is taken from the last kept scene, not from a dropped neighbour. With a minimum of
    // 0.5 and starts at 0, 0.4, 0.9 and 3, only 0.4 goes; the scenes become 0 to 0.9, 0.9 to 3 and
    // 3 to the end.
    const double gap = scenes[i].start_time - kept.back().start_time;
    // A NaN gap compares false and so keeps the scene.
    if (min_len > gap) {
      ++dropped;
    } else {
      kept.push_back(scenes[i]);
    }
  }

  for (std::size_t i = 0; i < kept.size(); ++i) {
    records::Scene& scene = kept[i];
    double proposed = 0;
    if (i + 1 < kept.size()) {
      proposed = kept[i + 1].start_time;
    } else {
      // The last scene runs to the video's end but lasts at least one second, even when the
      // duration is unknown or too small.
      const double minimum = scene.start_time + 1.0;
      proposed = std::isnan(duration) ? minimum : std::max(minimum, duration);
    }
    if (proposed > scene.start_time) {
      scene.end_time = proposed;
    } else {
      // Reached when the next start is not later, as with equal starts and a minimum of 0, or when
      // a time is NaN. The scene then keeps its own end if that is at least a second after its
      // start.
      scene.end_time = std::max(scene.end_time, scene.start_time + 1.0);
    }
  }
  scenes = std::move(kept);
  return dropped;
}

}  // namespace zarvo::ingestion::visual
