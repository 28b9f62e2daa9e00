#include "ai/tensor/parallel.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ai/tensor/blas.h"
#include "base/log.h"
#include "concurrency/thread.h"

namespace zarvo::ai::tensor {
namespace {

// A model runs dozens of short loops per forward pass, one after the other;
// a worker that slept between two of them would add a wake-up to each (tens
// of microseconds, more in a virtual machine). Workers therefore spin for
// the next loop before they sleep, and callers as long for their loop's last
// tasks: first with pause instructions only, then giving up the core between
// checks, so that on a busy machine a thread of the same loop that was
// preempted in the middle of a task gets the core back sooner.
constexpr auto kSpin = std::chrono::microseconds(500);
constexpr auto kPauseSpin = std::chrono::microseconds(50);

// Spins until `done()` or the spin time is over, or for as long as `keep()`
// holds; true when done.
template <typename Done, typename Keep>
bool spin_until(const Done& done, const Keep& keep) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    const auto spun = std::chrono::steady_clock::now() - start;
    if (spun >= kSpin && !keep()) return done();
    if (spun >= kPauseSpin) sched_yield();
  }
}

template <typename Done>
bool spin_until(const Done& done) {
  return spin_until(done, [] { return false; });
}

// True on a worker, and on a caller while it runs tasks of its own loop: a
// loop started there runs on that thread alone.
thread_local bool t_inside_loop = false;

// Set once the workers are being joined at exit; loops then run serially.
std::atomic<bool> g_workers_gone{false};

struct Job {
  detail::TaskBody body;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};
  // Tasks not yet finished, plus every thread still holding the job. The
  // caller's stack owns the job, so it returns only when this reaches zero.
  std::atomic<std::size_t> outstanding{0};
};

// Shared by every caller, so started at normal priority even when a
// background job makes the first call.
class Workers {
 public:
  Workers() {
    const std::size_t threads = std::max<std::size_t>(1, static_cast<std::size_t>(blas_thread_count()));
    for (std::size_t i = 1; i < threads; ++i) {
      auto started = concurrency::start_thread(
          {"zarvo-tensor", 0, concurrency::ThreadPriority::kNormal}, [this] { work(); });
      if (!started) {
        ZARVO_WARN("zarvo::ai::tensor", "tensor worker {} not started: {}", i, started.error().message());
        break;
      }
      threads_.push_back(std::move(*started));
    }
  }

  ~Workers() {
    g_workers_gone.store(true);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t threads() const { return threads_.size() + 1; }

  void keep_awake() {
    if (awake_holds_.fetch_add(1, std::memory_order_acq_rel) > 0) return;
    bool wake = false;
    {
      // A worker checks the hold under the lock before it sleeps, so it
      // either sees the hold or is asleep for this wake-up.
      std::lock_guard lock(mutex_);
      wake = sleepers_ > 0;
    }
    if (wake) wake_.notify_all();
  }

  void let_sleep() { awake_holds_.fetch_sub(1, std::memory_order_acq_rel); }

  void run(std::size_t tasks, detail::TaskBody body) {
    Job job;
    job.body = body;
    job.tasks = tasks;
    job.outstanding.store(tasks + 1);  // the caller holds it too
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
      posted_.fetch_add(1, std::memory_order_release);
      wake = sleepers_ > 0;
    }
    // One sleeper is woken here and each worker that finds tasks left wakes
    // the next: a wake-up costs the waker several microseconds, too much
    // to pay for every worker on the caller's thread.
    if (wake) wake_.notify_one();
    t_inside_loop = true;
    run_tasks(job);
    t_inside_loop = false;
    {
      // Taken off the list here, so no worker picks it up after this.
      std::lock_guard lock(mutex_);
      std::erase(jobs_, &job);
    }
    release(job);
    if (!spin_until([&] { return job.outstanding.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock lock(mutex_);
      finished_.wait(lock, [&] { return job.outstanding.load(std::memory_order_acquire) == 0; });
    }
  }

 private:
  // A task that threw would leave its caller waiting for ever; noexcept
  // ends the process instead (the ops' tasks do not throw).
  void run_tasks(Job& job) noexcept {
    for (;;) {
      const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= job.tasks) return;
      job.body.call(job.body.context, i);
      release(job);
    }
  }

  // Drops one task or holder from the job. After the last one the job may
  // be gone at once, so only the pool's own members are touched.
  void release(Job& job) {
    if (job.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      { std::lock_guard lock(mutex_); }
      finished_.notify_all();
    }
  }

  // guarded by mutex_; `more` tells whether tasks are left for another
  // worker.
  Job* take_job(bool& more) {
    for (Job* job : jobs_) {
      const std::size_t next = job->next.load(std::memory_order_relaxed);
      if (next < job->tasks) {
        job->outstanding.fetch_add(1, std::memory_order_relaxed);
        more = next + 1 < job->tasks;
        return job;
      }
    }
    return nullptr;
  }

  void work() {
    t_inside_loop = true;
    for (;;) {
      Job* job = nullptr;
      std::uint64_t seen = 0;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        bool more = false;
        job = take_job(more);
        wake = more && sleepers_ > 0;
        seen = posted_.load(std::memory_order_relaxed);
      }
      if (wake) wake_.notify_one();
      if (job != nullptr) {
        run_tasks(*job);
        release(*job);
        continue;
      }
      const auto held = [&] {
        return awake_holds_.load(std::memory_order_relaxed) > 0 && !g_workers_gone.load(std::memory_order_relaxed);
      };
      if (spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; }, held)) continue;
      std::unique_lock lock(mutex_);
      if (held()) continue;
      ++sleepers_;
      wake_.wait(lock, [&] { return stopping_ || held() || posted_.load(std::memory_order_relaxed) != seen; });
      --sleepers_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;      // workers wait here for jobs
  std::condition_variable finished_;  // callers wait here for their job's end
  std::vector<Job*> jobs_;            // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::size_t sleepers_ = 0;          // guarded by mutex_: workers waiting on wake_
  // Counts posted jobs (written under mutex_), so spinning workers see new
  // work without taking the lock.
  std::atomic<std::uint64_t> posted_{0};
  // Live KeepWorkersAwake objects; workers read it when they would sleep.
  std::atomic<int> awake_holds_{0};
  std::vector<concurrency::Thread> threads_;
};

Workers& workers() {
  // Joined by its destructor at exit.
  static Workers w;
  return w;
}

}  // namespace

KeepWorkersAwake::KeepWorkersAwake() {
  if (!g_workers_gone.load(std::memory_order_relaxed)) workers().keep_awake();
}

KeepWorkersAwake::~KeepWorkersAwake() {
  if (!g_workers_gone.load(std::memory_order_relaxed)) workers().let_sleep();
}

std::size_t parallel_threads() {
  if (g_workers_gone.load(std::memory_order_relaxed)) return 1;
  return workers().threads();
}

namespace detail {

void run_parallel(std::size_t tasks, TaskBody body) {
  if (t_inside_loop || g_workers_gone.load(std::memory_order_relaxed) || workers().threads() == 1) {
    for (std::size_t i = 0; i < tasks; ++i) body.call(body.context, i);
    return;
  }
  workers().run(tasks, body);
}

}  // namespace detail
}  // namespace zarvo::ai::tensor
