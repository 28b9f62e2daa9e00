/*
 * Runs a background thread that sleeps until the armed deadline and then interrupts the pool.
 * arm() and disarm() talk to it through fields guarded by mu_, and cv_ wakes it when a deadline is
 * set or the object is destroyed. Both belong to one controlling thread, since arm() tests and
 * starts thread_ without the lock.
 */
#include "db/write_watchdog.h"

#include "base/log.h"

namespace zarvo::db {

WriteWatchdog::~WriteWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteWatchdog::arm(concurrency::Clock::TimePoint deadline) {
  if (!thread_.joinable()) {
    auto started = concurrency::start_thread({"db-writer-watchdog", 0}, [this] { run(); });
    if (!started) {
      // Without the thread limits cannot be enforced; the job still runs.
      ZARVO_ERROR("db.writer", "db writer watchdog could not start: {}",
                  started.error().message());
      return;
    }
    thread_ = std::move(*started);
  }
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    fired_ = false;
  }
  cv_.notify_all();
}

bool WriteWatchdog::disarm() {
  bool fired;
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
    fired = fired_;
    fired_ = false;
  }
  if (fired) pool_.clear_interrupts();
  return fired;
}

void WriteWatchdog::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!deadline_) {
      cv_.wait_once(lock, concurrency::Deadline::never());
      continue;
    }
    const auto deadline = *deadline_;
    if (clock_->now() < deadline) {
      cv_.wait_once(lock, concurrency::Deadline::at(*clock_, deadline));
      continue;
    }
    // The flag and the interrupts are set under one hold of mu_, so disarm() finds both or neither
    // and cannot clear interrupts that are still being raised.
    fired_ = true;
    // Makes the loop wait for the next arm() instead of firing again.
    deadline_.reset();
    pool_.interrupt_all();
  }
}

}  // namespace zarvo::db
