// FrameCache: one job's encoded frames (JPEG bytes) by timestamp, so later
// nodes read back what an earlier one decoded. Frames are shared, never
// copied, and stay until the cache goes with its job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/sharded_map.h"
#include "records/run_records.h"

namespace zarvo::ingestion::scheduler {

// One encoded frame; readers keep it alive even after it is replaced.
using SharedFrame = std::shared_ptr<const std::string>;

class FrameCache {
 public:
  FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Stores `bytes` under the time's microsecond key, replacing (and
  // releasing) an earlier frame of the same key.
  void insert(double seconds, std::string bytes);
  // The frame stored under the time's key, shared; null when none.
  SharedFrame get(double seconds) const;
  bool contains(double seconds) const;
  std::size_t size() const { return frames_.size(); }

 private:
  concurrency::ShardedMap<std::int64_t, SharedFrame> frames_;
};

// The candidate whose timestamp lies nearest `seconds`; ties keep the
// earliest. None for an empty list.
std::optional<records::CandidateThumbnail> find_closest_candidate_thumbnail(
    const std::vector<records::CandidateThumbnail>& candidates, double seconds);

}  // namespace zarvo::ingestion::scheduler
