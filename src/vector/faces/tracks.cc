/*
 * Groups appearance points into tracks in one pass over time. Each point joins the most similar
 * track that is still active or else starts a new one. Every join recomputes the centroid from
 * running sums, so later points are compared with the updated mean.
 */
#include "vector/faces/tracks.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/uuid.h"
#include "vector/faces/face_vectors.h"
#include "base/float_order.h"

namespace zarvo::vector {
namespace {

float sum_of_squares(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

// Reads v up to the length of sum, so v must not be shorter; build_tracks ensures this by
// comparing lengths before a join.
void add_scaled(std::vector<float>& sum, const std::vector<float>& v, float w) {
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += w * v[i];
}

void join(TrackAccumulator& track, const AppearancePoint& point) {
  track.member_ids.push_back(point.id);
  track.member_qualities.push_back(point.quality);
  track.start_ts = std::min(track.start_ts, point.timestamp);
  track.end_ts = std::max(track.end_ts, point.timestamp);
  track.quality_sum += point.quality;
  // With >= the later of two equally good faces becomes the representative.
  if (point.quality >= track.best_quality) {
    track.best_quality = point.quality;
    track.representative_appearance_id = point.id;
  }
  // The floor lets poor faces still count: quality 0.05 weighs 0.2, a quarter of a face at 0.8.
  const float w = std::max(point.quality, kMinMemberWeight);
  add_scaled(track.weighted_sum, point.embedding, w);
  track.weight_sum += w;
  std::vector<float> mean = track.weighted_sum;
  const float divisor = std::max(track.weight_sum, kFaceEpsilon);
  for (float& x : mean) x /= divisor;
  const float s = sum_of_squares(mean);
  // Opposed embeddings can cancel out to a mean near zero, which has no direction; the previous
  // centroid is then kept.
  if (s > kFaceEpsilon) {
    const float norm = std::sqrt(s);
    for (float& x : mean) x /= norm;
    track.centroid = std::move(mean);
  }
}

// Divides by the root of squares, so the caller must have ruled out values near zero.
TrackAccumulator start_track(const AppearancePoint& point, float squares) {
  TrackAccumulator track;
  track.id = base::uuid_v4();
  track.member_ids = {point.id};
  track.member_qualities = {point.quality};
  track.representative_appearance_id = point.id;
  const float w = std::max(point.quality, kMinMemberWeight);
  track.weighted_sum = point.embedding;
  for (float& x : track.weighted_sum) x *= w;
  track.weight_sum = w;
  const float norm = std::sqrt(squares);
  track.centroid = point.embedding;
  for (float& x : track.centroid) x /= norm;
  track.start_ts = track.end_ts = point.timestamp;
  track.quality_sum = track.best_quality = point.quality;
  return track;
}

}  // namespace

std::vector<TrackAccumulator> build_tracks(std::vector<AppearancePoint> points) {
  std::stable_sort(points.begin(), points.end(), [](const AppearancePoint& a, const AppearancePoint& b) {
    if (int c = base::compare_ascending_nan_last(a.timestamp, b.timestamp); c != 0) return c < 0;
    return a.id < b.id;
  });
  std::vector<TrackAccumulator> tracks;
  std::vector<std::size_t> active;
  for (const AppearancePoint& point : points) {
    // Ends at 10.0 allow a join up to 11.5. The negated test also drops tracks when the gap is
    // NaN. Times ascend, so a dropped track need not be considered again.
    std::erase_if(active, [&](std::size_t t) {
      return !(point.timestamp - tracks[t].end_ts <= kTrackMaxGapSeconds);
    });
    if (point.embedding.empty()) continue;
    std::optional<std::size_t> best;
    float best_similarity = 0.0f;
    for (std::size_t t : active) {
      if (tracks[t].centroid.size() != point.embedding.size()) continue;
      auto s = cosine_similarity(point.embedding, tracks[t].centroid);
      if (!s || !(*s >= kTrackJoinSimilarity)) continue;
      // The strict comparison leaves a tie with the track started first.
      if (!best || *s > best_similarity) {
        best = t;
        best_similarity = *s;
      }
    }
    if (best) {
      join(tracks[*best], point);
      continue;
    }
    const float squares = sum_of_squares(point.embedding);
    if (squares <= kFaceEpsilon) continue;
    tracks.push_back(start_track(point, squares));
    // Indexes are kept because growing the vector can move the tracks and invalidate pointers.
    active.push_back(tracks.size() - 1);
  }
  return tracks;
}

std::vector<std::pair<std::string, float>> ranked_members(const TrackAccumulator& track) {
  std::vector<std::pair<std::string, float>> members;
  for (std::size_t i = 0; i < track.member_ids.size(); ++i) {
    members.emplace_back(track.member_ids[i], track.member_qualities[i]);
  }
  // Sorts name and quality as pairs, leaving the track's two parallel lists in joining order.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (int c = base::compare_descending_nan_last(a.second, b.second); c != 0) return c < 0;
    return a.first < b.first;
  });
  return members;
}

}  // namespace zarvo::vector
