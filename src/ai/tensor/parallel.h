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
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace zarvo::ai::tensor {

// Below this much work (some 40 µs of one core) a GEMM or attention runs on
// the calling thread: handing it to the workers and waiting for them would
// cost a good part of what they save.
inline constexpr double kParallelFlops = 4e6;

// How many threads a parallel loop runs on, the calling thread included:
// OpenBLAS's default thread count (the cores, or OPENBLAS_NUM_THREADS).
std::size_t parallel_threads();

// While at least one lives, idle workers wait for the next loop spinning
// rather than going to sleep after a short spin, and workers asleep when the
// first one starts are all woken at once. A model's forward pass holds one:
// it runs dozens of loops in a row, and a worker that slept through a gap, or
// had to be woken one after the other when the pass began, would hold up the
// loop after it. Workers spin only while one lives, so hold it for one pass,
// not for as long as a model stays loaded.
class KeepWorkersAwake {
 public:
  KeepWorkersAwake();
  ~KeepWorkersAwake();
  KeepWorkersAwake(const KeepWorkersAwake&) = delete;
  KeepWorkersAwake& operator=(const KeepWorkersAwake&) = delete;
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
// other's order, and must not throw (the process ends if one does). Called from inside a task, or while the workers are being
// torn down at exit, the loop runs on the calling thread alone. Calls from
// several threads at once share the workers.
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
