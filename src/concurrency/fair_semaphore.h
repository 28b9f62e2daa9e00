// FairSemaphore: a counting semaphore that serves waiters strictly in arrival
// order. A request for several permits is one request: while it waits at the
// head of the queue it collects permits and later requests wait behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/deadline.h"

namespace zarvo::concurrency {

struct FairSemaphoreState;  // shared by a semaphore and its permits

// Permits held from one FairSemaphore; released when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget() { count_ = 0; }

 private:
  friend class FairSemaphore;
  SemaphorePermit(std::shared_ptr<FairSemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<FairSemaphoreState> state_;
  std::size_t count_ = 0;
};

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits);
  ~FairSemaphore();
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Waits for `n` permits. Errors: kUnavailable when the semaphore is or
  // becomes closed.
  Result<SemaphorePermit> acquire(std::size_t n = 1);
  // As acquire, ending with kTimeout at the deadline or kCancelled when
  // `cancel` fires. Permits already handed to the request go back to the
  // semaphore. When the permits and the deadline arrive together the permits
  // win.
  Result<SemaphorePermit> acquire_until(std::size_t n, const Deadline& deadline,
                                        const CancelToken* cancel = nullptr);
  Result<SemaphorePermit> acquire(std::size_t n, const CancelToken& cancel) {
    return acquire_until(n, Deadline::never(), &cancel);
  }

  // Takes `n` permits only if no one is waiting and they are free now.
  // Errors: kBusy when they are not, kUnavailable when closed.
  Result<SemaphorePermit> try_acquire(std::size_t n = 1);

  // Adds permits (waking waiters in order); also how permits come back.
  void add_permits(std::size_t n);

  // Fails every waiter and every later acquire. Permits still held come back
  // normally when released.
  void close();
  bool is_closed() const;

  std::size_t available_permits() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<FairSemaphoreState> state_;
};

}  // namespace zarvo::concurrency
