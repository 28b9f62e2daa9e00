/*
 * Runs the function in a loop on one thread, sleeping on a condition variable between ticks so
 * that stop() can cut the sleep short. The loop and its owner share the state, whose mutex guards
 * the stop flag.
 */
#include "concurrency/periodic_task.h"

#include <mutex>

#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"
#include "concurrency/thread.h"

namespace zarvo::concurrency {

struct PeriodicTask::State {
  Clock::Duration period;
  std::function<void()> fn;
  std::shared_ptr<Clock> clock;
  std::mutex mu;
  CondVar cv;
  bool stopping = false;
};

namespace {

void run_periodic(const std::shared_ptr<PeriodicTask::State>& state, const std::string& name) {
  set_current_thread_name(name);
  const Clock& clock = *state->clock;
  Clock::TimePoint next = clock.now();
  std::unique_lock<std::mutex> lock(state->mu);
  while (true) {
    if (state->cv.wait_until(lock, Deadline::at(clock, next), [&] { return state->stopping; })) {
      return;
    }
    // The function runs unlocked, so it can call stop(), which takes the same mutex.
    lock.unlock();
    state->fn();
    // Skip ticks that passed while fn ran, staying on the original grid.
    const Clock::TimePoint now = clock.now();
    next += state->period;
    // With period 10, a tick due at 0 and fn ending at 35, next is 10 here, then gains (25 / 10 +
    // 1) * 10 = 30 and lands on 40.
    if (next <= now) next += ((now - next) / state->period + 1) * state->period;
    lock.lock();
  }
}

}  // namespace

PeriodicTask::PeriodicTask(std::string name, Clock::Duration period, std::function<void()> fn,
                           std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
  // The loop divides by the period, so it must not be zero.
  state_->period = period > Clock::Duration::zero() ? period : Clock::Duration(1);
  state_->fn = std::move(fn);
  state_->clock = std::move(clock);
  thread_ = std::jthread([state = state_, name = std::move(name)] { run_periodic(state, name); });
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  if (!thread_.joinable()) return;
  // A thread cannot join itself; once detached, the loop keeps the state alive through its own
  // handle.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the loop ends once the current run returns
  } else {
    thread_.join();
  }
}

}  // namespace zarvo::concurrency
