/*
 * Holds the current runtime in a slot guarded by a mutex, where set_runtime() swaps it and wakes
 * the threads blocked in get_runtime(), which writer() and read_pool() also go through.
 */
#include "db/state.h"

namespace zarvo::db {

DbState::DbState() : slot_(std::make_shared<Slot>()) {}

void DbState::set_runtime(DbRuntime runtime) const {
  auto shared = std::make_shared<const DbRuntime>(std::move(runtime));
  std::shared_ptr<const DbRuntime> previous;
  {
    std::lock_guard lock(slot_->mu);
    previous = std::exchange(slot_->runtime, std::move(shared));
  }
  slot_->published.notify_all();
  // `previous` is released here, outside the lock.
}

std::shared_ptr<const DbRuntime> DbState::get_runtime() const {
  std::unique_lock lock(slot_->mu);
  // The condition is tested before blocking as well as after each wakeup, so a runtime published
  // earlier is returned at once.
  slot_->published.wait(lock, [&] { return slot_->runtime != nullptr; });
  return slot_->runtime;
}

std::shared_ptr<const DbRuntime> DbState::try_get_runtime() const {
  std::lock_guard lock(slot_->mu);
  return slot_->runtime;
}

DbWriterHandle DbState::writer() const { return get_runtime()->writer; }

DbPool DbState::read_pool() const { return get_runtime()->read_pool; }

}  // namespace zarvo::db
