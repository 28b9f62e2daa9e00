// CondVar: a condition variable whose timed waits end by the deadline's clock,
// real or manual. Used like std::condition_variable: change the waited-for
// state under the caller's mutex, notify with or without holding it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "concurrency/deadline.h"
#include "concurrency/wait_core.h"

namespace zarvo::concurrency {

class CondVar {
 public:
  CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one();
  void notify_all();

  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) wait_once(lock, Deadline::never());
  }

  // Returns pred() as it stands when the wait ends: false means the deadline
  // passed first.
  template <typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, const Deadline& deadline, Pred pred) {
    while (!pred()) {
      if (!wait_once(lock, deadline)) return pred();
    }
    return true;
  }

  // One wait; false when the deadline had already passed (nothing waited).
  // May return early (spuriously); callers re-check their condition.
  bool wait_once(std::unique_lock<std::mutex>& lock, const Deadline& deadline);

 private:
  std::shared_ptr<WaitCore> core_;
};

}  // namespace zarvo::concurrency
