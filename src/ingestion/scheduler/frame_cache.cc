#include "ingestion/scheduler/frame_cache.h"

#include <bit>
#include <cmath>
#include <thread>

#include "media/frame_extract.h"

namespace zarvo::ingestion::scheduler {
namespace {

// A power of two above one, growing with the processors so concurrent
// writers of different frames rarely share a shard.
std::size_t default_shard_count() {
  const std::size_t cpus = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(2, std::bit_ceil(cpus * 4));
}

}  // namespace

FrameCache::FrameCache() : frames_(default_shard_count()) {}

void FrameCache::insert(double seconds, std::string bytes) {
  // The batch extraction writes through here: the key must be the one it
  // computes, so it comes from the same function.
  frames_.insert_or_assign(media::frame_time_key(seconds),
                           std::make_shared<const std::string>(std::move(bytes)));
}

SharedFrame FrameCache::get(double seconds) const {
  return frames_.get(media::frame_time_key(seconds)).value_or(nullptr);
}

bool FrameCache::contains(double seconds) const {
  return frames_.contains(media::frame_time_key(seconds));
}

std::optional<records::CandidateThumbnail> find_closest_candidate_thumbnail(
    const std::vector<records::CandidateThumbnail>& candidates, double seconds) {
  std::optional<records::CandidateThumbnail> best;
  double best_distance = 0;
  for (const auto& candidate : candidates) {
    const double distance = std::fabs(seconds - candidate.timestamp);
    // Strictly smaller only, so a tie keeps the earlier candidate.
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace zarvo::ingestion::scheduler
