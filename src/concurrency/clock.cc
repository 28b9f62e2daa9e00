/*
 * Sleeping is a CondVar wait that nobody notifies, so the deadline's clock decides when it ends. A
 * manual clock keeps its own time and a record of the wait cores blocked on it, which begin_wait
 * and end_wait maintain around each wait. Moving the time changes it under the mutex first and
 * wakes those cores afterwards, so a woken waiter reads the new time.
 */
#include "concurrency/clock.h"

#include <vector>

#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"

namespace zarvo::concurrency {

void Clock::sleep_for(Duration d) const { sleep_until(Deadline::after(*this, d).time()); }

void Clock::sleep_until(TimePoint t) const {
  std::mutex mu;
  CondVar cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate stays false, so an early wake-up only loops back into the wait until t is
  // reached.
  cv.wait_until(lock, Deadline::at(*this, t), [] { return false; });
}

RealClock& RealClock::instance() {
  static RealClock clock;
  return clock;
}

std::shared_ptr<Clock> real_clock() {
  // Aliasing constructor: a shared handle to the never-destroyed instance.
  static const std::shared_ptr<Clock> handle(std::shared_ptr<Clock>(), &RealClock::instance());
  return handle;
}

ManualClock::ManualClock() : ManualClock(TimePoint(std::chrono::hours(1))) {}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> guard(mu_);
  return now_;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    now_ += d;
  }
  wake_waiters();
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (t > now_) now_ = t;
  }
  wake_waiters();
}

void ManualClock::wake_waiters() {
  std::vector<std::shared_ptr<WaitCore>> targets;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& core : waiters_) {
      // The set is ordered by pointer, so one core's entries are adjacent and comparing with the
      // last target drops duplicates: A, A, B gives A, B.
      if (targets.empty() || targets.back() != core) targets.push_back(core);
    }
  }
  // Outside mu_: a waiter holds its core's mutex while it takes mu_.
  for (const auto& core : targets) core->notify_all();
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard<std::mutex> guard(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  sleepers_cv_.wait(lock, [&] { return sleepers_ >= n; });
}

void ManualClock::begin_wait(const std::shared_ptr<WaitCore>& core, bool timed) const {
  std::lock_guard<std::mutex> guard(mu_);
  waiters_.insert(core);
  if (timed) {
    ++sleepers_;
    sleepers_cv_.notify_all();
  }
}

void ManualClock::end_wait(const std::shared_ptr<WaitCore>& core, bool timed) const {
  std::lock_guard<std::mutex> guard(mu_);
  // Erases one entry, not the key: other threads may be waiting on the same core.
  waiters_.erase(waiters_.find(core));
  if (timed) --sleepers_;
}

}  // namespace zarvo::concurrency
