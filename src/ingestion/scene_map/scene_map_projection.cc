/*
 * Cuts a video's time line into consecutive scenes, lends each one texts from the pipeline's
 * scenes or the moment candidates, and builds the artifact from that same list. Raw prescan cuts
 * go through prescan_scene_boundaries first, and its sorted result is what
 * build_adaptive_scene_map_projection expects. The novelty functions form a separate chain that
 * the projection does not call: gaps are scored, split into a tree, flattened to windows, merged
 * and turned into scenes. Nothing is kept between calls, but most steps rely on ascending times or
 * windows from the step before.
 */
#include "ingestion/scene_map/scene_map_projection.h"

#include <algorithm>
#include <cmath>

#include "base/float_order.h"
#include "base/unicode.h"
#include "ingestion/scene_map/prescan_scored_sample.h"
#include "ingestion/scene_map/scene_map_artifact.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::ingestion::scene_map {
namespace {

using records::MomentAtlasFrameProxy;
using records::Scene;
using records::VisualMomentCandidate;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// Mean of |a - b| / 255 over the common prefix; 0 when either is empty.
double byte_distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])) / 255.0;
  }
  return sum / static_cast<double>(n);
}

// A candidate describes a scene only from inside it: a shot that starts
// where the scene ends is the next scene's, and a row reaching across a
// boundary shows some of another scene.
bool candidate_lies_in(const VisualMomentCandidate& c, double start, double end) {
  constexpr double kSlack = 1e-6;
  return c.start_time >= start - kSlack && c.start_time < end && c.end_time <= end + kSlack;
}

// The strongest single score counts, not a sum, so a candidate that excels in one respect is not
// held back by the others. fmax also passes over a NaN score when another is a number.
double candidate_strength(const VisualMomentCandidate& c) {
  return std::fmax(c.boundary_score, std::fmax(c.keeper_score, c.novelty_score));
}

}  // namespace

// Window j covers the time from t[first] to t[last + 1], and g[last] is the gap between it and
// window j + 1. The windows must therefore be consecutive and in time order, as
// collect_leaf_windows yields them. With min_span 4, a window of 3 s is short (under 3.4 s) and
// one of 3.5 s is not.
void merge_short_scene_windows(std::vector<SceneWindow>& windows, const std::vector<double>& t,
                               const std::vector<double>& g, double min_span) {
  if (windows.size() < 2) return;
  std::size_t j = 0;
  while (j + 1 < windows.size()) {
    const auto [first, last] = windows[j];
    const bool is_short = t[last + 1] - t[first] < 0.85 * min_span;
    const bool weak_gap = last >= g.size() || g[last] < 0.58;
    if (is_short && weak_gap) {
      windows[j].second = windows[j + 1].second;
      windows.erase(windows.begin() + static_cast<std::ptrdiff_t>(j) + 1);
      // A merged window has a new length and a new following gap, so it must be tested again
      // before the loop moves past it. Stepping back one reaches it again after its predecessor;
      // at index 0 it is tested at once.
      j = j == 0 ? 0 : j - 1;
    } else {
      ++j;
    }
  }
}

