// DagScheduler: runs the nodes of one video's ingestion graph in dependency
// order, in batches that fit the CPU, GPU and video-memory budgets together,
// stops starting nodes once one failed, and reports every failed or skipped
// node in one error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/clock.h"
#include "concurrency/thread_pool.h"
#include "ingestion/scheduler/task.h"

namespace zarvo::ingestion::scheduler {

class IngestionContext;

enum class TaskStatus { kPending, kRunning, kCompleted, kFailed, kSkipped };

// The budget maxima a batch is sized against (the resource manager's).
struct ResourceBudget {
  std::uint64_t max_cpu_slots = 1;
  std::uint64_t max_gpu_slots = 1;
  std::uint64_t max_vram_mb = 0;  // 0: video memory is not limited
};

ResourceBudget budget_of(const runtime::ResourceManager& manager);

struct ScheduledResourcePolicy {
  std::vector<std::string> adjustments;  // one text per value lowered
  TaskRequirements requested;
  TaskRequirements effective;
};

// Lowers a request to the budget maxima (CPU and GPU at least 1; video
// memory only when limited), saying what it lowered.
ScheduledResourcePolicy apply_resource_policy(const TaskRequirements& requested,
                                              const ResourceBudget& budget);

// The running total of one batch: first fit against the budget maxima (CPU
// and GPU at least 1 slot; video memory unlimited when the maximum is 0),
// sums saturating at the u32 maximum.
class BatchAdmission {
 public:
  explicit BatchAdmission(const ResourceBudget& budget);
  // Adds `effective` to the batch when it fits with what is admitted.
  bool try_admit(const TaskRequirements& effective);
  std::string usage_text() const;
  std::string limits_text() const;

 private:
  std::uint64_t cpu_limit_, gpu_limit_, vram_limit_;
  std::uint64_t cpu_ = 0, gpu_ = 0, vram_ = 0;
};

struct DagSchedulerOptions {
  // How long a pass waits when nothing can start (never in a sound graph).
  concurrency::Clock::Duration idle_wait = std::chrono::milliseconds(100);
  std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock();
};

class DagScheduler {
 public:
  explicit DagScheduler(std::shared_ptr<IngestionContext> context, DagSchedulerOptions options = {});

  // Wraps `step` in a StepTask with the given dependencies and requirements.
  void push_step(std::shared_ptr<const IngestionStep> step, std::vector<std::string> dependencies,
                 TaskRequirements requirements);
  void push_task(SharedTask task);

  // Runs every node once in dependency order. The resources come from the
  // context's resource manager; each node reserves its share there, waiting
  // while other work holds it, and gives it back on every path. Refuses a
  // graph with an unknown dependency, a repeated name or a cycle before
  // anything runs.
  Status execute_dag();

  std::size_t size() const { return nodes_.size(); }

 private:
  std::shared_ptr<IngestionContext> context_;
  DagSchedulerOptions options_;
  std::vector<SharedTask> nodes_;
};

}  // namespace zarvo::ingestion::scheduler
