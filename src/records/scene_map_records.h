// The hierarchical scene map and the moment atlas of a video, as the moment
// prescan builds them and persistence stores them (written as JSON only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/video_mode.h"

namespace zarvo::records {

struct SceneMapRouteDiagnostics {
  VideoMode video_mode = VideoMode::kEdited;
  SceneMapRouteKind route_kind = SceneMapRouteKind::kSceneMap;
  double route_confidence = 0;
  double motion_distribution = 0;
  double cut_density = 0;
  double global_variance = 0;
  double camera_stability = 0;
  std::string verifier_state;
  // Where the prescan measured the camera fixed (start, end seconds), for
  // the rare-event scan to look in; none when the camera was not measured
  // (a declared route), which leaves the whole video to the scan. Not part
  // of the stored diagnostics.
  std::optional<std::vector<std::pair<double, double>>> fixed_camera_spans;
  friend bool operator==(const SceneMapRouteDiagnostics&, const SceneMapRouteDiagnostics&) = default;
};

struct SceneMapTimelineBackground {
  double total_duration = 0;
  std::int64_t scene_count = 0;
  std::int64_t candidate_count = 0;
  std::int64_t rare_event_count = 0;
  bool fallback = false;
  friend bool operator==(const SceneMapTimelineBackground&,
                         const SceneMapTimelineBackground&) = default;
};

struct SceneMapSegment {
  std::string id;
  std::string kind;  // "root" or "leaf"
  std::optional<std::string> title;
  std::optional<std::string> summary;
  double start_time = 0;
  double end_time = 0;
  double confidence = 0;
  double complexity = 0;
  std::vector<std::string> child_ids;
  std::vector<std::string> source_candidate_ids;
  std::optional<std::string> source_scene_id;
  friend bool operator==(const SceneMapSegment&, const SceneMapSegment&) = default;
};

struct SceneMapFamilyGroup {
  std::string id;
  std::string label;
  double start_time = 0;
  double end_time = 0;
  double confidence = 0;
  std::vector<std::string> child_segment_ids;
  friend bool operator==(const SceneMapFamilyGroup&, const SceneMapFamilyGroup&) = default;
};

struct SceneMapArtifact {
  std::int64_t scene_map_version = 0;
  std::string video_id;
  SceneMapRouteDiagnostics route_diagnostics;
  SceneMapTimelineBackground timeline_background;
  SceneMapSegment root_segment;
  std::vector<SceneMapFamilyGroup> family_groups;
  std::vector<SceneMapSegment> segments;
  std::optional<std::string> created_at;
  friend bool operator==(const SceneMapArtifact&, const SceneMapArtifact&) = default;
};

struct MomentAtlasSummary {
  std::string build_strategy_id;
  double source_duration = 0;
  std::int64_t source_frame_count = 0;
  std::int64_t sampled_frame_count = 0;
  std::int64_t decoded_frame_count = 0;
  std::int64_t warped_frame_count = 0;
  std::int64_t degraded_frame_count = 0;
  double top_score = 0;
  friend bool operator==(const MomentAtlasSummary&, const MomentAtlasSummary&) = default;
};

struct MomentAtlasFrameProxy {
  std::int64_t frame_index = 0;
  double timestamp = 0;
  std::string provenance;  // "decoded" or "decode_recovery"
  std::uint32_t grid_width = 0;
  std::uint32_t grid_height = 0;
  std::vector<std::uint8_t> grid_rgb;
  std::vector<std::uint8_t> luma_histogram;
  double blur_score = 0;
  double exposure_score = 0;
  double edge_density = 0;
  double residual_motion = 0;
  double packet_surprise = 0;
  friend bool operator==(const MomentAtlasFrameProxy&, const MomentAtlasFrameProxy&) = default;
};

struct MomentAtlasArtifact {
  std::int64_t atlas_version = 0;
  std::string video_id;
  std::optional<std::string> source_path_fingerprint;
  double sample_cadence_seconds = 0;
  std::uint32_t grid_width = 0;
  std::uint32_t grid_height = 0;
  MomentAtlasSummary summary;
  std::vector<MomentAtlasFrameProxy> frame_proxies;
  friend bool operator==(const MomentAtlasArtifact&, const MomentAtlasArtifact&) = default;
};

// The atlas as handed to a model: `modelVersion` first, then the atlas keys.
struct AtlasModelInputV1 {
  std::uint64_t model_version = 1;
  MomentAtlasArtifact atlas;
};

// Keys in declaration order; absent texts and non-finite floats as null.
nlohmann::ordered_json to_json_value(const SceneMapArtifact& map);
nlohmann::ordered_json to_json_value(const MomentAtlasArtifact& atlas);
nlohmann::ordered_json to_json_value(const AtlasModelInputV1& input);
std::string to_json_text(const SceneMapArtifact& map);
std::string to_json_text(const MomentAtlasArtifact& atlas);
std::string to_json_text(const AtlasModelInputV1& input);

}  // namespace zarvo::records
