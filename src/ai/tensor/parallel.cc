#include "ai/tensor/parallel.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// This thread's WorkerLimit, or 0 for none.
thread_local std::size_t t_limit = 0;

// Set once the workers are being joined at exit; loops then run serially.
std::atomic<bool> g_workers_gone{false};

struct Job {
  detail::TaskBody body;
  std::size_t tasks = 0;
  std::size_t limit = 0;             // workers 1 .. limit - 1 may join
  std::atomic<std::size_t> next{0};  // the next task to hand out
};

// Loops that can be open at once, from as many calling threads; a caller
// that finds every slot taken runs its loop on its own thread.
constexpr std::size_t kSlots = 16;

// Where one caller's loop is offered to the workers. The slots belong to
// the pool, so a worker may look into one at any time; the job on the
// caller's stack is reached only through its slot while the slot counts the
// worker as a visitor, and the caller returns only once the job is off the
// slot and no visitor is left. Workers find jobs without a lock: a loop is
// a few microseconds of work, and a lock taken by every worker at every
// loop queued them behind each other, worst of all behind one the system
// had preempted while holding it.
struct alignas(64) Slot {
  std::atomic<Job*> job{nullptr};
  std::atomic<std::size_t> limit{0};  // the posted job's, so a worker skips jobs it may not join unvisited
  std::atomic<std::uint32_t> visitors{0};
  std::atomic<bool> owned{false};    // a caller holds the slot
  std::atomic<bool> waiting{false};  // its caller sleeps until no visitor is left
};

// One worker's parking place.
struct alignas(64) Parked {
  std::atomic<int> held{0};  // KeepWorkersAwake holds that cover this worker
  std::atomic<std::uint32_t> bell{0};  // rung to wake it; it sleeps on this
  std::atomic<bool> asleep{false};
};

// Shared by every caller, so started at normal priority even when a
// background job makes the first call. Worker w (1 .. threads - 1) joins
// loops whose limit is above w, so a limit of n always uses the same n - 1
// workers and the others can sleep.
class Workers {
 public:
  Workers() {
    const std::size_t threads = std::max<std::size_t>(1, static_cast<std::size_t>(blas_thread_count()));
    parked_ = std::make_unique<Parked[]>(threads);
    for (std::size_t i = 1; i < threads; ++i) {
      auto started = concurrency::start_thread({"zarvo-tensor", 0, concurrency::ThreadPriority::kNormal},
                                               [this, i] { work(i); });
      if (!started) {
        ZARVO_WARN("zarvo::ai::tensor", "tensor worker {} not started: {}", i, started.error().message());
        break;
      }
      threads_.push_back(std::move(*started));
    }
  }

  ~Workers() {
    g_workers_gone.store(true);
    stopping_.store(true, std::memory_order_seq_cst);
    for (std::size_t w = 1; w < threads(); ++w) ring(w);
    for (auto& t : threads_) t.join();
  }

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t threads() const { return threads_.size() + 1; }

  void keep_awake(std::size_t threads) {
    for (std::size_t w = 1; w < threads; ++w) {
      parked_[w].held.fetch_add(1, std::memory_order_seq_cst);
      if (parked_[w].asleep.load(std::memory_order_seq_cst)) ring(w);
    }
  }

