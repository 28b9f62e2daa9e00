// Notifier: a wake-all event for loops that wait on several sources at once.
// Sources call notify(); a waiter takes a ticket first, checks its own state,
// then waits for any notify() after the ticket, so no wake-up is ever missed.
#pragma once

#include <cstdint>
#include <mutex>

#include "concurrency/cancel_token.h"
#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"

namespace zarvo::concurrency {

class Notifier {
 public:
  using Ticket = std::uint64_t;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify();

  // The current count of notifications; pass it to wait_until.
  Ticket ticket() const;

  // True when notify() was called after `ticket` was taken, false when the
  // deadline passed first.
  bool wait_until(Ticket ticket, const Deadline& deadline) const;
  void wait(Ticket ticket) const { wait_until(ticket, Deadline::never()); }

  // Makes cancellation of `token` a source of this notifier. Keep the
  // registration while the notifier is waited on.
  [[nodiscard]] CancelRegistration notify_on_cancel(const CancelToken& token);

 private:
  mutable std::mutex mu_;
  mutable CondVar cv_;
  Ticket count_ = 0;
};

}  // namespace zarvo::concurrency
