// Enforces the writer's time limits: when a job outlives its deadline the
// watchdog interrupts every connection of the write pool, so the running
// statement stops and no later statement or commit of the job succeeds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "concurrency/thread.h"
#include "db/pool.h"

namespace zarvo::db {

class WriteWatchdog {
 public:
  explicit WriteWatchdog(DbPool pool) : pool_(std::move(pool)) {}
  ~WriteWatchdog();
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  // Watches the job that starts now until disarm().
  void arm(std::chrono::steady_clock::time_point deadline);
  // Stops watching; true when the deadline passed while the job ran. The
  // pool's interrupts are cleared either way.
  bool disarm();

 private:
  void run();

  DbPool pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool fired_ = false;
  bool stop_ = false;
  concurrency::Thread thread_;
};

}  // namespace zarvo::db
