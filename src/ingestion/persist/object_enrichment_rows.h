// The stored outcome of object enrichment: detection and track rows of one
// video and source, replaced together so readers never see a mix of runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"

namespace zarvo::ingestion::persist {

// The source the object enrichment task writes its rows under.
inline constexpr std::string_view kObjectEnrichmentSource = "zarvo_object_enrichment";

// One row of video_object_detections (video and source come with the write).
struct PersistedObjectDetection {
  std::string id;
  std::string label;
  double confidence = 0;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> normalized_box_json;
  std::optional<std::string> attributes_json;
  std::optional<std::string> mask_artifact_path;
  std::optional<std::string> track_id;
  std::optional<std::string> detector;
  std::optional<std::string> prompt_text;
  friend bool operator==(const PersistedObjectDetection&, const PersistedObjectDetection&) = default;
};

// One row of video_object_tracks.
struct PersistedObjectTrack {
  std::string id;
  std::string label;
  double confidence = 0;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> track_key;
  std::optional<std::string> attributes_json;
  friend bool operator==(const PersistedObjectTrack&, const PersistedObjectTrack&) = default;
};

// Replaces every detection and track row of `video_id` from `source` in one
// transaction (any failure keeps the old rows), then marks the video's graph
// state dirty. Meant to run as a job of the single writer on its pool. A
// failure of the dirty mark is returned although the rows are committed.
Status replace_object_enrichment(db::DbPool& pool, std::string_view video_id,
                                 std::string_view source,
                                 const std::vector<PersistedObjectDetection>& detections,
                                 const std::vector<PersistedObjectTrack>& tracks);

}  // namespace zarvo::ingestion::persist