namespace {

// Returns a pointer into `scenes`, valid only while that vector is unchanged, or null when it is
// empty. Scenes that merely touch the span have no overlap and do not count.
const Scene* source_scene(const std::vector<Scene>& scenes, double start, double end) {
  const Scene* best = nullptr;
  double best_overlap = 0;
  for (const auto& s : scenes) {
    const double overlap = std::fmax(std::fmin(end, s.end_time) - std::fmax(start, s.start_time), 0.0);
    // On equal overlap the later scene wins: a span of 4 to 8 over scenes 0 to 6 and 6 to 10
    // shares 2 s with both and takes the second.
    if (overlap > 0 && (best == nullptr || overlap >= best_overlap)) {
      best = &s;
      best_overlap = overlap;
    }
  }
  if (best != nullptr || scenes.empty()) return best;
  if (scenes.size() == 1) return &scenes.front();
  // Nothing overlaps, so the scene whose middle lies nearest lends its texts; here a tie stays
  // with the earlier one.
  const double mid = (start + end) / 2.0;
  double best_distance = 0;
  for (const auto& s : scenes) {
    const double distance = std::fabs((s.start_time + s.end_time) / 2.0 - mid);
    if (best == nullptr || distance < best_distance) {
      best = &s;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<std::string> strongest_candidate_text(const std::vector<VisualMomentCandidate>& candidates,
                                                    double start, double end) {
  const VisualMomentCandidate* best = nullptr;
  double best_strength = 0;
  for (const auto& c : candidates) {
    if (!candidate_lies_in(c, start, end)) continue;
    const double strength = candidate_strength(c);
    if (best == nullptr || strength >= best_strength) {
      best = &c;
      best_strength = strength;
    }
  }
  if (best == nullptr) return std::nullopt;
  // Only the strongest candidate is asked. If it carries no usable text the result is empty, even
  // when a weaker one inside the span has a text.
  return candidate_metadata_text(best->metadata_json);
}

// One scene per piece between consecutive boundaries, from 0 to `end`.
std::vector<Scene> scenes_between(const std::vector<double>& boundaries, double end, const std::vector<Scene>& scenes,
                                  const std::vector<VisualMomentCandidate>& candidates) {
  std::vector<Scene> out;
  double from = 0;
  for (double b : boundaries) {
    // Skipping boundaries at or before the last one used, or at or past the end, keeps every piece
    // longer than zero. Boundaries 5 and 12 with end 20 give 0 to 5, 5 to 12 and 12 to 20.
    if (b <= from || b >= end) continue;
    out.push_back(build_scene_from_span(from, b, scenes, candidates));
    from = b;
  }
  // The last piece is at least half a second long and so may reach past `end`;
  // fit_scenes_to_duration caps it when the duration is known.
  out.push_back(build_scene_from_span(from, std::fmax(end, from + 0.5), scenes, candidates));
  return out;
}

// A proxy shows black as a picture does to the cut judge.
bool shows_black(const MomentAtlasFrameProxy& proxy) { return media::black_rgb_cells(proxy.grid_rgb); }
bool shows_white(const MomentAtlasFrameProxy& proxy) { return media::white_rgb_cells(proxy.grid_rgb); }

}  // namespace

// Needs ascending cuts, since only neighbours are compared. With cuts at 10 and 11.5 and black
// proxies at 10.5 and 11, only 11.5 remains.
std::vector<double> join_fades_through_black_or_white(const std::vector<double>& cuts,
                                                      const std::vector<MomentAtlasFrameProxy>& proxies) {
  std::vector<double> out;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (i + 1 < cuts.size() && cuts[i + 1] - cuts[i] <= kLongestFadeHoldSeconds) {
      std::size_t inside = 0;
      bool all_black = true;
      bool all_white = true;
      for (const auto& p : proxies) {
        // The interval is half open: a proxy exactly at the later cut already shows the new
        // picture and would spoil the test.
        if (p.timestamp < cuts[i] || p.timestamp >= cuts[i + 1]) continue;
        ++inside;
        all_black &= shows_black(p);
        all_white &= shows_white(p);
      }
      // Without a proxy in between both flags are still true, so the count is what stops two close
      // cuts from being joined on no evidence. Separate flags keep a mix of black and white from
      // passing.
      if (inside > 0 && (all_black || all_white)) {
        // The new shot starts where its picture comes out of the fade; a
        // row of the held colour ends there and crosses nothing.
        out.push_back(cuts[i + 1]);
        // The later cut is used up here and cannot open another join, so of three close cuts with
        // black between them the second and third both stay.
        ++i;
        continue;
      }
    }
    out.push_back(cuts[i]);
  }
  return out;
}

std::vector<double> prescan_scene_boundaries(std::vector<double> cut_times,
                                             const std::vector<MomentAtlasFrameProxy>& proxies, double duration) {
  // Must come before the sort, because NaN has no place in the ordering std::sort requires.
  std::erase_if(cut_times, [](double t) { return !std::isfinite(t); });
  std::sort(cut_times.begin(), cut_times.end());
  cut_times.erase(std::unique(cut_times.begin(), cut_times.end()), cut_times.end());
  // The first element stands for the opening scene. detected_cut_times never returns the earliest
  // start, so without it the first real cut would be lost.
  std::vector<Scene> cut_scenes(1);
  for (double t : join_fades_through_black_or_white(cut_times, proxies)) {
    Scene s;
    s.start_time = t;
    cut_scenes.push_back(s);
  }
  return detected_cut_times(cut_scenes, duration, kMinDetectedSceneSeconds);
}

void keep_shots_at_boundaries(std::vector<VisualMomentCandidate>& candidates, const std::vector<double>& boundaries) {
  std::erase_if(candidates, [&](const VisualMomentCandidate& c) {
    if (c.candidate_kind != "shot" || !c.source_cut_frame_index) return false;
    // The match is exact, so a candidate must carry the very double its cut had; a time recomputed
    // with rounding would be dropped. binary_search needs the boundaries sorted.
    return !std::binary_search(boundaries.begin(), boundaries.end(), c.start_time);
  });
}

double proxy_delta(const MomentAtlasFrameProxy& a, const MomentAtlasFrameProxy& b) {
  const double grid = byte_distance(a.grid_rgb, b.grid_rgb);
  const double histogram = byte_distance(a.luma_histogram, b.luma_histogram);
  // The weights add up to 1. Two proxies whose grids differ by 0.5 on average and agree in all
  // else score 0.24; an empty grid or histogram adds nothing.
  return clamp01(0.48 * grid + 0.2 * histogram + 0.12 * std::fabs(a.edge_density - b.edge_density) +
                 0.1 * std::fabs(a.residual_motion - b.residual_motion) +
                 0.1 * std::fabs(a.packet_surprise - b.packet_surprise));
}

// Averages the change against up to two neighbours on each side, fewer at the ends: proxy 0 is
// compared with 1 and 2. A lone proxy counts as wholly novel.
double local_band_novelty(std::size_t i, const std::vector<MomentAtlasFrameProxy>& proxies) {
  const std::size_t from = i >= 2 ? i - 2 : 0;
  const std::size_t to = std::min(i + 3, proxies.size());
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t j = from; j < to; ++j) {
    if (j == i) continue;
    sum += proxy_delta(proxies[i], proxies[j]);
    ++count;
  }
  if (count == 0) return 1.0;
  return clamp01(sum / static_cast<double>(count));
}

ScenePartitionNode partition_scene_map(std::size_t first, std::size_t last,
                                       const std::vector<double>& t, const std::vector<double>& g,
                                       double min_span, std::size_t max_depth, std::size_t depth) {
  ScenePartitionNode node;
  node.first = first;
  node.last = last;
  // A single proxy has no gap to split at; stopping here also keeps the mean below from dividing
  // by zero.
  if (first >= last || depth >= max_depth) return node;
  const double span = t[last + 1] - t[first];
  if (span <= min_span) return node;

  const double side = 0.55 * min_span;
  std::optional<std::size_t> best;
  for (std::size_t i = first; i < last; ++i) {
    // Both sides of a split must keep at least 0.55 of min_span, so a strong gap close to an edge
    // is passed over for a weaker one further in.
    if (t[i + 1] - t[first] < side || t[last + 1] - t[i + 1] < side) continue;
    if (!best || g[i] > g[*best]) best = i;
  }
  if (!best) return node;

  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += g[i];
  const double m = clamp01(sum / static_cast<double>(last - first));
  // The bar rises for spans near min_span, for quiet stretches (mean under 0.42) and with depth.
  // With min_span 4, span 8, mean 0.3 and depth 1 it is 0.34 + 0.075 + 0.0264 + 0.04, about 0.48,
  // so a gap of 0.5 splits.
  const double threshold = clamp01(0.34 + 0.15 * clamp01(min_span / span) +
                                   0.22 * std::fmax(0.42 - m, 0.0) + 0.04 * static_cast<double>(depth));
  node.score = g[*best];
  if (threshold > g[*best]) return node;
  node.children.push_back(partition_scene_map(first, *best, t, g, min_span, max_depth, depth + 1));
  node.children.push_back(partition_scene_map(*best + 1, last, t, g, min_span, max_depth, depth + 1));
  return node;
}

// Visits left before right, so windows are appended in time order; `windows` is not cleared first.
void collect_leaf_windows(const ScenePartitionNode& node, std::vector<SceneWindow>& windows) {
  if (node.children.empty()) {
    windows.emplace_back(node.first, node.last);
    return;
  }
  for (const auto& child : node.children) collect_leaf_windows(child, windows);
}

Scene build_scene_from_window(SceneWindow window, const std::vector<double>& t,
                              const std::vector<Scene>& scenes,
                              const std::vector<VisualMomentCandidate>& candidates) {
  const auto [first, last] = window;
  const double start = first < t.size() ? t[first] : 0.0;
  // Indexes past the boundaries fall back to a start of 0 and a length of 1 s instead of reading
  // out of range.
  const double raw_end = last + 1 < t.size() ? t[last + 1] : start + 1.0;
  return build_scene_from_span(start, std::fmax(start + 0.5, raw_end), scenes, candidates);
}

Scene build_scene_from_span(double start, double end, const std::vector<Scene>& scenes,
                            const std::vector<VisualMomentCandidate>& candidates) {
  Scene scene;
  scene.start_time = start;
  scene.end_time = end;
  scene.start_frame = 0;
  scene.end_frame = 0;
  const Scene* source = source_scene(scenes, start, end);
  std::optional<std::string> summary = source ? source->summary : std::nullopt;
  if (!summary) summary = strongest_candidate_text(candidates, start, end);
  // Has to precede the next line, which moves the summary away.
  scene.vision_description = source && source->vision_description ? source->vision_description : summary;
  scene.summary = std::move(summary);
  if (source) {
    scene.title = source->title;
    scene.thumbnail_path = source->thumbnail_path;
    scene.thumbnail_timestamp = source->thumbnail_timestamp;
    scene.tags = source->tags;
    scene.embedding = source->embedding;
    // These are the frames of the whole source scene, so pieces cut from one scene carry the same
    // numbers; only the times describe the piece.
    scene.start_frame = source->start_frame;
    scene.end_frame = source->end_frame;
  }
  return scene;
}

std::vector<double> detected_cut_times(const std::vector<Scene>& scenes, double duration, double min_len) {
  std::vector<double> starts;
  for (const auto& s : scenes) {
    if (std::isfinite(s.start_time)) starts.push_back(s.start_time);
  }
  std::sort(starts.begin(), starts.end());
  std::vector<double> cuts;
  double previous = 0;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const double c = starts[i];
    if (c - previous < min_len) continue;
    if (duration > 0 && std::isfinite(duration) && duration - c < min_len) continue;
    cuts.push_back(c);
    previous = c;
  }
  return cuts;
}

