// PeriodicTask: runs a function every period on a thread of its own.
// The first run is immediate; runs missed while one overran are skipped and
// the schedule keeps its phase. Nothing runs once stop() has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "concurrency/clock.h"

namespace zarvo::concurrency {

class PeriodicTask {
 public:
  // `name` names the thread. A period that is not positive is taken as the
  // smallest positive one.
  PeriodicTask(std::string name, Clock::Duration period, std::function<void()> fn,
               std::shared_ptr<Clock> clock = real_clock());
  ~PeriodicTask();  // stop()

  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the loop and waits for a run in progress. Called from inside the
  // function it only asks the loop to end after that run.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the thread
  std::jthread thread_;
};

}  // namespace zarvo::concurrency
