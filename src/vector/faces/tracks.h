// Grouping a video's unidentified faces into tracks: runs of appearances
// whose embeddings stay similar and that follow each other closely in time,
// each summed up by a quality-weighted unit centroid.
#pragma once

#include <string>
#include <vector>

namespace zarvo::vector {

// Cosine at or above which a face joins a track.
inline constexpr float kTrackJoinSimilarity = 0.68f;
// Seconds after a track's last face within which it can still be joined.
inline constexpr double kTrackMaxGapSeconds = 1.5;
// Floor of a member's weight in the centroid.
inline constexpr float kMinMemberWeight = 0.2f;

// One unidentified appearance ready for tracking.
struct AppearancePoint {
  std::string id;
  std::vector<float> embedding;  // unit length
  double timestamp = 0;
  float quality = 0;
};

// One track as it is built.
struct TrackAccumulator {
  std::string id;  // a fresh v4 UUID
  std::vector<std::string> member_ids;
  std::vector<float> member_qualities;
  std::string representative_appearance_id;
  std::vector<float> weighted_sum;
  std::vector<float> centroid;  // unit length
  double start_ts = 0;
  double end_ts = 0;
  float quality_sum = 0;
  float best_quality = 0;
  float weight_sum = 0;

  float mean_quality() const {
    return member_ids.empty() ? 0.0f : quality_sum / static_cast<float>(member_ids.size());
  }
};

// Tracks in the order they were started. Points are taken in time order
// (NaN times last), equal times by id.
std::vector<TrackAccumulator> build_tracks(std::vector<AppearancePoint> points);

// The members paired with their qualities, best first (NaN last), equal
// qualities by id: the order of the rank_index column.
std::vector<std::pair<std::string, float>> ranked_members(const TrackAccumulator& track);

}  // namespace zarvo::vector
