// Enforces the writer's time limits: when a job outlives its deadline the
// watchdog interrupts every connection of the write pool, so the running
// statement stops and no later statement or commit of the job succeeds.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "concurrency/clock.h"
#include "concurrency/cond_var.h"
#include "concurrency/thread.h"
#include "db/pool.h"

namespace zarvo::db {

class WriteWatchdog {
 public:
  // Deadlines are instants of `clock` (tests pass a manual one).
  explicit WriteWatchdog(DbPool pool,
                         std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock())
      : pool_(std::move(pool)), clock_(std::move(clock)) {}
  ~WriteWatchdog();
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  // Watches the job that starts now until disarm().
  void arm(concurrency::Clock::TimePoint deadline);
  // Stops watching; true when the deadline passed while the job ran. The
  // pool's interrupts are cleared either way.
  bool disarm();

 private:
  void run();

  DbPool pool_;
  const std::shared_ptr<concurrency::Clock> clock_;
  std::mutex mu_;
  concurrency::CondVar cv_;
  std::optional<concurrency::Clock::TimePoint> deadline_;  // guarded by mu_
  bool fired_ = false;                                     // guarded by mu_
  bool stop_ = false;                                      // guarded by mu_
  concurrency::Thread thread_;
};

}  // namespace zarvo::db
