/*
 * Keeps a one-way flag and a list of callbacks in shared state. Cancelling sets the flag, wakes
 * waiters and runs the callbacks one by one without the lock; a registration either takes its
 * callback off the list or waits for it to finish. A child is an ordinary token whose cancellation
 * is registered as a callback on its parent.
 */
#include "concurrency/cancel_token.h"

#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "concurrency/cond_var.h"

namespace zarvo::concurrency {

struct CancelToken::State {
  struct Entry {
    std::uint64_t id;
    std::function<void()> callback;
  };

  std::mutex mu;
  CondVar cv;  // waiters on the flag and on a running callback
  bool cancelled = false;
  // Starts at 1 because a running_id of 0 means that no callback is running.
  std::uint64_t next_id = 1;
  std::list<Entry> callbacks;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // A child's link to its parent; dropped with the child.
  CancelRegistration parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  // A second caller returns here, possibly while the first is still running callbacks.
  if (s.cancelled) return;
  s.cancelled = true;
  s.cv.notify_all();
  while (!s.callbacks.empty()) {
    State::Entry entry = std::move(s.callbacks.front());
    // Removed before it runs, so reset() can tell a pending callback from a started one by
    // searching the list.
    s.callbacks.pop_front();
    s.running_id = entry.id;
    s.running_thread = std::this_thread::get_id();
    lock.unlock();
    entry.callback();
    lock.lock();
    s.running_id = 0;
    s.cv.notify_all();
  }
}

bool CancelToken::is_cancelled() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->cancelled;
}

CancelToken CancelToken::child() const {
  auto child_state = std::make_shared<State>();
  // Weak, since the child owns the registration and through it the parent's state; a strong
  // pointer would form a cycle.
  std::weak_ptr<State> weak = child_state;
  CancelRegistration link = on_cancel([weak] {
    if (auto strong = weak.lock()) CancelToken(std::move(strong)).cancel();
  });
  std::lock_guard<std::mutex> guard(child_state->mu);
  child_state->parent_link = std::move(link);
  return CancelToken(std::move(child_state));
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  // Nothing joins the list once the flag is set, so the loop in cancel() comes to an end.
  if (s.cancelled) {
    lock.unlock();
    callback();
    return CancelRegistration();
  }
  const std::uint64_t id = s.next_id++;
  s.callbacks.push_back(State::Entry{id, std::move(callback)});
  return CancelRegistration(state_, id);
}

bool CancelToken::wait_until(const Deadline& deadline) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->cancelled; });
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!state_) return;
  // Moving the pointer out makes a repeated reset() a no-op and keeps the state alive until the
  // lock is released.
  std::shared_ptr<CancelToken::State> state = std::move(state_);
  const std::uint64_t id = std::exchange(id_, 0);
  std::unique_lock<std::mutex> lock(state->mu);
  for (auto it = state->callbacks.begin(); it != state->callbacks.end(); ++it) {
    if (it->id == id) {
      // Destroy the callback outside the lock: its captures may be anything.
      auto entry = std::move(*it);
      state->callbacks.erase(it);
      lock.unlock();
      return;
    }
  }
  // Not queued: it already ran, or is running now. A callback that drops its
  // own registration must not wait for itself.
  if (state->running_thread == std::this_thread::get_id()) return;
  // Returns at once if the callback has already finished, as ids are not reused.
  state->cv.wait(lock, [&] { return state->running_id != id; });
}

}  // namespace zarvo::concurrency
