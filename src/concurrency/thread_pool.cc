/*
 * Runs queued work in FIFO order on worker threads that share one mutex-guarded State. Submitting
 * pushes at the back and wakes one worker; worker_loop pops from the front and runs the work with
 * the mutex released. Shutdown sets stopping under that mutex, wakes the workers and then joins
 * them. Workers hold State through a shared_ptr and never touch the ThreadPool, so one detached
 * during its own shutdown can finish after the pool object is gone.
 */
#include "concurrency/thread_pool.h"

#include <deque>
#include <mutex>
#include <utility>

#include "concurrency/cond_var.h"
#include "concurrency/pool_thread_marker.h"

namespace zarvo::concurrency {

struct ThreadPool::State {
  explicit State(ThreadPoolOptions o) : options(std::move(o)) {}

  ThreadPoolOptions options;
  std::mutex mu;
  CondVar cv;
  std::deque<std::move_only_function<void()>> queue;
  bool stopping = false;
};

namespace {

void worker_loop(const std::shared_ptr<ThreadPool::State>& state) {
  PoolThreadMarker marker;
  if (state->options.on_thread_start) state->options.on_thread_start();
  std::unique_lock<std::mutex> lock(state->mu);
  while (true) {
    state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) return;  // stopping and drained
    std::move_only_function<void()> work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // captures die outside the lock
    lock.lock();
  }
}

}  // namespace

Result<std::unique_ptr<ThreadPool>> ThreadPool::create(ThreadPoolOptions options) {
  if (options.threads == 0) options.threads = 1;
  auto state = std::make_shared<State>(std::move(options));
  // Made before the first thread starts: if the third of four starts fails, returning destroys the
  // pool, which stops and joins the two already running.
  std::unique_ptr<ThreadPool> pool(new ThreadPool(state));
  for (std::size_t i = 0; i < state->options.threads; ++i) {
    ThreadOptions thread_options{state->options.name, state->options.stack_size,
                                 state->options.priority};
    auto thread = start_thread(std::move(thread_options), [state] { worker_loop(state); });
    if (!thread) return std::unexpected(thread.error());  // ~ThreadPool joins the rest
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

ThreadPool::~ThreadPool() { shutdown(); }

Status ThreadPool::execute(std::move_only_function<void()> work) {
  {
    // The check and the push share one lock, so nothing enters the queue after stopping is set and
    // a departing worker leaves no work behind.
    std::lock_guard<std::mutex> guard(state_->mu);
    if (!state_->stopping) {
      state_->queue.push_back(std::move(work));
      state_->cv.notify_one();
      return ok();
    }
  }
  return make_errorf(ErrorKind::kUnavailable, "thread pool '{}' is shut down",
                     state_->options.name);
}

void ThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  join_workers();
}

std::size_t ThreadPool::shutdown_now() {
  // Outlives the lock scope, so the dropped closures and their captures are destroyed with the
  // mutex free.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->cv.notify_all();
  }
  const std::size_t count = dropped.size();
  dropped.clear();  // their handles see the work dropped
  join_workers();
  return count;
}

void ThreadPool::join_workers() {
  // A second pass does nothing, since join and detach clear joinable; the destructor may therefore
  // follow an explicit shutdown.
  for (Thread& thread : threads_) {
    // A worker cannot join itself; it leaves its loop once the queue drains.
    if (thread.is_current()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::size_t ThreadPool::queued() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->queue.size();
}

const std::string& ThreadPool::name() const { return state_->options.name; }

}  // namespace zarvo::concurrency
