// Runs a unit of vector-store work on a fresh named thread with a 16 MiB
// stack and hands its result back over a one-shot channel, so the caller's
// threads never execute store work themselves. The call owns the thread: it
// joins it once the result is in, so no search thread outlives its call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "concurrency/one_shot.h"
#include "concurrency/thread.h"

namespace zarvo::vector {

inline constexpr std::string_view kSearchQueryThreadName = "zarvo-search-query";
inline constexpr std::string_view kSearchDiscoverThreadName = "zarvo-search-discover";
inline constexpr std::string_view kSearchLoadVideoEmbeddingsThreadName =
    "zarvo-search-load-video-embeddings";
inline constexpr std::size_t kSearchThreadStackBytes = 16 * 1024 * 1024;

// Blocks the caller until the task's result arrives and its thread has
// ended. A task that throws ends its thread without a result.
template <typename T>
Result<T> run_search_task_with_dedicated_stack(std::string_view thread_name,
                                               std::move_only_function<Result<T>()> task) {
  auto [sender, receiver] = concurrency::OneShot<Result<T>>::make();
  concurrency::ThreadOptions options{std::string(thread_name), kSearchThreadStackBytes};
  auto thread = concurrency::start_thread(
      std::move(options), [task = std::move(task), sender = std::move(sender)]() mutable {
        sender.send_or_discard(task());
      });
  if (!thread) {
    return make_errorf(ErrorKind::kInternal, "Failed to spawn dedicated search thread '{}': {}",
                       thread_name, thread.error().message());
  }
  auto received = receiver.recv();
  // The thread's last act was the send (or dropping the sender), so this
  // wait is short.
  thread->join();
  if (!received) {
    return make_errorf(ErrorKind::kInternal, "Dedicated search thread '{}' closed unexpectedly",
                       thread_name);
  }
  return std::move(*received);
}

}  // namespace zarvo::vector
