// The per-video analysis records that ingestion steps hand to each other
// through a run's outputs and that persistence stores. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/video_mode.h"

namespace zarvo::records {

// One scene of the visual pipeline, with its embedding (not the stored
// scene row, which persistence builds from it).
struct Scene {
  double start_time = 0;
  double end_time = 0;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> vision_description;
  std::optional<std::string> thumbnail_path;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<float>> embedding;
  std::optional<double> thumbnail_timestamp;
  std::optional<std::int64_t> start_frame;
  std::optional<std::int64_t> end_frame;
  friend bool operator==(const Scene&, const Scene&) = default;
};

// A row of visual_moment_candidates; kinds "shot", "moment", "keeper".
struct VisualMomentCandidate {
  std::string id;
  std::string video_id;
  std::string candidate_kind;
  std::string metadata_json;
  double start_time = 0;
  double end_time = 0;
  double boundary_score = 0;
  double keeper_score = 0;
  double stability_score = 0;
  double residual_motion_score = 0;
  double blur_penalty = 0;
  double exposure_penalty = 0;
  double packet_surprise = 0;
  double novelty_score = 0;
  std::optional<std::int64_t> source_cut_frame_index;
  std::int64_t source_frame_count = 0;
  bool provisional = false;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  friend bool operator==(const VisualMomentCandidate&, const VisualMomentCandidate&) = default;
};

// A row of video_rare_event_summaries; no JSON form.
struct VideoRareEventSummary {
  std::string video_id;
  std::string status;
  std::string scan_mode;
  std::int64_t event_count = 0;
  std::int64_t animal_like_count = 0;
  std::int64_t person_like_count = 0;
  std::int64_t generic_motion_count = 0;
  std::optional<std::string> last_updated_at;
  friend bool operator==(const VideoRareEventSummary&, const VideoRareEventSummary&) = default;
};

struct VideoRareEvent {
  std::string id;
  std::string video_id;
  std::string event_kind;
  std::string reason;
  std::string review_state;
  std::string source;
  double start_time = 0;
  double end_time = 0;
  double peak_time = 0;
  double event_score = 0;
  double motion_score = 0;
  double novelty_score = 0;
  double stability_penalty = 0;
  std::optional<double> objectness_score;
  std::optional<std::string> semantic_hint;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> crop_path;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  friend bool operator==(const VideoRareEvent&, const VideoRareEvent&) = default;
};

// A row of video_visual_moment_prescans.
struct VisualMomentPrescanState {
  std::string video_id;
  std::string status;  // "provisional_ready" or "degraded"
  std::int64_t score_version = 0;
  std::int64_t packet_count = 0;
  std::int64_t cut_count = 0;
  std::int64_t candidate_count = 0;
  std::optional<std::string> input_hash;
  std::optional<std::string> packet_summary_json;
  std::optional<VideoMode> video_mode;
  std::optional<SceneMapRouteKind> route_kind;
  std::optional<double> route_confidence;
  std::optional<double> motion_distribution;
  std::optional<double> cut_density;
  std::optional<double> global_variance;
  std::optional<double> camera_stability;
  std::optional<std::string> last_error;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  friend bool operator==(const VisualMomentPrescanState&, const VisualMomentPrescanState&) = default;
};

// The probed and descriptive metadata of a video.
struct VideoMetadata {
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> bit_rate;
  std::optional<double> recorded_at_confidence;
  std::optional<std::string> title;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> codec_name;
  std::optional<std::string> pixel_format;
  std::optional<std::string> recorded_at;
  std::optional<std::string> recorded_at_source;
  std::optional<std::string> original_metadata_json;
  double duration = 0;  // seconds
  std::optional<std::uint8_t> rating;
  bool has_audio = false;
  friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};

struct LongVideoChunkSummary {
  std::string summary;
  std::vector<std::string> keywords;
  std::vector<std::uint64_t> scene_indices;
  std::optional<std::string> chapter_title;
  std::uint64_t chunk_index = 0;
  double start_time = 0;
  double end_time = 0;
  friend bool operator==(const LongVideoChunkSummary&, const LongVideoChunkSummary&) = default;
};

struct LongVideoEventAnchor {
  std::string title;
  std::string summary;
  std::vector<std::string> keywords;
  std::vector<std::uint64_t> scene_numbers;
  double start_time = 0;
  double end_time = 0;
  float confidence = 0;
  friend bool operator==(const LongVideoEventAnchor&, const LongVideoEventAnchor&) = default;
};

enum class VisualSearchCoverageTier : std::uint8_t { kCanonical, kDense };
enum class VisualSearchAnchorKind : std::uint8_t { kCanonicalMoment, kSparseCadence, kDenseRefinement };

// "canonical"/"dense" and "canonical_moment"/"sparse_cadence"/"dense_refinement".
std::string_view text_of(VisualSearchCoverageTier tier);
std::string_view text_of(VisualSearchAnchorKind kind);
// Exact texts; others fail with `invalid value "x" for enum ...`.
Result<VisualSearchCoverageTier> parse_coverage_tier(std::string_view text);
Result<VisualSearchAnchorKind> parse_anchor_kind(std::string_view text);

struct SiglipEmbedding {
  std::string text;
  std::vector<float> embedding;
  std::string embedding_generation;
  double start_time = 0;
  std::optional<VisualSearchCoverageTier> coverage_tier;
  std::optional<VisualSearchAnchorKind> anchor_kind;
  friend bool operator==(const SiglipEmbedding&, const SiglipEmbedding&) = default;
};

struct ClapEmbedding {
  std::string text;
  std::vector<float> embedding;
  std::string kind;  // source tag
  double start_time = 0;
  friend bool operator==(const ClapEmbedding&, const ClapEmbedding&) = default;
};

struct FaceAppearance {
  std::string id;
  std::vector<float> bounding_box;
  std::vector<float> embedding;
  std::string image_path;
  std::string source_frame_path;
  std::optional<std::string> face_id;
  double timestamp = 0;
  float confidence = 0;
  friend bool operator==(const FaceAppearance&, const FaceAppearance&) = default;
};

// One object seen by the vision model. Only the vision reply parser fills
// it; confidence is the model's own number, neither clamped nor defaulted.
struct SceneObjectSignal {
  std::string label;
  std::optional<double> confidence;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> track_id;
  // Compact JSON array of four numbers.
  std::optional<std::string> normalized_box_json;
  std::vector<std::string> attributes;
  std::optional<std::string> mask_artifact_path;
  std::optional<std::string> detector;
  std::optional<std::string> prompt_text;
  friend bool operator==(const SceneObjectSignal&, const SceneObjectSignal&) = default;
};

// A scene to look at again for objects, left by the scene signal step.
struct ObjectEnrichmentJob {
  std::vector<SceneObjectSignal> objects;  // seed hints; never empty
  // The description from before the scene signal step rewrote it.
  std::optional<std::string> scene_description;
  std::size_t scene_index = 0;
  double frame_time = 0;  // seconds; the described frame
  friend bool operator==(const ObjectEnrichmentJob&, const ObjectEnrichmentJob&) = default;
};

}  // namespace zarvo::records
