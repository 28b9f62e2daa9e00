// The moment atlas: one small proxy per inspected frame (a 16 x 9 colour
// grid, a luma histogram, quality and motion measures), the two per-frame
// scores the prescan combines (boundary-likeness and keeper quality), and
// the versioned hand-off of the atlas to a model with a heuristic verdict
// when no model judges it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/scene_map_records.h"

namespace zarvo::ingestion::prescan {

// One inspected frame, in timestamp order.
struct MomentPrescanAtlasEntry {
  std::optional<std::uint64_t> cut_frame_index;
  std::vector<std::uint8_t> signature;  // 432 bytes; zeros when undecodable
  float mean_luma = 0;
  float luma_std_dev = 0;
  float edge_energy = 0;
  std::string reason_label;
  float reason_prior = 0;
  double timestamp_seconds = 0;
  double window_seconds = 0;
  float cut_confidence = 0;
  float residual_motion = 0;
  float packet_surprise = 0;
  float boundary = 0;
  float local_mean = 0;
  bool keep = false;
  // Whether the camera moved since the previous entry; none when unknown.
  std::optional<bool> camera_moved;
  bool shows_nothing = false;  // black, white, a flat colour (PrescanFrameFeatures)
};

// A model's verdict on an atlas.
struct AtlasModelOutputV1 {
  std::string video_id;
  std::string provenance;
  std::optional<std::string> reason;
  std::uint64_t model_version = 0;
  double confidence = 0;
  bool accepted = false;
  friend bool operator==(const AtlasModelOutputV1&, const AtlasModelOutputV1&) = default;
};

inline constexpr std::string_view kAtlasHeuristicFallbackReason = "atlas-image heuristic fallback";

records::MomentAtlasFrameProxy build_moment_atlas_proxy(std::uint64_t frame_index,
                                                      std::span<const std::uint8_t> grid,
                                                      float mean_luma, float luma_std_dev,
                                                      float edge_energy, std::string_view provenance,
                                                      double timestamp, float cut_confidence,
                                                      float residual_motion, float packet_surprise);

// `index` must lie inside `entries`.
float score_atlas_boundary(std::size_t index, std::span<const MomentPrescanAtlasEntry> entries,
                           float cut_confidence, float packet_surprise);
float score_atlas_keeper(std::size_t index, std::span<const MomentPrescanAtlasEntry> entries,
                         float boundary, float residual_motion, float packet_surprise);

records::AtlasModelInputV1 build_atlas_model_input_v1(const records::MomentAtlasArtifact& atlas);
// Compact JSON; "{}" when it cannot be written.
std::string serialize_atlas_model_input_v1(const records::AtlasModelInputV1& input);
AtlasModelOutputV1 build_heuristic_atlas_model_output_v1(const records::AtlasModelInputV1& input,
                                                         bool accepted,
                                                         std::optional<std::string> reason,
                                                         double confidence);
// The candidate's metadata with the six atlas-model keys set; metadata that
// is not a JSON object starts from an empty object.
std::string annotate_atlas_model_metadata_json(std::string_view metadata_json,
                                               const records::AtlasModelInputV1& input,
                                               const AtlasModelOutputV1& output,
                                               std::size_t input_bytes);

}  // namespace zarvo::ingestion::prescan
