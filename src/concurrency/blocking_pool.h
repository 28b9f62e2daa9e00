// BlockingPool: threads for work that blocks (decoding, inference, hashing,
// tool runs). It starts a thread when none is idle, up to max_threads, and
// lets a thread go after it has been idle for keep_alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "concurrency/priority.h"
#include "concurrency/task_handle.h"

namespace zarvo::concurrency {

struct BlockingPoolOptions {
  std::string name = "zarvo-blocking";
  std::size_t max_threads = 512;  // at least 1; beyond it work queues
  std::chrono::milliseconds keep_alive{10000};
  std::size_t stack_size = 0;  // bytes; 0 keeps the system default
  // Threads start on demand from whichever thread hands in work; kNormal
  // keeps a shared pool's threads at normal priority all the same.
  ThreadPriority priority = ThreadPriority::kInherit;
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();  // shutdown()

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  Status execute(std::move_only_function<void()> work);

  template <typename F>
  TaskHandle<std::invoke_result_t<F&>> submit(F fn) {
    return submit_to(*this, std::move(fn));
  }

  // Stops intake, lets queued work finish and waits for every thread to end
  // (except the calling one when it is a thread of this pool).
  void shutdown();

  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide blocking pool (never destroyed, so work still running at
// exit does not hold the exit up). Its threads run at normal priority, also
// when background work hands in the work that starts them.
BlockingPool& default_blocking_pool();

template <typename F>
TaskHandle<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  return default_blocking_pool().submit(std::move(fn));
}

}  // namespace zarvo::concurrency
