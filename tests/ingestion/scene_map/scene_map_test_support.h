// Small builders shared by the scene map tests.
#pragma once

#include <string>

#include "records/records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::scene_map::testing {

// Builds records with just the fields the scene map tests read, leaving the rest at their
// defaults. clean_event starts from candidate and adds passing scores, so a test can spoil one
// score and know what caused a rejection.
inline records::VisualMomentCandidate candidate(std::string id, double start, double end,
                                              std::string kind = "moment") {
  records::VisualMomentCandidate c;
  c.id = std::move(id);
  c.candidate_kind = std::move(kind);
  c.start_time = start;
  c.end_time = end;
  c.provisional = true;
  return c;
}

// A candidate that passes rare-event screening on a static route.
inline records::VisualMomentCandidate clean_event(std::string id, double start, double end) {
  // The kind is "keeper" because a source already marked "rare_event" is screened out. Changing a
  // score here shifts the exact numbers and metadata text expected by the routing tests.
  records::VisualMomentCandidate c = candidate(std::move(id), start, end, "keeper");
  c.stability_score = 0.9;
  c.residual_motion_score = 0.1;
  c.boundary_score = 0.8;
  c.keeper_score = 0.8;
  c.packet_surprise = 0.5;
  c.novelty_score = 0.9;
  return c;
}

inline records::Scene scene(double start, double end) {
  records::Scene s;
  s.start_time = start;
  s.end_time = end;
  return s;
}

// The verifier state is "pending", the value that routing itself reports.
inline records::SceneMapRouteDiagnostics diagnostics(double confidence, double cut_density,
                                                   records::SceneMapRouteKind kind =
                                                       records::SceneMapRouteKind::kSceneMap) {
  records::SceneMapRouteDiagnostics d;
  d.route_kind = kind;
  d.route_confidence = confidence;
  d.cut_density = cut_density;
  d.verifier_state = "pending";
  return d;
}

}  // namespace zarvo::ingestion::scene_map::testing
