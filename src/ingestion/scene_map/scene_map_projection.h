// Adaptive scene map projection: a scene list cut at the prescan's cuts
// rather than at the pipeline detector's, each piece borrowing its texts from
// the pipeline scene it overlaps most (or the strongest candidate). The
// atlas's novelty partition (gaps between neighbouring frame proxies scored
// for change, split recursively, short pieces merged back) is kept as a
// measure; it stores no boundary, since it splits long takes where nothing
// was cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "media/cut_judge/blank_cells.h"
#include "media/cut_judge/judgement_constants.h"
#include "records/records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::scene_map {

// One node of the partition tree over frame proxies first..last.
struct ScenePartitionNode {
  std::vector<ScenePartitionNode> children;  // none, or left then right
  std::size_t first = 0;
  std::size_t last = 0;
  // Novelty of the gap split at; for a leaf 0 or that of the refused split.
  double score = 0;
};

using SceneWindow = std::pair<std::size_t, std::size_t>;  // first, last proxy

struct SceneMapProjection {
  records::SceneMapArtifact artifact;  // verified
  std::vector<records::Scene> scenes;
};

// Shortest scene a detected cut may leave on either side: the floor of the
// detector's own short-scene merge.
inline constexpr double kMinDetectedSceneSeconds = media::kMergeSeconds;

// The scene list of the video, from 0 to the duration (when it is positive),
// no scene ending past it. With a prescan (an atlas with proxies) its
// `prescan_boundaries` are the boundaries, whatever the route (the
// prescan_scene_boundaries of its cuts, which the prescan hands on beside
// its atlas); the pipeline's scenes only lend their texts. Without a
// prescan the pipeline detector's cuts are kept, none leaving a scene under
// kMinDetectedSceneSeconds.
SceneMapProjection build_adaptive_scene_map_projection(
    std::string_view video_id, const std::optional<records::MomentAtlasArtifact>& atlas,
    const std::vector<records::Scene>& scenes, double duration,
    const std::vector<records::VisualMomentCandidate>& candidates,
    const records::SceneMapRouteDiagnostics& diagnostics, const std::vector<double>& prescan_boundaries);

double proxy_delta(const records::MomentAtlasFrameProxy& a, const records::MomentAtlasFrameProxy& b);
double local_band_novelty(std::size_t i, const std::vector<records::MomentAtlasFrameProxy>& proxies);

// `boundaries` has one more element than there are proxies; `novelty` one
// less. Recursion is bounded by `max_depth`.
ScenePartitionNode partition_scene_map(std::size_t first, std::size_t last,
                                       const std::vector<double>& boundaries,
                                       const std::vector<double>& novelty, double min_span,
                                       std::size_t max_depth, std::size_t depth);

// Joins each short window (under 0.85 x `min_span`) whose following gap is
// weak (novelty under 0.58) with the next one; the last window never merges
// forward.
void merge_short_scene_windows(std::vector<SceneWindow>& windows, const std::vector<double>& boundaries,
                               const std::vector<double>& novelty, double min_span);

void collect_leaf_windows(const ScenePartitionNode& node, std::vector<SceneWindow>& windows);

records::Scene build_scene_from_window(SceneWindow window, const std::vector<double>& boundaries,
                                     const std::vector<records::Scene>& scenes,
                                     const std::vector<records::VisualMomentCandidate>& candidates);

// The scene of one piece of the time line, its texts borrowed from the given
// scene it overlaps most (or the strongest candidate lying wholly inside
// it: one that starts at its end or reaches across its edge shows another
// scene). No label the system makes for itself (a candidate's reason,
// "selected x 3 + dedupe") is ever borrowed as a summary.
records::Scene build_scene_from_span(double start, double end, const std::vector<records::Scene>& scenes,
                                   const std::vector<records::VisualMomentCandidate>& candidates);

// An editor's fade (or dip) through black or white holds the colour for a
// moment, a second or two; black held longer between two shots (a gap in a
// recording, a lens cap, a pause before the next part) is a stretch of its
// own.
inline constexpr double kLongestFadeHoldSeconds = 4.0;
// Joins two consecutive cuts at most kLongestFadeHoldSeconds apart between
// which every atlas proxy shows black, or every one white (at least one
// does), into one boundary, at the later one (where the new picture
// appears): a fade through black or a dip to white is one change of shot,
// not a scene of its own. Any other flat picture (a clear sky, a wall)
// may be a shot.
std::vector<double> join_fades_through_black_or_white(const std::vector<double>& cuts,
                                                      const std::vector<records::MomentAtlasFrameProxy>& proxies);

// The scene boundaries the prescan's cut times make (in any order; those
// not finite are ignored): sorted and distinct, a fade through black or
// white joined into one, none leaving a scene under kMinDetectedSceneSeconds
// at the start, the end or beside another (as detected_cut_times keeps them).
std::vector<double> prescan_scene_boundaries(std::vector<double> cut_times,
                                             const std::vector<records::MomentAtlasFrameProxy>& proxies,
                                             double duration);
// Drops the "shot" candidates that name a cut where `boundaries` (the
// prescan_scene_boundaries of the cuts) hold none: the fade-out of a fade
// through black or white, a cut within a second of the start. A shot starts
// where a stored scene does, and nowhere else.
void keep_shots_at_boundaries(std::vector<records::VisualMomentCandidate>& candidates,
                              const std::vector<double>& boundaries);
// The detector's cut times: starts of `scenes` after the earliest, sorted,
// each kept only when it lies at least `min_len` after the previous kept cut
// (or 0) and, with a positive duration, at least `min_len` before its end.
std::vector<double> detected_cut_times(const std::vector<records::Scene>& scenes, double duration, double min_len);

// Fits a sorted scene list to the video: scenes starting at or past a
// positive `duration` are dropped (unless none would remain), ends are capped
// at it, the first scene starts at 0 and the last ends at the duration.
void fit_scenes_to_duration(std::vector<records::Scene>& scenes, double duration);

}  // namespace zarvo::ingestion::scene_map
