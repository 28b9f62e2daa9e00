/*
 * Owns the start and stop of the scan workers: the constructor makes one pool or none, and
 * shutdown() stops it under a mutex. The pool object stays in place after shutdown, so a pointer
 * from scan_pool() holds until the runtime is destroyed.
 */
#include "vector/search/search_runtime.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "concurrency/thread_pool.h"
#include "vector/search/dedicated_runner.h"

namespace zarvo::vector {
namespace {

constexpr const char* kLogTarget = "zarvo::vector::search";

// Shuts the process-wide runtime down at exit, which joins its workers.
struct ShutdownAtExit {
  SearchRuntime* runtime;
  ~ShutdownAtExit() { runtime->shutdown(); }
};

}  // namespace

SearchRuntime::SearchRuntime(SearchRuntimeOptions options) {
  std::size_t threads = options.scan_threads;
  // hardware_concurrency() may return 0 when the count is unknown; that becomes one worker.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto pool = concurrency::ThreadPool::create({.name = std::string(kSearchScanThreadName),
                                               .threads = threads,
                                               .stack_size = kSearchThreadStackBytes,
                                               .on_thread_start = {},
                                               .priority = concurrency::ThreadPriority::kNormal});
  if (!pool) {
    ZARVO_WARN(kLogTarget, "vector search scan workers not started, scans run on their search's thread: {}",
               pool.error().message());
    return;
  }
  pool_ = std::move(*pool);
}

SearchRuntime::~SearchRuntime() { shutdown(); }

void SearchRuntime::shutdown() {
  std::lock_guard lock(shutdown_mu_);
  // The destructor comes here again after an explicit shutdown(), so the pool has to accept a
  // repeated call.
  if (pool_) pool_->shutdown();
}

std::size_t SearchRuntime::scan_threads() const { return pool_ ? pool_->thread_count() : 0; }

SearchRuntime& default_search_runtime() {
  static SearchRuntime* runtime = new SearchRuntime();
  // Initialised after the runtime it points to, on the first call.
  static ShutdownAtExit at_exit{runtime};
  return *runtime;
}

}  // namespace zarvo::vector
