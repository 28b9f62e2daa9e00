// WaitCore: the mutex and condition variable under one CondVar.
// Shared, so a manual clock waking waiters never touches a destroyed CondVar.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zarvo::concurrency {

// Lock order: the caller's mutex, then `mu`, then the clock's own mutex.
struct WaitCore {
  std::mutex mu;
  std::condition_variable cv;

  void notify_all() {
    std::lock_guard<std::mutex> guard(mu);
    cv.notify_all();
  }
};

}  // namespace zarvo::concurrency
