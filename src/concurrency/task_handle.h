// TaskHandle<R>: the caller's side of work handed to a pool or thread.
// wait() yields the work's value as Result; an exception thrown by the work,
// or the work being dropped unrun, arrives as an Error instead.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "concurrency/channel_error.h"
#include "concurrency/deadline.h"
#include "concurrency/one_shot.h"

namespace zarvo::concurrency {

// Work returning Result<X> is not wrapped twice.
template <typename R>
struct TaskOutcome {
  using type = Result<R>;
};
template <typename X>
struct TaskOutcome<Result<X>> {
  using type = Result<X>;
};
template <typename R>
using TaskOutcomeT = typename TaskOutcome<R>::type;

template <typename R>
class TaskHandle {
 public:
  using Outcome = TaskOutcomeT<R>;

  explicit TaskHandle(typename OneShot<Outcome>::Receiver receiver)
      : receiver_(std::move(receiver)) {}

  // A handle whose work could not be started.
  static TaskHandle failed(Error error) {
    auto [tx, rx] = OneShot<Outcome>::make();
    tx.send_or_discard(Outcome(std::unexpect, std::move(error)));
    return TaskHandle(std::move(rx));
  }

  Outcome wait() { return wait_until(Deadline::never()); }

  // kTimeout or kCancelled errors leave the handle usable for another wait.
  Outcome wait_until(const Deadline& deadline, const CancelToken* cancel = nullptr) {
    auto received = receiver_.recv_until(deadline, cancel);
    if (received) return std::move(*received);
    switch (received.error()) {
      case ChannelError::kTimeout:
        return Outcome(std::unexpect, Error("timed out waiting for task", ErrorKind::kTimeout));
      case ChannelError::kCancelled:
        return Outcome(std::unexpect, Error("wait for task cancelled", ErrorKind::kCancelled));
      default:
        return Outcome(std::unexpect,
                       Error("task was dropped before it finished", ErrorKind::kCancelled));
    }
  }

 private:
  typename OneShot<Outcome>::Receiver receiver_;
};

// Wraps `fn` so that running it sends its outcome to the returned handle.
// Dropping the wrapper unrun makes the handle report a dropped task.
template <typename F, typename R = std::invoke_result_t<F&>>
std::pair<std::move_only_function<void()>, TaskHandle<R>> package_task(F fn) {
  using Outcome = TaskOutcomeT<R>;
  auto [tx, rx] = OneShot<Outcome>::make();
  std::move_only_function<void()> run = [fn = std::move(fn), tx = std::move(tx)]() mutable {
    Outcome outcome = [&]() -> Outcome {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          return Outcome();
        } else {
          return Outcome(fn());
        }
      } catch (const std::exception& e) {
        return Outcome(
            std::unexpect,
            Error(std::string("task failed with an exception: ") + e.what(), ErrorKind::kInternal));
      } catch (...) {
        return Outcome(std::unexpect,
                       Error("task failed with an unknown exception", ErrorKind::kInternal));
      }
    }();
    tx.send_or_discard(std::move(outcome));  // no one may be waiting
  };
  return {std::move(run), TaskHandle<R>(std::move(rx))};
}

// Packages `fn` and queues it with `executor.execute`; when the executor
// refuses it, the handle holds the refusal.
template <typename Executor, typename F>
TaskHandle<std::invoke_result_t<F&>> submit_to(Executor& executor, F fn) {
  auto [run, handle] = package_task(std::move(fn));
  if (Status queued = executor.execute(std::move(run)); !queued) {
    return TaskHandle<std::invoke_result_t<F&>>::failed(queued.error());
  }
  return std::move(handle);
}

}  // namespace zarvo::concurrency
