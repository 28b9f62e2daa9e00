// BackgroundRuntime: a second worker pool for background ingestion (the
// queue worker above all), whose threads run at the lowest CPU priority with
// idle-class disk I/O so interactive work keeps the machine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "concurrency/thread_pool.h"

namespace zarvo::ingestion::scheduler {

inline constexpr const char* kBackgroundThreadName = "zarvo-bg";
inline constexpr const char* kBackgroundDropThreadName = "zarvo-bg-runtime-drop";
inline constexpr std::size_t kBackgroundStackBytes = 16 * 1024 * 1024;

// Half the logical processors, at least 1; 1 when the count is unknown.
std::size_t background_worker_count(std::optional<std::size_t> logical_cpus);

// Copies share one pool; the last copy to go shuts it down.
class BackgroundRuntime {
 public:
  // `logical_cpus` defaults to the processors this process may run on.
  // Errors carry the context "failed to build background runtime".
  static Result<BackgroundRuntime> create(std::optional<std::size_t> logical_cpus = std::nullopt);

  // Starts `work` on the pool; nobody waits for it.
  Status spawn(std::move_only_function<void()> work) const;

  std::size_t worker_count() const;

  struct Inner;

 private:
  explicit BackgroundRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

struct BackgroundRuntime::Inner {
  ~Inner();
  mutable std::mutex mu;
  std::unique_ptr<concurrency::ThreadPool> pool;  // guarded by mu; set until destruction
};

}  // namespace zarvo::ingestion::scheduler
