// ModelLock serialises inference on one loaded model: whoever runs the model
// holds the single permit. Copies share the permit; waiters are served in
// arrival order.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "concurrency/clock.h"
#include "concurrency/fair_semaphore.h"

namespace zarvo::ai {

// The wait limit of callers that must not wait for ever, and their message.
inline constexpr std::chrono::seconds kModelLockWait{60};
inline constexpr const char* kModelLockTimeoutMessage =
    "Timeout waiting for embedding model lock (60s) - possible deadlock";

// The held permit; destroying it (or release()) wakes the next waiter.
using ModelLockGuard = concurrency::SemaphorePermit;

class ModelLock {
 public:
  ModelLock();

  // Waits, without a limit, until the permit is free.
  ModelLockGuard acquire() const;

  // Waits at most `wait` on `clock`. When the permit and the limit arrive
  // together the permit wins; on time-out no permit is taken and the error
  // (kind kTimeout) carries kModelLockTimeoutMessage.
  Result<ModelLockGuard> acquire_within(
      concurrency::Clock::Duration wait = kModelLockWait,
      const concurrency::Clock& clock = concurrency::RealClock::instance()) const;

  bool is_free() const { return semaphore_->available_permits() == 1; }
  std::size_t waiter_count() const { return semaphore_->waiter_count(); }

 private:
  std::shared_ptr<concurrency::FairSemaphore> semaphore_;
};

}  // namespace zarvo::ai