  void let_sleep(std::size_t threads) {
    for (std::size_t w = 1; w < threads; ++w) parked_[w].held.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Runs the loop on this thread and workers 1 .. limit - 1; false when
  // every slot is taken and nothing ran.
  bool run(std::size_t tasks, detail::TaskBody body, std::size_t limit) {
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
      if (!s.owned.load(std::memory_order_relaxed) && !s.owned.exchange(true, std::memory_order_acquire)) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return false;
    Job job;
    job.body = body;
    job.tasks = tasks;
    job.limit = limit;
    slot->limit.store(limit, std::memory_order_relaxed);
    slot->job.store(&job, std::memory_order_seq_cst);
    posted_.fetch_add(1, std::memory_order_seq_cst);
    // One sleeper is woken here and each worker that finds tasks left wakes
    // the next: a wake-up costs the waker several microseconds, too much
    // to pay for every worker on the caller's thread.
    wake_after(0, limit);
    t_inside_loop = true;
    run_tasks(job);
    t_inside_loop = false;
    // Every task is handed out; the ones still running are held by visitors.
    slot->job.store(nullptr, std::memory_order_seq_cst);
    if (!spin_until([slot] { return slot->visitors.load(std::memory_order_seq_cst) == 0; })) {
      slot->waiting.store(true, std::memory_order_seq_cst);
      for (std::uint32_t v; (v = slot->visitors.load(std::memory_order_seq_cst)) != 0;) slot->visitors.wait(v);
      slot->waiting.store(false, std::memory_order_relaxed);
    }
    slot->owned.store(false, std::memory_order_release);
    return true;
  }

 private:
  // A task that threw would leave its caller waiting for ever; noexcept
  // ends the process instead (the ops' tasks do not throw).
  static void run_tasks(Job& job) noexcept {
    for (;;) {
      const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= job.tasks) return;
      job.body.call(job.body.context, i);
    }
  }

  void ring(std::size_t w) {
    parked_[w].bell.fetch_add(1, std::memory_order_seq_cst);
    parked_[w].bell.notify_one();
  }

  // Wakes the first sleeping worker after `w` that a loop of `limit` uses.
  void wake_after(std::size_t w, std::size_t limit) {
    for (std::size_t next = w + 1; next < limit; ++next) {
      if (parked_[next].asleep.load(std::memory_order_seq_cst)) {
        ring(next);
        return;
      }
    }
  }

