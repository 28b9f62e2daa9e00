#include "concurrency/cond_var.h"

namespace zarvo::concurrency {

CondVar::CondVar() : core_(std::make_shared<WaitCore>()) {}

void CondVar::notify_one() {
  std::lock_guard<std::mutex> guard(core_->mu);
  core_->cv.notify_one();
}

void CondVar::notify_all() { core_->notify_all(); }

bool CondVar::wait_once(std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
  const Clock& clock = deadline.clock();
  const bool timed = !deadline.is_never();
  // The waiter holds core_->mu from before it reads the time until the wait
  // releases it; a notify (or a manual clock's advance) needs that mutex, so
  // it cannot slip in between the check and the wait.
  // A deadline already behind us needs no wait; checking before registering
  // keeps a manual clock from counting a sleeper that never sleeps.
  if (timed && clock.now() >= deadline.time()) return false;
  std::unique_lock<std::mutex> inner(core_->mu);
  clock.begin_wait(core_, timed);
  if (timed && clock.now() >= deadline.time()) {
    clock.end_wait(core_, timed);
    return false;
  }
  lock.unlock();
  if (timed && clock.runs_in_real_time()) {
    core_->cv.wait_until(inner, deadline.time());
  } else {
    core_->cv.wait(inner);
  }
  clock.end_wait(core_, timed);
  inner.unlock();
  lock.lock();
  return true;
}

}  // namespace zarvo::concurrency
