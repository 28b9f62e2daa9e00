// The engine-level cache of recently used frames, keyed by text. The engine
// creates it empty and hands it out; its users decide what goes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::engine {

inline constexpr std::size_t kEngineFrameCacheLimit = 50;

class FrameCache {
 public:
  FrameCache() = default;
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::uint64_t>> entries_;  // guarded by mu_
  std::unordered_map<std::string, std::uint64_t> index_;         // guarded by mu_
  const std::size_t limit_ = kEngineFrameCacheLimit;
};

}  // namespace zarvo::engine
