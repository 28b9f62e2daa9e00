// The idle unloader: once a minute, while no resource token is held or being
// acquired, drops the model of every engine family idle past its time-out.
#pragma once

#include <memory>

#include "concurrency/periodic_task.h"
#include "runtime/engine_handles.h"
#include "runtime/resource_manager.h"

namespace zarvo::runtime {

inline constexpr std::chrono::seconds kIdleUnloadPeriod{60};

// One pass over the families; holds the engines it was given alive.
class IdleUnloader {
 public:
  IdleUnloader(ResourceManager manager, EngineSet engines)
      : manager_(std::move(manager)), engines_(std::move(engines)) {}

  // Examines the families in order at the manager clock's current instant.
  void tick() const;

 private:
  ResourceManager manager_;
  EngineSet engines_;
};

// The running loop; destroying it stops the loop after the pass in progress.
class AutoUnloadLoop {
 public:
  AutoUnloadLoop(std::shared_ptr<IdleUnloader> unloader,
                 std::shared_ptr<concurrency::Clock> clock);

 private:
  std::shared_ptr<IdleUnloader> unloader_;
  concurrency::PeriodicTask task_;
};

}  // namespace zarvo::runtime
