// CancelToken: a shared cancellation flag with child tokens and callbacks.
// Cancellation is cooperative: work checks the token or waits on it; whoever
// holds a copy may cancel, and cancelling a token cancels all its children.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "concurrency/deadline.h"

namespace zarvo::concurrency {

class CancelRegistration;

class CancelToken {
 public:
  // A fresh, uncancelled token.
  CancelToken();

  // Sets the flag, wakes waiters and runs registered callbacks once, on the
  // calling thread. Later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled with this one (not the other way round).
  CancelToken child() const;

  // Runs `callback` once when the token is cancelled, or at once (on this
  // thread) if it already is. Destroying the registration removes the
  // callback and, if it is running on another thread, waits for it to end;
  // so do not destroy it while holding a lock the callback takes.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // True when cancelled, false when the deadline passed first.
  bool wait_until(const Deadline& deadline) const;
  void wait() const { wait_until(Deadline::never()); }

  friend bool operator==(const CancelToken& a, const CancelToken& b) {
    return a.state_ == b.state_;
  }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { reset(); }

  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<CancelToken::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<CancelToken::State> state_;
  std::uint64_t id_ = 0;
};

// For a wait on a condition guarded by `mu` that must also end on
// cancellation: when `cancel` fires, `wake` runs with `mu` held, so a waiter
// between checking the token and starting its wait cannot miss the wake-up.
// No registration when `cancel` is null. Register before taking `mu`, and let
// the registration go after releasing it (its destructor may wait for `wake`).
template <typename Wake>
[[nodiscard]] CancelRegistration wake_on_cancel(const CancelToken* cancel, std::mutex& mu, Wake wake) {
  if (cancel == nullptr) return CancelRegistration();
  return cancel->on_cancel([&mu, wake = std::move(wake)] {
    std::lock_guard<std::mutex> guard(mu);
    wake();
  });
}

}  // namespace zarvo::concurrency
