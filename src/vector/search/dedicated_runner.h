// Runs a unit of vector-store work on a fresh, detached, named thread with
// a 16 MiB stack and hands its result back over a one-shot channel, so the
// caller's threads never execute store work themselves.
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

// Blocks the caller until the task's result arrives. A caller that stops
// waiting does not stop the thread; its result is dropped when sent.
template <typename T>
Result<T> run_search_task_with_dedicated_stack(std::string_view thread_name,
                                               std::move_only_function<Result<T>()> task) {
  auto [sender, receiver] = concurrency::OneShot<Result<T>>::make();
  concurrency::ThreadOptions options{std::string(thread_name), kSearchThreadStackBytes};
  Status spawned = concurrency::spawn_detached(
      std::move(options), [task = std::move(task), sender = std::move(sender)]() mutable {
        sender.send_or_discard(task());
      });
  if (!spawned) {
    return make_errorf(ErrorKind::kInternal, "Failed to spawn dedicated search thread '{}': {}",
                       thread_name, spawned.error().message());
  }
  auto received = receiver.recv();
  if (!received) {
    return make_errorf(ErrorKind::kInternal, "Dedicated search thread '{}' closed unexpectedly",
                       thread_name);
  }
  return std::move(*received);
}

}  // namespace zarvo::vector
