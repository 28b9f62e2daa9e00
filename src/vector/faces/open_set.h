// Rebuilding a video's face tracks and matching each against the known
// identities (open set: a track may belong to nobody known). Every statement
// runs on the caller's pool and commits by itself; there is no transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "vector/faces/prototypes.h"
#include "vector/faces/tracks.h"

namespace zarvo::vector {

struct OpenSetMatchSummary {
  std::uint64_t tracks = 0;
  std::uint64_t auto_assigned = 0;
  std::uint64_t suggested = 0;
  std::uint64_t unknown = 0;
  friend bool operator==(const OpenSetMatchSummary&, const OpenSetMatchSummary&) = default;
};

enum class TrackAssignment { kAutoAssigned, kSuggested, kUnknown };

// The scores of one track against the identities and what follows from them.
struct TrackMatch {
  TrackAssignment assignment = TrackAssignment::kUnknown;
  std::optional<std::string> best_face_id;
  float best = -1.0f;
  float second = -1.0f;
  float margin = 0.0f;
  float adjusted = 0.0f;
};

// Scores `centroid` against the candidates (best per identity, weighted) and
// decides with the track's mean quality.
TrackMatch match_track(const std::vector<float>& centroid, float mean_quality,
                       const std::vector<PrototypeCandidate>& candidates);

Result<OpenSetMatchSummary> rebuild_tracks_and_match_open_set(db::DbPool& pool,
                                                              const std::filesystem::path& lancedb_path,
                                                              std::string_view video_id);

// The one warning a caller writes when the rebuild fails.
void try_log_open_set_failure(std::string_view video_id, const Error& error);

}  // namespace zarvo::vector
