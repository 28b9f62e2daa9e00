// The scene map artifact: a per-video hierarchy of the time line (a root, a
// row of families, one leaf per scene) with the routing diagnostics and a
// timeline summary, plus the verifier verdicts that persistence applies to
// the map and to rare-event candidates before they are stored.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::scene_map {

// A scene from 0 to the duration when it is positive and finite, else to
// max(1, the latest candidate end); no texts, frames 0.
records::Scene build_coarse_scene_fallback(const std::vector<records::VisualMomentCandidate>& candidates,
                                         double duration);

// Builds the map from `scenes`; an empty or placeholder list (one bare scene
// spanning the video) becomes one coarse scene and the map says fallback.
// The diagnostics, verifier state included, are copied as given.
records::SceneMapArtifact build_scene_map_artifact(std::string_view video_id,
                                                 const std::vector<records::Scene>& scenes,
                                                 const std::vector<records::VisualMomentCandidate>& candidates,
                                                 double duration,
                                                 const records::SceneMapRouteDiagnostics& diagnostics);

// The same map with the verifier state "verified", "provisional" or
// "unavailable" (no leaves, or a fallback map without an atlas).
records::SceneMapArtifact verify_scene_map_artifact(records::SceneMapArtifact artifact,
                                                  const std::optional<records::MomentAtlasArtifact>& atlas);

// Each "rare_event" candidate gets a "verifier" verdict in its metadata;
// other candidates come back unchanged, order kept.
std::vector<records::VisualMomentCandidate> verify_rare_event_candidates(
    std::vector<records::VisualMomentCandidate> candidates);

}  // namespace zarvo::ingestion::scene_map
