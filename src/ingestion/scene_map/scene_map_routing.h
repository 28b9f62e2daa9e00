// Scene map routing: from the prescan's scored samples, a few summary
// measures of the video, a mode with a confidence, and the route visual
// analysis takes. A confident static long take goes to the rare-event
// finder, whose candidates are screened out of the provisional moments;
// everything else gets the ordinary hierarchical scene map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingestion/scene_map/prescan_scored_sample.h"
#include "records/records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::scene_map {

// A stretch of fixed camera: consecutive samples between which the camera
// did not move and no cut lies, reaching on to the cut (or the video's
// start or end) on a side where the camera was fixed up to it. A stretch
// of a few seconds is none.
struct FixedCameraStretch {
  double start = 0;
  double end = 0;
  friend bool operator==(const FixedCameraStretch&, const FixedCameraStretch&) = default;
};

// What the pictures say of the camera over the video's takes.
struct CameraTakes {
  // Of the sample intervals where the camera was measured, the share in
  // which it moved (0 when none was measured).
  double moving_share = 0;
  // The longest stretch between cuts (or the video's ends), as a share of
  // the duration.
  double longest_take_share = 1;
  std::vector<FixedCameraStretch> fixed;
  bool measured = false;  // at least one interval was measured
  friend bool operator==(const CameraTakes&, const CameraTakes&) = default;
};

CameraTakes measure_camera_takes(const std::vector<PrescanScoredSample>& samples,
                                 const std::vector<double>& cut_times, double duration_seconds);

struct SceneMapRoutingMetrics {
  double duration_seconds = 0;
  std::uint64_t cut_count = 0;
  double motion_distribution = 0;
  double cut_density = 0;
  double global_variance = 0;
  double camera_stability = 0;
  double candidate_density = 0;
  // Without it the mode scores alone decide, as before pictures were read.
  std::optional<CameraTakes> takes;
  friend bool operator==(const SceneMapRoutingMetrics&, const SceneMapRoutingMetrics&) = default;
};

struct SceneMapRoutingDecision {
  records::SceneMapRouteDiagnostics diagnostics;
  // New "rare_event" candidates; empty unless the rare-event route is taken.
  std::vector<records::VisualMomentCandidate> candidates;
};

inline constexpr double kRareEventLocalitySeconds = 2.5;

SceneMapRoutingMetrics build_scene_map_routing_metrics(const std::vector<PrescanScoredSample>& samples,
                                                       std::uint64_t cut_count,
                                                       std::uint64_t candidate_count,
                                                       double duration_seconds);

// The job's scene-detection method: absent, blank, "adaptive" or
// "moment_prescan_v1" (any case, blanks around) enable the adaptive map.
bool adaptive_scene_map_enabled(const std::optional<std::string>& scene_detection_method);

SceneMapRoutingDecision route_visual_analysis(std::string_view video_id,
                                              const SceneMapRoutingMetrics& metrics,
                                              const std::vector<records::VisualMomentCandidate>& candidates,
                                              bool adaptive);

// Rebuilds the routing diagnostics from a stored prescan state, filling
// what it lacks with neutral defaults; the verifier state is "pending".
records::SceneMapRouteDiagnostics diagnostics_from_runtime_prescan_state(
    const std::optional<records::VisualMomentPrescanState>& state);

// The first non-blank text of a candidate's metadata, trimmed: what the
// candidate shows, never a label the system made for itself. The prescan's
// "reason" (why its frames were taken) is not read, and a text made only of
// frame-selection labels is passed over under any key.
std::optional<std::string> candidate_metadata_text(std::string_view metadata_json);

// True for a text made only of the prescan's frame-selection labels, each
// optionally followed by a count (" x 6"), joined by " + ".
bool is_frame_selection_reason_text(std::string_view text);

// The parsed value when the text is a JSON object; none otherwise.
std::optional<nlohmann::json> parse_candidate_metadata_object(std::string_view text);

// Compact JSON text with keys in ascending order and non-finite numbers as
// null: the one form candidate metadata is written in.
std::string candidate_metadata_dump(const nlohmann::json& object);

}  // namespace zarvo::ingestion::scene_map
