/*
 * Scenes and candidates are arranged into a three-level map, and heuristic verdicts are given on
 * the map and on rare-event candidates. Building first settles the scene list, makes one leaf per
 * scene, groups neighbouring leaves into families, and hangs the families under the root by id.
 * Verifying is a separate step: it reads the leaf confidences that building computed, or the
 * metadata a candidate carries, and changes only the verdict.
 */
#include "ingestion/scene_map/scene_map_artifact.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/time.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::ingestion::scene_map {
namespace {

using records::Scene;
using records::SceneMapSegment;
using records::VisualMomentCandidate;

bool positive_finite(double x) { return std::isfinite(x) && x > 0; }

double coarse_end(const std::vector<VisualMomentCandidate>& candidates, double duration) {
  if (positive_finite(duration)) return duration;
  double latest = 0;
  // fmax ignores a NaN operand, so a candidate without a valid end cannot spoil the result. With
  // no usable duration, ends of 4.5 and 12 give 12, and no candidates at all give 1.
  for (const auto& c : candidates) latest = std::fmax(latest, c.end_time);
  return std::fmax(1.0, latest);
}

// With a duration of 60, a bare scene from 0 to 59.8 is a placeholder and one ending at 59.5 is
// not. When the duration is unusable, the scene's own end is the expected one, so only its start
// and missing content decide. A single title, tag or thumbnail makes the scene real.
bool is_placeholder(const std::vector<Scene>& scenes, double duration) {
  if (scenes.size() != 1) return false;
  const Scene& s = scenes.front();
  const double expected_end = positive_finite(duration) ? duration : s.end_time;
  return s.start_time <= 0.01 && std::fabs(s.end_time - expected_end) <= 0.25 && !s.summary &&
         !s.title && !s.vision_description && !s.thumbnail_path && !s.thumbnail_timestamp &&
         (!s.tags || s.tags->empty());
}

// Three scenes give three families of one leaf, five give sizes 2, 2 and 1, and eight give 3, 3
// and 2.
std::size_t family_size(std::size_t scene_count) {
  if (scene_count < 4) return 1;
  if (scene_count <= 6) return 2;
  return 3;
}

// A number at `key` of a JSON object; integers widen to double.
std::optional<double> number_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // A value of another type, such as a string or null, is treated like a missing key, so callers
  // use their fallback.
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

Scene build_coarse_scene_fallback(const std::vector<VisualMomentCandidate>& candidates,
                                  double duration) {
  Scene scene;
  scene.start_time = 0;
  scene.end_time = coarse_end(candidates, duration);
  scene.start_frame = 0;
  scene.end_frame = 0;
  return scene;
}

records::SceneMapArtifact build_scene_map_artifact(std::string_view video_id,
                                                 const std::vector<Scene>& given,
                                                 const std::vector<VisualMomentCandidate>& candidates,
                                                 double duration,
                                                 const records::SceneMapRouteDiagnostics& diagnostics) {
  // After this step there is at least one scene, which the later use of scenes.back() relies on.
  const bool fallback = given.empty() || is_placeholder(given, duration);
  const std::vector<Scene> scenes =
      fallback ? std::vector<Scene>{build_coarse_scene_fallback(candidates, duration)} : given;

  std::vector<SceneMapSegment> leaves;
  leaves.reserve(scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& scene = scenes[i];
    SceneMapSegment leaf;
    leaf.id = fmt::format("scene_map_leaf_{}", i + 1);
    leaf.kind = "leaf";
    leaf.title = scene.title;
    leaf.summary = scene.vision_description ? scene.vision_description : scene.summary;
    leaf.start_time = scene.start_time;
    leaf.end_time = scene.end_time;
    for (const auto& c : candidates) {
      // Both bounds are inclusive, so a candidate from 8 to 10 is listed under the scene 0 to 10
      // and also under the scene 10 to 20.
      if (c.end_time >= scene.start_time && c.start_time <= scene.end_time) {
        leaf.source_candidate_ids.push_back(c.id);
      }
    }
    // Each candidate adds a quarter, and from four on the complexity stays at 1.
    leaf.complexity = std::fmin(1.0, 0.25 * static_cast<double>(leaf.source_candidate_ids.size()));
    // This is the scene's share of the video, with scenes counted as at least 0.1 s long. Without
    // a positive duration it is 1, which removes the bonus for short scenes below.
    const double g = duration > 0
                         ? std::fmin(1.0, std::fmax(scene.end_time - scene.start_time, 0.1) / duration)
                         : 1.0;
    // For example, route confidence 0.8, cut density 0.2, two candidates and a 30 s scene in 120 s
    // give 0.52 + 0.08 + 0.075 + 0.075 = 0.75. The lower and upper bounds keep a leaf from
    // appearing worthless or certain.
    leaf.confidence = std::clamp(0.65 * diagnostics.route_confidence +
                                     0.1 * (1.0 - diagnostics.cut_density) +
                                     0.15 * leaf.complexity + 0.1 * (1.0 - g),
                                 0.2, 0.99);
    leaves.push_back(std::move(leaf));
  }

  std::vector<records::SceneMapFamilyGroup> families;
  const std::size_t size = family_size(leaves.size());
  for (std::size_t first = 0; first < leaves.size(); first += size) {
    // The last family takes whatever leaves remain, and its mean below divides by that actual
    // number.
    const std::size_t end = std::min(first + size, leaves.size());
    records::SceneMapFamilyGroup family;
    const std::size_t number = families.size() + 1;
    family.id = fmt::format("scene_map_family_{}", number);
    family.label = fmt::format("family_{}", number);
    family.start_time = leaves[first].start_time;
    // The span runs from the first leaf's start to the last leaf's end, so the scenes must come in
    // time order for it to cover the whole family.
    family.end_time = leaves[end - 1].end_time;
    double sum = 0;
    for (std::size_t i = first; i < end; ++i) {
      sum += leaves[i].confidence;
      family.child_segment_ids.push_back(leaves[i].id);
    }
    family.confidence = sum / static_cast<double>(end - first);
    families.push_back(std::move(family));
  }

  const double total = duration > 0 ? duration : std::fmax(scenes.back().end_time, 1.0);

  records::SceneMapArtifact map;
  map.scene_map_version = 1;
  map.video_id = std::string(video_id);
  map.route_diagnostics = diagnostics;
  map.timeline_background.total_duration = total;
  map.timeline_background.scene_count = static_cast<std::int64_t>(scenes.size());
  map.timeline_background.candidate_count = static_cast<std::int64_t>(candidates.size());
  map.timeline_background.rare_event_count = static_cast<std::int64_t>(
      std::count_if(candidates.begin(), candidates.end(),
                    [](const auto& c) { return c.candidate_kind == "rare_event"; }));
  map.timeline_background.fallback = fallback;
  map.root_segment.id = "scene_map_root";
  map.root_segment.kind = "root";
  map.root_segment.start_time = 0;
  map.root_segment.end_time = total;
  map.root_segment.confidence = 1.0;
  map.root_segment.complexity = std::fmin(1.0, static_cast<double>(leaves.size()) / 12.0);
  // The ids are copied before the families are moved into the map; likewise the leaf count above
  // is read before the leaves are moved.
  for (const auto& f : families) map.root_segment.child_ids.push_back(f.id);
  map.family_groups = std::move(families);
  map.segments = std::move(leaves);
  map.created_at = base::now_rfc3339();
  return map;
}

records::SceneMapArtifact verify_scene_map_artifact(records::SceneMapArtifact artifact,
                                                  const std::optional<records::MomentAtlasArtifact>& atlas) {
  const auto& leaves = artifact.segments;
  std::string state;
  // Catching the empty list here also keeps the averages below from dividing by zero.
  if (leaves.empty() || (!atlas && artifact.timeline_background.fallback)) {
    state = "unavailable";
  } else {
    double sum = 0;
    std::size_t low = 0;
    for (const auto& leaf : leaves) {
      sum += leaf.confidence;
      if (leaf.confidence < 0.48) ++low;
    }
    const double total = static_cast<double>(leaves.size());
    // A good mean is not enough, as at most a quarter of the leaves may be weak. Confidences 0.7,
    // 0.7, 0.7 and 0.4 have mean 0.625 and one low leaf in four, so they verify; 0.9, 0.9, 0.4 and
    // 0.4 have mean 0.65 but half are low, so the map stays provisional.
    state = sum / total >= 0.58 && static_cast<double>(low) / total <= 0.25 ? "verified"
                                                                            : "provisional";
  }
  artifact.route_diagnostics.verifier_state = std::move(state);
  return artifact;
}

std::vector<VisualMomentCandidate> verify_rare_event_candidates(
    std::vector<VisualMomentCandidate> candidates) {
  for (auto& c : candidates) {
    if (c.candidate_kind != "rare_event") continue;
    nlohmann::json meta =
        parse_candidate_metadata_object(c.metadata_json).value_or(nlohmann::json::object());
    // Metadata values take precedence over the candidate's fields, which serve only when a key is
    // missing or not a number.
    double rare = c.keeper_score;
    if (auto breakdown = meta.find("scoreBreakdown");
        breakdown != meta.end() && breakdown->is_object()) {
      rare = number_at(*breakdown, "rareEventScore").value_or(c.keeper_score);
    }
    const double turbulence = number_at(meta, "turbulenceScore").value_or(c.residual_motion_score);
    const double lighting = number_at(meta, "lightingShiftPenalty").value_or(c.exposure_penalty);
    const auto locality = number_at(meta, "localityDistanceSeconds");
    // A candidate without a recorded distance passes this part, and so does one exactly at the
    // limit.
    const bool local_ok = !locality || !(*locality < kRareEventLocalitySeconds);
    // Comparisons with NaN are false, so a score that is not a number fails.
    const bool pass = local_ok && rare >= 0.68 && turbulence <= 0.22 && lighting <= 0.38;
    // Any earlier verdict is overwritten, such as the pending one set by row_of_its_own, while the
    // other metadata keys stay. Such a row with score 0.7, turbulence 0.15 and lighting 0 is
    // verified; at score 0.6 it stays provisional.
    meta["verifier"] = {{"state", pass ? "verified" : "provisional"},
                        {"verified", pass},
                        {"reason", pass ? "heuristic_pass" : "needs_review"}};
    c.metadata_json = candidate_metadata_dump(meta);
  }
  return candidates;
}

}  // namespace zarvo::ingestion::scene_map
