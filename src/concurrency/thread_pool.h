// ThreadPool: a fixed set of named worker threads serving one FIFO queue.
// Shutdown stops intake and lets the workers finish what is queued.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "concurrency/task_handle.h"
#include "concurrency/thread.h"

namespace zarvo::concurrency {

struct ThreadPoolOptions {
  std::string name = "zarvo-worker";  // every worker carries this name
  std::size_t threads = 1;            // at least 1
  std::size_t stack_size = 0;         // bytes; 0 keeps the system default
  // Runs first on each worker, e.g. to lower its scheduling priority.
  std::function<void()> on_thread_start;
  // kNormal for a pool that serves the whole process, whoever creates it.
  ThreadPriority priority = ThreadPriority::kInherit;
};

// True on a worker of any ThreadPool or BlockingPool: code that must not
// block such a thread (joining a pool, say) hands the wait to a new thread.
bool on_pool_thread();

class ThreadPool {
 public:
  static Result<std::unique_ptr<ThreadPool>> create(ThreadPoolOptions options);
  ~ThreadPool();  // shutdown()

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fire-and-forget work; fails once the pool is shut down.
  Status execute(std::move_only_function<void()> work);

  // Queues work and returns its handle; after shutdown the handle holds the
  // error.
  template <typename F>
  TaskHandle<std::invoke_result_t<F&>> submit(F fn) {
    return submit_to(*this, std::move(fn));
  }

  // Stops intake, runs everything already queued, joins the workers. Called
  // on a worker of this pool it does not wait for that worker.
  void shutdown();
  // Stops intake, drops queued work unrun (their handles report it),
  // and joins as shutdown() does. Returns how many were dropped.
  std::size_t shutdown_now();

  std::size_t thread_count() const { return threads_.size(); }
  std::size_t queued() const;
  const std::string& name() const;

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void join_workers();

  std::shared_ptr<State> state_;
  std::vector<Thread> threads_;
};

}  // namespace zarvo::concurrency
