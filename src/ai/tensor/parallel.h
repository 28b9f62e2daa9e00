// The tensor layer's worker threads: one process-wide set that splits an op
// (the tiles of a GEMM, the heads of attention, the rows of a layer norm)
// over the cores. OpenBLAS's own threads are not used for the ops: a GEMM
// split here runs single-threaded OpenBLAS on each tile, so the bias,
// activation and residual of a linear layer are applied to a tile while it
// is still in cache, and one set of threads serves GEMMs and element-wise
// loops alike instead of two sets taking turns on the cores.
//
// The split of an op depends only on its shape and the worker count, never
// on which thread runs which part, so results do not depend on timing.
// Splits of products that OpenBLAS computes are chosen for the process's
// full worker count (split_threads()), never for the threads a loop may use
// at the moment, because OpenBLAS's bits for a value depend on the rows and
// columns around it in a call: those ops give the same numbers under a
// WorkerLimit, inside a task and beside other callers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarvo::ai::tensor {

// Below this much work (some 40 µs of one core) a GEMM or attention runs on
// the calling thread: handing it to the workers and waiting for them would
// cost a good part of what they save.
inline constexpr double kParallelFlops = 4e6;

// How many threads a parallel loop started on this thread runs on, the
// calling thread included: OpenBLAS's default thread count (the cores, or
// OPENBLAS_NUM_THREADS), or fewer under a WorkerLimit.
std::size_t parallel_threads();

// The process's full worker count, the calling thread included, whatever
// limit applies here: the count that splits of OpenBLAS products are chosen
// for. Fixed for the life of the process.
std::size_t split_threads();

// While one lives, loops started on the constructing thread run on at most
// `threads` threads, the calling thread included (1: the loop runs on the
// calling thread alone). The workers left out stay asleep. Nested limits can
// only lower the count. For work bound by memory rather than arithmetic,
// where a few cores read as fast as all of them and every extra thread is
// one more to wait for (see ThreadCountTuner). No op's numbers depend on
// the limit: our own kernels give each value the same sum whatever the
// split, and splits of OpenBLAS products follow split_threads().
class WorkerLimit {
 public:
  explicit WorkerLimit(std::size_t threads);
  ~WorkerLimit();
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

 private:
  std::size_t previous_;
};

// While at least one lives, idle workers wait for the next loop spinning
// rather than going to sleep after a short spin, and workers asleep when the
// first one starts are all woken at once. A model's forward pass holds one:
// it runs dozens of loops in a row, and a worker that slept through a gap, or
// had to be woken one after the other when the pass began, would hold up the
// loop after it. Workers spin only while one lives, so hold it for one pass,
// not for as long as a model stays loaded. It holds the workers that loops of
// this thread may use when it is made: make it after any WorkerLimit.
class KeepWorkersAwake {
 public:
  KeepWorkersAwake();
  ~KeepWorkersAwake();
  KeepWorkersAwake(const KeepWorkersAwake&) = delete;
  KeepWorkersAwake& operator=(const KeepWorkersAwake&) = delete;

 private:
  std::size_t threads_;  // workers 1 .. threads_ - 1 are held
};

// Picks the thread count for work repeated many times in a row (a
// decoder's step, once per token) by timing it. Work bound by memory reads
// about as fast on a few cores as on all of them, and then every thread
// more is one more to hand tasks to and to wait for, the more so on a
// machine whose other work (or a hypervisor) preempts our threads: which
// count is fastest depends on the machine and on its load at the time, so it
// is measured, not set. A probe runs each candidate (all threads, then half
// as many, down to 2) kProbeRounds times in turn; the candidate with the
// lowest median is used for the next kRunsBetweenProbes runs, then the
// probe starts again. The candidates take turns, so work that grows a little
// from run to run (a longer past at every token) favours none of them. The
// count never changes the numbers an op gives. Safe to share between
// threads.
class ThreadCountTuner {
 public:
  // Three runs per candidate: the median of three ignores one run that the
  // system preempted.
  static constexpr std::size_t kProbeRounds = 3;
  // A probe of four candidates takes 12 runs; 128 between probes keeps
  // its cost to a few percent even when one candidate is twice as slow,
  // and follows a change in the machine's load within a few seconds of
  // decoding.
  static constexpr std::size_t kRunsBetweenProbes = 128;

  // At most `threads` threads; 0 takes parallel_threads() on first use.
  explicit ThreadCountTuner(std::size_t threads = 0) : most_(threads) {}
  ThreadCountTuner(const ThreadCountTuner&) = delete;
  ThreadCountTuner& operator=(const ThreadCountTuner&) = delete;

  // The count to run the next time with (under a WorkerLimit).
  std::size_t threads();
  // How long a run made with `threads` took; runs with another count than
  // the tuner asked for (a caller that raced another) are ignored.
  void record(std::size_t threads, std::chrono::nanoseconds took);

 private:
  void start_locked();  // requires mutex_

  std::mutex mutex_;
  std::size_t most_;                               // guarded by mutex_; 0 until first use
  std::vector<std::size_t> candidates_;            // guarded by mutex_
  std::vector<std::vector<std::int64_t>> probes_;  // guarded by mutex_: nanoseconds, per candidate
  std::size_t turn_ = 0;                           // guarded by mutex_: runs recorded in this probe
  std::size_t chosen_ = 0;                         // guarded by mutex_: index into candidates_
  std::size_t since_probe_ = 0;                    // guarded by mutex_
  bool probing_ = true;                            // guarded by mutex_
};

namespace detail {
struct TaskBody {
  void (*call)(const void* context, std::size_t task);
  const void* context;
};
void run_parallel(std::size_t tasks, TaskBody body);
}  // namespace detail

// Runs body(i) for every i in [0, tasks) on the workers and the calling
// thread, and returns when all have finished. Tasks must not depend on each
// other's order, and must not throw (the process ends if one does). Called
// from inside a task, or while the workers are being torn down at exit, the
// loop runs on the calling thread alone. Calls from several threads at once
// share the workers.
template <typename Body>
void parallel_for(std::size_t tasks, const Body& body) {
  static_assert(std::is_invocable_v<const Body&, std::size_t>);
  if (tasks == 0) return;
  if (tasks == 1) {
    body(std::size_t{0});
    return;
  }
  detail::run_parallel(tasks, {[](const void* context, std::size_t task) {
                                 (*static_cast<const Body*>(context))(task);
                               },
                               &body});
}

// Splits [0, rows) into contiguous ranges of at least `min_rows` and runs
// body(begin, end) on each, in parallel when there is more than one.
template <typename Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, const Body& body) {
  if (rows == 0) return;
  if (min_rows == 0) min_rows = 1;
  if (rows < 2 * min_rows) {
    body(std::size_t{0}, rows);
    return;
  }
  // A few ranges per thread, so a thread the system delays holds up little.
  std::size_t ranges = std::min((rows + min_rows - 1) / min_rows, 4 * parallel_threads());
  if (ranges <= 1) {
    body(std::size_t{0}, rows);
    return;
  }
  const std::size_t per = (rows + ranges - 1) / ranges;
  ranges = (rows + per - 1) / per;
  parallel_for(ranges, [&](std::size_t r) { body(r * per, std::min(rows, (r + 1) * per)); });
}

}  // namespace zarvo::ai::tensor
