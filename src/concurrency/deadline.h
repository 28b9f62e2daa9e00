// Deadline: an instant on a particular clock, or "never".
// Every timed wait takes one, so the clock that measured it also ends it.
#pragma once

#include <chrono>

#include "concurrency/clock.h"

namespace zarvo::concurrency {

class Deadline {
 public:
  using TimePoint = Clock::TimePoint;
  using Duration = Clock::Duration;

  static Deadline never() { return Deadline(&RealClock::instance(), TimePoint::max()); }
  static Deadline at(const Clock& clock, TimePoint t) { return Deadline(&clock, t); }
  static Deadline after(const Clock& clock, Duration d) {
    const TimePoint now = clock.now();
    if (d > TimePoint::max() - now) return Deadline(&clock, TimePoint::max());
    return Deadline(&clock, now + d);
  }
  // On the real clock.
  static Deadline after(Duration d) { return after(RealClock::instance(), d); }

  bool is_never() const { return at_ == TimePoint::max(); }
  bool expired() const { return !is_never() && clock_->now() >= at_; }
  const Clock& clock() const { return *clock_; }
  TimePoint time() const { return at_; }

 private:
  Deadline(const Clock* clock, TimePoint at) : clock_(clock), at_(at) {}

  const Clock* clock_;
  TimePoint at_;
};

}  // namespace zarvo::concurrency
