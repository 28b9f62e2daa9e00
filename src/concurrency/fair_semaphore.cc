/*
 * Moves permits between a free count and a queue of waiters, all under one mutex. A request takes
 * free permits at once only if nobody is queued; otherwise it joins the tail and sleeps until its
 * share is complete, the semaphore closes, the deadline passes or the token is cancelled. Returned
 * and added permits take the same path, which refills the queue from the head. Permits share
 * ownership of the state, so they can be released after the semaphore is gone.
 */
#include "concurrency/fair_semaphore.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "concurrency/cond_var.h"

namespace zarvo::concurrency {

struct FairSemaphoreState {
  struct Waiter {
    std::size_t needed;
    std::size_t assigned = 0;
  };

  mutable std::mutex mu;
  CondVar cv;
  std::size_t available = 0;
  bool closed = false;
  std::list<Waiter> waiters;  // arrival order; the head collects permits first

  // With mu held: hands free permits to waiters from the head, stopping at
  // the first that cannot be completed.
  void assign_locked() {
    // With 3 free and waiters needing 2 and 4, the first is completed and the second keeps 1
    // towards its 4. A completed waiter stays queued until its own thread wakes and removes it.
    bool completed_any = false;
    for (auto it = waiters.begin(); it != waiters.end() && available > 0; ++it) {
      const std::size_t take = std::min(available, it->needed - it->assigned);
      it->assigned += take;
      available -= take;
      if (it->assigned < it->needed) break;
      completed_any = true;
    }
    if (completed_any) cv.notify_all();
  }

  void give_back_locked(std::size_t n) {
    available += n;
    assign_locked();
  }
};

namespace {

Error closed_error() { return Error("semaphore closed", ErrorKind::kUnavailable); }

}  // namespace

FairSemaphore::FairSemaphore(std::size_t permits) : state_(std::make_shared<FairSemaphoreState>()) {
  state_->available = permits;
}

FairSemaphore::~FairSemaphore() = default;

Result<SemaphorePermit> FairSemaphore::acquire(std::size_t n) {
  return acquire_until(n, Deadline::never(), nullptr);
}

Result<SemaphorePermit> FairSemaphore::acquire_until(std::size_t n, const Deadline& deadline,
                                                     const CancelToken* cancel) {
  FairSemaphoreState& s = *state_;
  // Declared before the lock, so on return s.mu is released before the registration is destroyed.
  CancelRegistration wake = wake_on_cancel(cancel, s.mu, [&s] { s.cv.notify_all(); });
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) return std::unexpected(closed_error());
  if (s.waiters.empty() && s.available >= n) {
    s.available -= n;
    return SemaphorePermit(state_, n);
  }
  auto me = s.waiters.insert(s.waiters.end(), FairSemaphoreState::Waiter{n});
  s.assign_locked();
  const auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  s.cv.wait_until(lock, deadline,
                  [&] { return me->assigned == me->needed || s.closed || cancelled(); });
  const std::size_t assigned = me->assigned;
  // Judged before closing, cancellation or time-out, so a completed request keeps its permits even
  // if one of those happened too.
  const bool granted = assigned == n;
  // Must leave the list before the give-back, or the permits would come straight back to this
  // entry. If it held 2 and the next waiter needs 1, that one is completed and 1 stays free.
  s.waiters.erase(me);
  if (granted) return SemaphorePermit(state_, n);
  // Leaving the queue: what was handed to us goes on to those behind.
  s.give_back_locked(assigned);
  if (s.closed) return std::unexpected(closed_error());
  if (cancelled()) {
    return std::unexpected(Error("semaphore acquire cancelled", ErrorKind::kCancelled));
  }
  return std::unexpected(Error("timed out waiting for semaphore", ErrorKind::kTimeout));
}

Result<SemaphorePermit> FairSemaphore::try_acquire(std::size_t n) {
  std::lock_guard<std::mutex> guard(state_->mu);
  if (state_->closed) return std::unexpected(closed_error());
  // A completed waiter that has not woken yet still counts as queued, so this can refuse while
  // permits are free.
  if (!state_->waiters.empty() || state_->available < n) {
    return std::unexpected(Error("no semaphore permits available", ErrorKind::kBusy));
  }
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

void FairSemaphore::add_permits(std::size_t n) {
  std::lock_guard<std::mutex> guard(state_->mu);
  state_->give_back_locked(n);
}

void FairSemaphore::close() {
  std::lock_guard<std::mutex> guard(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

bool FairSemaphore::is_closed() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->closed;
}

std::size_t FairSemaphore::available_permits() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->available;
}

std::size_t FairSemaphore::waiter_count() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->waiters.size();
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Moving the state out makes a second release do nothing; the local handle also keeps the mutex
  // alive until the guard has unlocked it.
  std::shared_ptr<FairSemaphoreState> state = std::move(state_);
  const std::size_t count = std::exchange(count_, 0);
  if (!state || count == 0) return;
  std::lock_guard<std::mutex> guard(state->mu);
  state->give_back_locked(count);
}

}  // namespace zarvo::concurrency
