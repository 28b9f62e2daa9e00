#include "ingestion/scheduler/background_runtime.h"

#include <sched.h>

#include "concurrency/priority.h"
#include "concurrency/thread.h"

namespace zarvo::ingestion::scheduler {
namespace {

std::optional<std::size_t> affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

// Lowers the calling thread to background priority. Both calls are advice:
// a refusal leaves the thread at normal priority, which is still correct.
void enter_background_priority() { concurrency::set_current_thread_priority(concurrency::kBackgroundPriority); }

}  // namespace

std::size_t background_worker_count(std::optional<std::size_t> logical_cpus) {
  if (!logical_cpus) return 1;
  return std::max<std::size_t>(1, *logical_cpus / 2);
}

Result<BackgroundRuntime> BackgroundRuntime::create(std::optional<std::size_t> logical_cpus) {
  if (!logical_cpus) logical_cpus = affinity_cpu_count();
  // Pools and children that jobs start first but that serve everyone are
  // created by a thread that must exist before any thread is lowered.
  concurrency::prepare_normal_priority_threads();
  concurrency::ThreadPoolOptions options;
  options.name = kBackgroundThreadName;
  options.threads = background_worker_count(logical_cpus);
  options.stack_size = kBackgroundStackBytes;
  options.on_thread_start = enter_background_priority;
  auto pool = concurrency::ThreadPool::create(std::move(options));
  if (!pool) return std::unexpected(pool.error().with_context("failed to build background runtime"));
  auto inner = std::make_shared<Inner>();
  inner->pool = std::move(*pool);
  return BackgroundRuntime(std::move(inner));
}

Status BackgroundRuntime::spawn(std::move_only_function<void()> work) const {
  std::lock_guard lock(inner_->mu);
  if (!inner_->pool) return make_error("background runtime dropped before spawn", ErrorKind::kInternal);
  return inner_->pool->execute(std::move(work));
}

std::size_t BackgroundRuntime::worker_count() const {
  std::lock_guard lock(inner_->mu);
  return inner_->pool ? inner_->pool->thread_count() : 0;
}

BackgroundRuntime::Inner::~Inner() {
  std::unique_ptr<concurrency::ThreadPool> taken;
  {
    std::lock_guard lock(mu);
    taken = std::move(pool);
  }
  if (!taken) return;
  if (concurrency::on_pool_thread()) {
    // A pool worker must not wait for a pool to wind down (it may be one of
    // the threads waited for): a thread of its own finishes the shutdown.
    auto* raw = taken.release();
    Status started = concurrency::spawn_detached(
        kBackgroundDropThreadName, [raw] { std::unique_ptr<concurrency::ThreadPool>(raw).reset(); });
    if (started) return;
    taken.reset(raw);
    // No thread for the hand-off: stop intake without waiting for this
    // worker, which the pool's own shutdown allows on its workers.
    taken->shutdown();
    (void)taken.release();  // joining from here would wait for ourselves
    return;
  }
  taken->shutdown();
}

}  // namespace zarvo::ingestion::scheduler
