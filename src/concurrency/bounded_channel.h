// BoundedChannel<T>: a FIFO queue of at most `capacity` values between any
// number of senders and one receiver. The stream ends when the last sender
// goes; sends fail, handing the value back, once the receiver goes.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "concurrency/cancel_token.h"
#include "concurrency/channel_error.h"
#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"

namespace zarvo::concurrency {

template <typename T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    std::mutex mu;
    CondVar not_full;
    CondVar not_empty;
    std::deque<T> items;  // guarded by mu until receiver_gone, then the receiver's alone
    std::size_t senders = 1;
    bool receiver_gone = false;
    bool closed = false;  // receiver closed: no more sends

    // With mu held: wakes everyone waiting on either side.
    void wake_all() {
      not_full.notify_all();
      not_empty.notify_all();
    }
  };

  static CancelRegistration wake_on_cancel(State& s, const CancelToken* cancel) {
    return concurrency::wake_on_cancel(cancel, s.mu, [&s] { s.wake_all(); });
  }

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard<std::mutex> guard(state_->mu);
        ++state_->senders;
      }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { drop(); }

    // Waits for room. Fails with kClosed once the receiver is gone or closed.
    std::expected<void, SendError<T>> send(T value) {
      return send_until(std::move(value), Deadline::never());
    }

    // As send, also ending with kTimeout or kCancelled; the value comes back.
    std::expected<void, SendError<T>> send_until(T value, const Deadline& deadline,
                                                 const CancelToken* cancel = nullptr) {
      if (!state_) return fail(ChannelError::kClosed, std::move(value));
      State& s = *state_;
      CancelRegistration wake = wake_on_cancel(s, cancel);
      std::unique_lock<std::mutex> lock(s.mu);
      const auto can_proceed = [&] {
        return s.closed || s.receiver_gone || s.items.size() < s.capacity ||
               (cancel != nullptr && cancel->is_cancelled());
      };
      s.not_full.wait_until(lock, deadline, can_proceed);
      if (s.closed || s.receiver_gone) return fail(ChannelError::kClosed, std::move(value));
      if (s.items.size() < s.capacity) {
        s.items.push_back(std::move(value));
        s.not_empty.notify_one();
        return {};
      }
      if (cancel != nullptr && cancel->is_cancelled()) {
        return fail(ChannelError::kCancelled, std::move(value));
      }
      return fail(ChannelError::kTimeout, std::move(value));
    }

    // kFull when there is no room now.
    std::expected<void, SendError<T>> try_send(T value) {
      if (!state_) return fail(ChannelError::kClosed, std::move(value));
      std::lock_guard<std::mutex> guard(state_->mu);
      if (state_->closed || state_->receiver_gone) {
        return fail(ChannelError::kClosed, std::move(value));
      }
      if (state_->items.size() >= state_->capacity) {
        return fail(ChannelError::kFull, std::move(value));
      }
      state_->items.push_back(std::move(value));
      state_->not_empty.notify_one();
      return {};
    }

    // True once sends can no longer succeed.
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard<std::mutex> guard(state_->mu);
      return state_->closed || state_->receiver_gone;
    }

    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static std::expected<void, SendError<T>> fail(ChannelError reason, T value) {
      return std::unexpected(SendError<T>{reason, std::move(value)});
    }

    void drop() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      std::lock_guard<std::mutex> guard(state->mu);
      if (--state->senders == 0) state->not_empty.notify_all();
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

    // Waits for a value; kClosed at the end of the stream (every sender gone,
    // or closed, and nothing left buffered).
    std::expected<T, ChannelError> recv() { return recv_until(Deadline::never()); }

    std::expected<T, ChannelError> recv_until(const Deadline& deadline,
                                              const CancelToken* cancel = nullptr) {
      if (!state_) return std::unexpected(ChannelError::kClosed);
      State& s = *state_;
      CancelRegistration wake = wake_on_cancel(s, cancel);
      std::unique_lock<std::mutex> lock(s.mu);
      const auto can_proceed = [&] {
        return !s.items.empty() || s.senders == 0 || s.closed ||
               (cancel != nullptr && cancel->is_cancelled());
      };
      s.not_empty.wait_until(lock, deadline, can_proceed);
      if (!s.items.empty()) return pop_locked();
      if (s.senders == 0 || s.closed) return std::unexpected(ChannelError::kClosed);
      if (cancel != nullptr && cancel->is_cancelled()) {
        return std::unexpected(ChannelError::kCancelled);
      }
      return std::unexpected(ChannelError::kTimeout);
    }

    // kEmpty when nothing is buffered but the stream goes on.
    std::expected<T, ChannelError> try_recv() {
      if (!state_) return std::unexpected(ChannelError::kClosed);
      std::lock_guard<std::mutex> guard(state_->mu);
      if (!state_->items.empty()) return pop_locked();
      if (state_->senders == 0 || state_->closed) return std::unexpected(ChannelError::kClosed);
      return std::unexpected(ChannelError::kEmpty);
    }

    // Refuses further sends; values already buffered can still be received.
    void close() {
      if (!state_) return;
      std::lock_guard<std::mutex> guard(state_->mu);
      state_->closed = true;
      state_->wake_all();
    }

    std::size_t size() const {
      if (!state_) return 0;
      std::lock_guard<std::mutex> guard(state_->mu);
      return state_->items.size();
    }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::expected<T, ChannelError> pop_locked() {
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      state_->not_full.notify_one();
      return value;
    }

    void drop() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      {
        std::lock_guard<std::mutex> guard(state->mu);
        state->receiver_gone = true;
        state->wake_all();
      }
      // Once the receiver is gone no sender touches the buffer, so what was
      // never received is destroyed outside the lock. Cleared in place: a
      // deque to swap it into would allocate its first block, and this runs
      // in a destructor, where memory that has run out must not throw.
      state->items.clear();
    }

    std::shared_ptr<State> state_;
  };

  // `capacity` of 0 is taken as 1.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity == 0 ? 1 : capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zarvo::concurrency
