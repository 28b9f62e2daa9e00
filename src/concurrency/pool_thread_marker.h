// PoolThreadMarker: marks the current thread as a pool worker while alive.
// Internal to the pools; on_pool_thread() reads the mark.
#pragma once

namespace zarvo::concurrency {

class PoolThreadMarker {
 public:
  PoolThreadMarker();
  ~PoolThreadMarker();
  PoolThreadMarker(const PoolThreadMarker&) = delete;
  PoolThreadMarker& operator=(const PoolThreadMarker&) = delete;

 private:
  bool previous_;
};

}  // namespace zarvo::concurrency
