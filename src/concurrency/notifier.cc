/*
 * Counts notifications under a mutex and wakes every waiter on each one; a wait compares the count
 * with its ticket, so it returns at once if a notify came in between.
 */
#include "concurrency/notifier.h"

namespace zarvo::concurrency {

void Notifier::notify() {
  std::lock_guard<std::mutex> guard(mu_);
  ++count_;
  cv_.notify_all();
}

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard<std::mutex> guard(mu_);
  return count_;
}

bool Notifier::wait_until(Ticket ticket, const Deadline& deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return count_ != ticket; });
}

CancelRegistration Notifier::notify_on_cancel(const CancelToken& token) {
  return token.on_cancel([this] { notify(); });
}

}  // namespace zarvo::concurrency
