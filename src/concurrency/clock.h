// Clock: the source of "now" for every timed wait in the toolkit.
// RealClock follows the steady clock; ManualClock only moves when a test
// advances it, so time-outs, back-offs and periodic work run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "concurrency/wait_core.h"

namespace zarvo::concurrency {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  void sleep_for(Duration d) const;
  void sleep_until(TimePoint t) const;

 protected:
  friend class CondVar;
  // True when the operating system's timer can end a wait by itself; a manual
  // clock must instead wake waiters when it is advanced.
  virtual bool runs_in_real_time() const = 0;
  // Bracket a wait so advancing a manual clock can wake it; called with the
  // waiter's CondVar mutex held. `timed` is false for waits without a
  // deadline.
  virtual void begin_wait(const std::shared_ptr<WaitCore>& core, bool timed) const = 0;
  virtual void end_wait(const std::shared_ptr<WaitCore>& core, bool timed) const = 0;
};

class RealClock final : public Clock {
 public:
  static RealClock& instance();
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

 protected:
  bool runs_in_real_time() const override { return true; }
  void begin_wait(const std::shared_ptr<WaitCore>&, bool) const override {}
  void end_wait(const std::shared_ptr<WaitCore>&, bool) const override {}
};

// The process-wide real clock as a shared handle, for types that keep a clock.
std::shared_ptr<Clock> real_clock();

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant so runs are reproducible.
  ManualClock();
  explicit ManualClock(TimePoint start);

  TimePoint now() const override;
  // Moves time forward and wakes every waiter so it re-checks its deadline.
  void advance(Duration d);
  void set(TimePoint t);  // never moves backwards

  // Number of threads blocked in a wait with a deadline on this clock. Tests
  // use it to know a worker is asleep before they advance time.
  std::size_t sleeper_count() const;
  void wait_for_sleepers(std::size_t n) const;  // blocks (real time) until >= n

 protected:
  bool runs_in_real_time() const override { return false; }
  void begin_wait(const std::shared_ptr<WaitCore>& core, bool timed) const override;
  void end_wait(const std::shared_ptr<WaitCore>& core, bool timed) const override;

 private:
  void wake_waiters();

  // Innermost lock: never held while another lock is taken.
  mutable std::mutex mu_;
  mutable std::condition_variable sleepers_cv_;
  TimePoint now_;
  mutable std::multiset<std::shared_ptr<WaitCore>> waiters_;
  mutable std::size_t sleepers_ = 0;
};

}  // namespace zarvo::concurrency
