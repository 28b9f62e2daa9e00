// The threads vector searches run on: every search on a fresh dedicated
// thread of its own (dedicated_runner.h), and its exact scans split between
// that thread and a fixed set of scan workers that all searches share.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace zarvo::concurrency {
class ThreadPool;
}

namespace zarvo::vector {

inline constexpr std::string_view kSearchScanThreadName = "zarvo-search-scan";

struct SearchRuntimeOptions {
  std::size_t scan_threads = 0;  // 0: one per core
};

class SearchRuntime {
 public:
  // Workers that cannot all be started are logged and none are kept: every
  // scan then runs on its search's own thread alone.
  explicit SearchRuntime(SearchRuntimeOptions options = {});
  // shutdown(). No scan may still be running on this runtime.
  ~SearchRuntime();
  SearchRuntime(const SearchRuntime&) = delete;
  SearchRuntime& operator=(const SearchRuntime&) = delete;

  // Stops intake and joins the workers once they have finished what is
  // queued. Scans still running, and every scan after it, go on without
  // them on their own thread: results stay the same, only slower.
  void shutdown();

  // The pool a store query's exact scan may hand parts to; null without
  // workers. Valid for the runtime's lifetime, shut down or not.
  concurrency::ThreadPool* scan_pool() const { return pool_.get(); }
  std::size_t scan_threads() const;

 private:
  std::unique_ptr<concurrency::ThreadPool> pool_;
  std::mutex shutdown_mu_;  // one shutdown at a time joins the workers
};

// The process-wide runtime, started on first use. Its workers are stopped
// and joined at exit; the object itself is never freed, so a search still
// running then finishes on its own thread instead of touching freed memory.
SearchRuntime& default_search_runtime();

}  // namespace zarvo::vector