  // Whether a slot seems to hold a job worker w may join; visit() decides.
  bool work_for(std::size_t w) const {
    for (const Slot& slot : slots_) {
      if (slot.job.load(std::memory_order_seq_cst) != nullptr && w < slot.limit.load(std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Runs tasks of the first slot's job that worker w may join and that has
  // any left; false when it found none.
  bool visit(std::size_t w) {
    for (Slot& slot : slots_) {
      if (slot.job.load(std::memory_order_relaxed) == nullptr || w >= slot.limit.load(std::memory_order_relaxed)) {
        continue;
      }
      slot.visitors.fetch_add(1, std::memory_order_seq_cst);
      Job* job = slot.job.load(std::memory_order_seq_cst);
      bool ran = false;
      if (job != nullptr && w < job->limit) {
        const std::size_t next = job->next.load(std::memory_order_relaxed);
        if (next < job->tasks) {
          if (next + 1 < job->tasks) wake_after(w, job->limit);
          run_tasks(*job);
          ran = true;
        }
      }
      if (slot.visitors.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          slot.waiting.load(std::memory_order_seq_cst)) {
        slot.visitors.notify_all();
      }
      if (ran) return true;
    }
    return false;
  }

  void work(std::size_t w) {
    t_inside_loop = true;
    Parked& me = parked_[w];
    const auto held = [&] {
      return me.held.load(std::memory_order_relaxed) > 0 && !g_workers_gone.load(std::memory_order_relaxed);
    };
    for (;;) {
      std::uint64_t seen = posted_.load(std::memory_order_seq_cst);
      if (visit(w)) continue;
      if (stopping_.load(std::memory_order_relaxed)) return;
      // Posts of loops this worker may not join do not end the spin.
      const auto posted = [&] {
        const std::uint64_t now = posted_.load(std::memory_order_acquire);
        if (now == seen) return false;
        seen = now;
        return work_for(w);
      };
      if (spin_until(posted, held)) continue;
      const std::uint32_t bell = me.bell.load(std::memory_order_seq_cst);
      me.asleep.store(true, std::memory_order_seq_cst);
      // A caller that posts or holds after this sees `asleep` and rings;
      // one that did before is seen here.
      if (!stopping_.load(std::memory_order_seq_cst) && !held() && !work_for(w)) me.bell.wait(bell);
      me.asleep.store(false, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> stopping_{false};
  // Counts posted jobs, so spinning workers see new work without scanning.
  std::atomic<std::uint64_t> posted_{0};
  Slot slots_[kSlots];
  std::unique_ptr<Parked[]> parked_;  // index 0 unused: the caller's
  std::vector<concurrency::Thread> threads_;
};

Workers& workers() {
  // Joined by its destructor at exit.
  static Workers w;
  return w;
}

}  // namespace

WorkerLimit::WorkerLimit(std::size_t threads) : previous_(t_limit) {
  threads = std::max<std::size_t>(1, threads);
  t_limit = previous_ == 0 ? threads : std::min(previous_, threads);
}

WorkerLimit::~WorkerLimit() { t_limit = previous_; }

KeepWorkersAwake::KeepWorkersAwake() : threads_(parallel_threads()) {
  if (threads_ > 1) workers().keep_awake(threads_);
}

KeepWorkersAwake::~KeepWorkersAwake() {
  if (threads_ > 1 && !g_workers_gone.load(std::memory_order_relaxed)) workers().let_sleep(threads_);
}

std::size_t split_threads() {
  // The count the workers are started for; read without them, so it holds
  // while they are torn down at exit too.
  static const std::size_t threads = std::max<std::size_t>(1, static_cast<std::size_t>(blas_thread_count()));
  return threads;
}

std::size_t parallel_threads() {
  if (g_workers_gone.load(std::memory_order_relaxed)) return 1;
  const std::size_t all = workers().threads();
  return t_limit == 0 ? all : std::min(t_limit, all);
}

void ThreadCountTuner::start_locked() {
  if (most_ == 0) most_ = parallel_threads();
  if (candidates_.empty()) {
    for (std::size_t n = most_; n >= 2; n = (n + 1) / 2) {
      candidates_.push_back(n);
      if (n == 2) break;
    }
    if (candidates_.empty()) candidates_.push_back(most_);
  }
  probes_.assign(candidates_.size(), {});
  turn_ = 0;
  since_probe_ = 0;
  probing_ = candidates_.size() > 1;
  chosen_ = 0;
}

std::size_t ThreadCountTuner::threads() {
  std::lock_guard lock(mutex_);
  if (candidates_.empty()) start_locked();
  return probing_ ? candidates_[turn_ % candidates_.size()] : candidates_[chosen_];
}

void ThreadCountTuner::record(std::size_t threads, std::chrono::nanoseconds took) {
  std::lock_guard lock(mutex_);
  if (candidates_.empty()) start_locked();
  if (!probing_) {
    if (++since_probe_ >= kRunsBetweenProbes) start_locked();
    return;
  }
  const std::size_t candidate = turn_ % candidates_.size();
  if (threads != candidates_[candidate]) return;
  probes_[candidate].push_back(took.count());
  if (++turn_ < kProbeRounds * candidates_.size()) return;
  std::int64_t best = 0;
  for (std::size_t c = 0; c < candidates_.size(); ++c) {
    std::vector<std::int64_t>& runs = probes_[c];
    std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
    const std::int64_t median = runs[runs.size() / 2];
    if (c == 0 || median < best) {
      best = median;
      chosen_ = c;
    }
  }
  probing_ = false;
  since_probe_ = 0;
}

namespace detail {

void run_parallel(std::size_t tasks, TaskBody body) {
  const std::size_t threads = t_inside_loop ? 1 : parallel_threads();
  if (threads <= 1 || !workers().run(tasks, body, threads)) {
    for (std::size_t i = 0; i < tasks; ++i) body.call(body.context, i);
  }
}

}  // namespace detail
}  // namespace zarvo::ai::tensor
