// OneShot<T>: a channel that carries exactly one value from one sender to one
// receiver. Dropping the sender unsent closes it; dropping the receiver makes
// send fail and hand the value back.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "concurrency/cancel_token.h"
#include "concurrency/channel_error.h"
#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"

namespace zarvo::concurrency {

template <typename T>
class OneShot {
  struct State {
    std::mutex mu;
    CondVar cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Fails with kClosed (value handed back) once the receiver is gone.
    std::expected<void, SendError<T>> send(T value) {
      if (!state_) return std::unexpected(SendError<T>{ChannelError::kClosed, std::move(value)});
      std::shared_ptr<State> state = std::move(state_);
      std::lock_guard<std::mutex> guard(state->mu);
      state->sender_gone = true;
      if (state->receiver_gone) {
        return std::unexpected(SendError<T>{ChannelError::kClosed, std::move(value)});
      }
      state->value.emplace(std::move(value));
      state->cv.notify_all();
      return {};
    }

    // As send, for callers with no use for a value the receiver refused:
    // false when it was dropped.
    bool send_or_discard(T value) {
      if (!state_) return false;
      std::shared_ptr<State> state = std::move(state_);
      std::lock_guard<std::mutex> guard(state->mu);
      state->sender_gone = true;
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      state->cv.notify_all();
      return true;
    }

    // True when the receiver is gone (a send would fail).
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard<std::mutex> guard(state_->mu);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop() {
      if (!state_) return;
      // Declared before the guard so the state outlives the lock it holds.
      std::shared_ptr<State> state = std::move(state_);
      std::lock_guard<std::mutex> guard(state->mu);
      state->sender_gone = true;
      state->cv.notify_all();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // Waits for the value; kClosed when the sender went without sending or
    // the value was already taken.
    std::expected<T, ChannelError> recv() { return recv_until(Deadline::never()); }

    // As recv, ending with kTimeout or kCancelled; the value may still come
    // later and a following call can take it.
    std::expected<T, ChannelError> recv_until(const Deadline& deadline,
                                              const CancelToken* cancel = nullptr) {
      if (!state_) return std::unexpected(ChannelError::kClosed);
      State& s = *state_;
      CancelRegistration wake = wake_on_cancel(cancel, s.mu, [&s] { s.cv.notify_all(); });
      std::unique_lock<std::mutex> lock(s.mu);
      const auto settled = [&] {
        return s.value.has_value() || s.sender_gone ||
               (cancel != nullptr && cancel->is_cancelled());
      };
      s.cv.wait_until(lock, deadline, settled);
      return take_locked(cancel);
    }

    std::expected<T, ChannelError> try_recv() {
      if (!state_) return std::unexpected(ChannelError::kClosed);
      std::lock_guard<std::mutex> guard(state_->mu);
      if (!state_->value && !state_->sender_gone) return std::unexpected(ChannelError::kEmpty);
      return take_locked(nullptr);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // With the state's lock held.
    std::expected<T, ChannelError> take_locked(const CancelToken* cancel) {
      State& s = *state_;
      if (s.value) {
        T value = std::move(*s.value);
        s.value.reset();
        return value;
      }
      if (s.sender_gone) return std::unexpected(ChannelError::kClosed);
      if (cancel != nullptr && cancel->is_cancelled()) {
        return std::unexpected(ChannelError::kCancelled);
      }
      return std::unexpected(ChannelError::kTimeout);
    }

    void drop() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      std::optional<T> unreceived;  // destroyed after the lock is released
      std::lock_guard<std::mutex> guard(state->mu);
      state->receiver_gone = true;
      unreceived.swap(state->value);
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zarvo::concurrency
