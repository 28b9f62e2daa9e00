// Holding a RwLocked's write guard on another thread, for tests of code that
// must not wait behind a writer.
#pragma once

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "concurrency/locked.h"
#include "support/eventually.h"

namespace zarvo::testing {

// Takes `slot`'s write guard on its own thread and keeps it until release()
// or destruction. The slot must outlive this object.
template <typename T>
class HeldWriteLock {
 public:
  explicit HeldWriteLock(concurrency::RwLocked<T>& slot)
      : holder_([this, &slot] {
          auto guard = slot.write();
          taken_.count_down();
          release_.get_future().wait();
        }) {
    taken_.wait();
  }
  ~HeldWriteLock() { release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    holder_.join();
  }

 private:
  std::latch taken_{1};
  std::promise<void> release_;
  bool released_ = false;
  std::thread holder_;  // last: started after the members it uses exist
};

// Runs `work` on its own thread and reports whether it finished within
// `limit` (generous: it only turns a hang into a failure). The thread is
// joined before returning either way, so call release() on any lock the work
// waits for after a false result; `on_timeout` runs then, before the join.
template <typename Work, typename OnTimeout>
bool finishes_while(Work work, OnTimeout on_timeout,
                    std::chrono::milliseconds limit = kEventuallyLimit) {
  std::packaged_task<void()> task(std::move(work));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool finished = done.wait_for(limit) == std::future_status::ready;
  if (!finished) on_timeout();
  runner.join();
  return finished;
}

}  // namespace zarvo::testing