void fit_scenes_to_duration(std::vector<Scene>& scenes, double duration) {
  if (scenes.empty()) return;
  scenes.front().start_time = 0;
  // Written as a negation so that a NaN duration also counts as unknown; the ends then stay as
  // they are.
  if (!(duration > 0) || !std::isfinite(duration)) return;
  std::vector<Scene> kept;
  for (auto& s : scenes) {
    if (s.start_time >= duration && !kept.empty()) continue;
    kept.push_back(std::move(s));
  }
  for (auto& s : kept) {
    s.start_time = std::fmin(s.start_time, duration);
    s.end_time = std::fmin(s.end_time, duration);
  }
  // Also stretches a last scene that ended early: scenes 1 to 4, 4 to 9 and 11 to 12 with duration
  // 10 become 0 to 4 and 4 to 10.
  kept.back().end_time = duration;
  scenes = std::move(kept);
}

SceneMapProjection build_adaptive_scene_map_projection(
    std::string_view video_id, const std::optional<records::MomentAtlasArtifact>& atlas,
    const std::vector<Scene>& scenes, double duration,
    const std::vector<VisualMomentCandidate>& candidates,
    const records::SceneMapRouteDiagnostics& diagnostics, const std::vector<double>& prescan_boundaries) {
  // With a prescan, its cuts (decided on the decoded pictures) are the one
  // judge of a boundary: the producer's own detector also fires inside pans,
  // handheld shake and flashes, and the atlas's novelty splits a long take
  // where nothing was cut. The detector's cuts stand only without a prescan.
  const bool judged_by_prescan = atlas.has_value() && !atlas->frame_proxies.empty();
  std::vector<double> cuts;
  if (judged_by_prescan) {
    cuts = prescan_boundaries;
  } else {
    cuts = detected_cut_times(scenes, duration, kMinDetectedSceneSeconds);
  }
  std::vector<Scene> projected;
  if (judged_by_prescan) {
    // A last proxy later than the stated duration extends the time line, which also covers a
    // duration of 0; 1 s is used when neither is positive.
    const double end = std::fmax(duration, atlas->frame_proxies.back().timestamp);
    projected = scenes_between(cuts, end > 0 ? end : 1.0, scenes, candidates);
  } else if (diagnostics.route_kind == records::SceneMapRouteKind::kRareEventFinder) {
    const Scene whole = build_coarse_scene_fallback(candidates, duration);
    if (cuts.empty()) {
      projected.push_back(whole);
    } else {
      projected = scenes_between(cuts, whole.end_time, scenes, candidates);
    }
  } else if (!scenes.empty()) {
    projected = scenes;
  } else {
    projected.push_back(build_coarse_scene_fallback(candidates, duration));
  }
  // Fitting comes before the artifact is built, so the artifact and the returned scenes agree on
  // their spans.
  fit_scenes_to_duration(projected, duration);

  records::SceneMapArtifact artifact =
      build_scene_map_artifact(video_id, projected, candidates, duration, diagnostics);
  return SceneMapProjection{verify_scene_map_artifact(std::move(artifact), atlas),
                            std::move(projected)};
}

}  // namespace zarvo::ingestion::scene_map
