#include "ai/model_lock.h"

#include <cstdlib>

#include "concurrency/deadline.h"

namespace zarvo::ai {

ModelLock::ModelLock() : semaphore_(std::make_shared<concurrency::FairSemaphore>(1)) {}

ModelLockGuard ModelLock::acquire() const {
  // The semaphore is never closed, so an unbounded wait always gets the permit.
  auto permit = semaphore_->acquire(1);
  if (!permit) std::abort();
  return std::move(*permit);
}

Result<ModelLockGuard> ModelLock::acquire_within(concurrency::Clock::Duration wait,
                                                 const concurrency::Clock& clock) const {
  auto permit = semaphore_->acquire_until(1, concurrency::Deadline::after(clock, wait));
  if (!permit) return make_error(kModelLockTimeoutMessage, ErrorKind::kTimeout);
  return std::move(*permit);
}

}  // namespace zarvo::ai
