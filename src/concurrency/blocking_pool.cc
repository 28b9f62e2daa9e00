/*
 * Runs queued work on detached threads that share one mutex-guarded state. Handing in work queues
 * it, then wakes an idle thread, starts a new one or leaves it for a busy one. Workers take items
 * from the front and leave after an idle timeout, or once the pool is stopping and the queue is
 * empty. Shutdown waits on the thread count, as detached threads cannot be joined.
 */
#include "concurrency/blocking_pool.h"

#include <deque>
#include <mutex>
#include <utility>

#include "concurrency/cond_var.h"
#include "concurrency/pool_thread_marker.h"
#include "concurrency/thread.h"

namespace zarvo::concurrency {

struct BlockingPool::State {
  explicit State(BlockingPoolOptions o) : options(std::move(o)) {}

  BlockingPoolOptions options;
  mutable std::mutex mu;
  CondVar work_cv;  // idle threads wait here for work
  CondVar done_cv;  // shutdown waits here for threads to end
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

thread_local const BlockingPool::State* t_current_pool = nullptr;

void blocking_worker(const std::shared_ptr<BlockingPool::State>& state) {
  PoolThreadMarker marker;
  t_current_pool = state.get();
  std::unique_lock<std::mutex> lock(state->mu);
  while (true) {
    if (!state->queue.empty()) {
      std::move_only_function<void()> work = std::move(state->queue.front());
      state->queue.pop_front();
      // Unlocked so that work can itself call execute() on this pool.
      lock.unlock();
      work();
      // Destroys the captures before the lock is retaken, as their destructors may run arbitrary
      // code.
      work = nullptr;
      lock.lock();
      continue;
    }
    // Checked only with an empty queue, so work queued before shutdown still runs.
    if (state->stopping) break;
    ++state->idle;
    const bool got_work =
        state->work_cv.wait_until(lock, Deadline::after(state->options.keep_alive),
                                  [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (!got_work) break;  // idle for keep_alive
  }
  --state->threads;
  state->done_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  // With a limit of 0, execute() would queue work and never start a thread.
  if (state_->options.max_threads == 0) state_->options.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

Status BlockingPool::execute(std::move_only_function<void()> work) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->stopping) {
    return make_errorf(ErrorKind::kUnavailable, "blocking pool '{}' is shut down",
                       state_->options.name);
  }
  // The new item counts too: 2 idle threads for 2 queued items are enough, but 1 idle for 2 queued
  // starts a thread if below max_threads.
  state_->queue.push_back(std::move(work));
  // Idle threads outnumbering queued work will pick this up.
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->options.max_threads) {
    state_->work_cv.notify_one();
    return ok();
  }
  // Counted before unlocking, so concurrent callers respect max_threads and shutdown() waits for
  // this thread.
  ++state_->threads;
  lock.unlock();
  ThreadOptions options{state_->options.name, state_->options.stack_size, state_->options.priority};
  // The thread's own reference keeps the state alive after the pool object is gone.
  Status started = spawn_detached(std::move(options), [state = state_] { blocking_worker(state); });
  if (started) return ok();
  lock.lock();
  --state_->threads;
  if (state_->threads > 0) return ok();  // an existing thread will get to it
  // No thread can run it: take it back (handles report it dropped).
  auto dropped = std::move(state_->queue.back());
  state_->queue.pop_back();
  lock.unlock();
  return std::unexpected(started.error());
}

void BlockingPool::shutdown() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  // A worker cannot wait for itself: with 3 threads, a call from one of them returns when 1 is
  // left.
  const std::size_t self = (t_current_pool == state_.get()) ? 1 : 0;
  state_->done_cv.wait(lock, [&] { return state_->threads <= self; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->idle;
}

BlockingPool& default_blocking_pool() {
  static BlockingPool* pool = new BlockingPool(BlockingPoolOptions{.priority = ThreadPriority::kNormal});
  return *pool;
}

}  // namespace zarvo::concurrency
