// The process-wide slot of the library database runtime. Created empty at
// start-up; code that asks for the database before it is published waits.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "db/runtime.h"
#include "db/writer.h"

namespace zarvo::db {

// Copies share one slot.
class DbState {
 public:
  DbState();

  // Publishes `runtime`, replacing any earlier one (which lives on with its
  // remaining holders), and wakes every waiter.
  void set_runtime(DbRuntime runtime) const;

  // The published runtime; waits, without limit, until there is one.
  std::shared_ptr<const DbRuntime> get_runtime() const;
  // The published runtime, or null when there is none yet.
  std::shared_ptr<const DbRuntime> try_get_runtime() const;

  // Both wait for the runtime as get_runtime() does.
  DbWriterHandle writer() const;
  DbPool read_pool() const;

  template <typename Job>
  auto write(std::string_view label, WriteTimeLimit time_limit, Job&& job) const {
    return get_runtime()->writer.write(label, time_limit, std::forward<Job>(job));
  }

  template <typename Job>
  auto write_tx(std::string_view label, WriteTimeLimit time_limit, Job&& job) const {
    return get_runtime()->writer.write_tx(label, time_limit, std::forward<Job>(job));
  }

 private:
  struct Slot {
    mutable std::mutex mu;
    std::condition_variable published;
    std::shared_ptr<const DbRuntime> runtime;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace zarvo::db
