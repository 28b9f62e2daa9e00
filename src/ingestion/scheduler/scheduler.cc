/*
 * Runs a set of named nodes in dependency order, one batch at a time, and folds what went wrong
 * into a single error. A run first turns names into indexes and refuses a bad graph. It then
 * loops: scan the pending nodes, skip what cannot run, admit ready nodes in push order while their
 * lowered requests fit together, and run that batch on pool threads until it is joined. The
 * scheduling thread and the pool threads share one RunState, whose changing parts are locked. That
 * state lasts for one execute_dag call.
 */
#include "ingestion/scheduler/scheduler.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/out_of_memory.h"
#include "ingestion/scheduler/context.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::scheduler {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::scheduler";

std::shared_ptr<spdlog::logger> scheduler_log() { return base::logger(kLogTarget); }

// Adds in 64 bits and caps the sum at 4294967295, so 4294967295 + 5 stays 4294967295. Batch totals
// never exceed that cap, so adding one more request cannot wrap before the cap applies.
std::uint64_t add_saturating_u32(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return std::min(kMax, a + b);
}

std::string format_budget(std::uint64_t cpu, std::uint64_t gpu, std::uint64_t vram) {
  return fmt::format("cpu_slots={}, gpu_slots={}, vram_mb={}", cpu, gpu, vram);
}

// One node's state during a run. The status has its own lock; the outcome
// map has one lock for all nodes. A node run holds its status lock while it
// takes the outcome lock; nothing takes them the other way round.
struct NodeState {
  std::mutex mu;
  TaskStatus status = TaskStatus::kPending;  // guarded by mu
};

// State of one execute_dag call. The dependency tables are filled before the workers start and
// only read afterwards, so they need no lock; statuses and outcomes change while jobs run.
struct RunState {
  // Held by pointer because a NodeState contains a mutex, which cannot be moved when the vector
  // grows.
  std::vector<std::unique_ptr<NodeState>> nodes;
  std::vector<std::vector<std::size_t>> dependency_index;  // per node, in list order
  std::vector<std::vector<std::string>> dependency_names;
  std::mutex outcome_mu;
  // Keyed by node index. An empty value is a success; an Error is a failure or a skip, and the
  // node's status tells which.
  std::map<std::size_t, std::optional<Error>> outcomes;  // guarded by outcome_mu

  TaskStatus status(std::size_t i) {
    std::lock_guard lock(nodes[i]->mu);
    return nodes[i]->status;
  }
  void set_status(std::size_t i, TaskStatus status) {
    std::lock_guard lock(nodes[i]->mu);
    nodes[i]->status = status;
  }
  void record(std::size_t i, std::optional<Error> error) {
    std::lock_guard lock(outcome_mu);
    outcomes.insert_or_assign(i, std::move(error));
  }
};

bool is_terminal(TaskStatus status) {
  return status == TaskStatus::kCompleted || status == TaskStatus::kFailed ||
         status == TaskStatus::kSkipped;
}

// Nodes on a dependency cycle, in push order. A graph with one would leave
// them pending for ever.
std::vector<std::size_t> nodes_on_cycles(const std::vector<std::vector<std::size_t>>& deps) {
  const std::size_t n = deps.size();
  std::vector<std::size_t> on_cycle;
  // One depth-first walk per node along its dependencies. The start is not marked as seen
  // beforehand, so popping it means a path leads back to it. With 0 waiting for 1, 1 for 0 and 2
  // for 0, the result is 0 and 1: node 2 waits on the cycle but is not part of it. A node that
  // names itself is found too, as its own index is on the first stack.
  for (std::size_t start = 0; start < n; ++start) {
    std::vector<bool> seen(n, false);
    std::vector<std::size_t> stack(deps[start].begin(), deps[start].end());
    bool found = false;
    while (!stack.empty() && !found) {
      const std::size_t at = stack.back();
      stack.pop_back();
      if (at == start) found = true;
      // Without this check the walk from node 2 in that example would circle between 0 and 1 for
      // ever.
      if (seen[at]) continue;
      seen[at] = true;
      stack.insert(stack.end(), deps[at].begin(), deps[at].end());
    }
    if (found) on_cycle.push_back(start);
  }
  return on_cycle;
}

}  // namespace

ResourceBudget budget_of(const runtime::ResourceManager& manager) {
  return ResourceBudget{manager.max_cpu_slots(), manager.max_gpu_slots(), manager.max_vram_mb()};
}

// The floors of 1 must match the caps in apply_resource_policy. With a lower limit here, a request
// already clamped to 1 slot would be refused in each pass and its node would stay pending.
BatchAdmission::BatchAdmission(const ResourceBudget& budget)
    : cpu_limit_(std::max<std::uint64_t>(budget.max_cpu_slots, 1)),
      gpu_limit_(std::max<std::uint64_t>(budget.max_gpu_slots, 1)),
      vram_limit_(budget.max_vram_mb) {}

// All three sums are checked before one is stored, so a refusal leaves the totals as they were and
// a later, smaller request can still fit. With a CPU limit of 4, requests for 2, 3 and 2 slots are
// admitted, refused (5 > 4) and admitted (4).
bool BatchAdmission::try_admit(const TaskRequirements& e) {
  const std::uint64_t cpu = add_saturating_u32(cpu_, e.cpu_slots);
  const std::uint64_t gpu = add_saturating_u32(gpu_, e.gpu_slots);
  const std::uint64_t vram = add_saturating_u32(vram_, e.vram_mb);
  if (cpu > cpu_limit_ || gpu > gpu_limit_ || (vram_limit_ != 0 && vram > vram_limit_)) return false;
  cpu_ = cpu;
  gpu_ = gpu;
  vram_ = vram;
  return true;
}

std::string BatchAdmission::usage_text() const { return format_budget(cpu_, gpu_, vram_); }
std::string BatchAdmission::limits_text() const {
  return format_budget(cpu_limit_, gpu_limit_, vram_limit_);
}

// Starts with effective equal to requested and lowers each value on its own. With max_cpu_slots 4,
// a request for 8 becomes 4 with one adjustment text; with max_gpu_slots 0 the cap is 1, so a
// request for 1 passes unchanged.
ScheduledResourcePolicy apply_resource_policy(const TaskRequirements& requested,
                                              const ResourceBudget& budget) {
  ScheduledResourcePolicy policy{{}, requested, requested};
  const std::uint64_t cpu_cap = std::max<std::uint64_t>(budget.max_cpu_slots, 1);
  if (requested.cpu_slots > cpu_cap) {
    // The cap is below the requested value in this branch, so narrowing it to 32 bits loses
    // nothing.
    policy.effective.cpu_slots = static_cast<std::uint32_t>(cpu_cap);
    policy.adjustments.push_back(fmt::format("clamped cpu slots {} -> {} (profile max_cpu_slots={})",
                                             requested.cpu_slots, cpu_cap, budget.max_cpu_slots));
  }
  const std::uint64_t gpu_cap = std::max<std::uint64_t>(budget.max_gpu_slots, 1);
  if (requested.gpu_slots > gpu_cap) {
    policy.effective.gpu_slots = static_cast<std::uint32_t>(gpu_cap);
    policy.adjustments.push_back(fmt::format("clamped gpu slots {} -> {} (profile max_gpu_slots={})",
                                             requested.gpu_slots, gpu_cap, budget.max_gpu_slots));
  }
  if (budget.max_vram_mb != 0 && requested.vram_mb > budget.max_vram_mb) {
    policy.effective.vram_mb = static_cast<std::uint32_t>(budget.max_vram_mb);
    policy.adjustments.push_back(fmt::format("clamped vram {} MB -> {} MB (profile max_vram_mb={})",
                                             requested.vram_mb, budget.max_vram_mb,
                                             budget.max_vram_mb));
  }
  return policy;
}

DagScheduler::DagScheduler(std::shared_ptr<IngestionContext> context, DagSchedulerOptions options)
    : context_(std::move(context)), options_(std::move(options)) {
  // Options may arrive with a null clock; execute_dag uses the clock without checking it.
  if (!options_.clock) options_.clock = concurrency::real_clock();
}

void DagScheduler::push_step(std::shared_ptr<const IngestionStep> step,
                             std::vector<std::string> dependencies, TaskRequirements requirements) {
  nodes_.push_back(std::make_shared<StepTask>(std::move(step), std::move(dependencies), requirements));
}

// The task must not be null, as execute_dag calls its methods directly. Its place in nodes_ is its
// index in a run and its priority at admission.
void DagScheduler::push_task(SharedTask task) { nodes_.push_back(std::move(task)); }

// An empty graph succeeds even without a resource manager, because that check comes first. Once
// the loop has started, a node's failure does not return at once: the calling thread stays here
// until the nodes are completed, failed or skipped, then joins their errors into the returned
// Status.
Status DagScheduler::execute_dag() {
  if (nodes_.empty()) return ok();
  if (!context_ || !context_->resource_manager) {
    return make_error("ingestion context has no resource manager", ErrorKind::kInternal);
  }
  const runtime::ResourceManager& manager = *context_->resource_manager;
  const std::size_t n = nodes_.size();

  // Tables, and every refusal, before anything runs.
  std::vector<std::string> names;
  // Filled for the whole graph before dependencies are looked up, so a node may name one that was
  // pushed after it.
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(nodes_[i]->name());
    if (!index_of.emplace(names.back(), i).second) {
      return make_errorf(ErrorKind::kInvalidInput, "Duplicate task name '{}'", names.back());
    }
  }
  RunState state;
  for (std::size_t i = 0; i < n; ++i) {
    state.nodes.push_back(std::make_unique<NodeState>());
    state.dependency_names.push_back(nodes_[i]->dependencies());
    std::vector<std::size_t> indexes;
    for (const std::string& dependency : state.dependency_names.back()) {
      auto it = index_of.find(dependency);
      if (it == index_of.end()) {
        return make_errorf(ErrorKind::kInvalidInput, "Unknown dependency '{}' for task '{}'",
                           dependency, names[i]);
      }
      indexes.push_back(it->second);
    }
    state.dependency_index.push_back(std::move(indexes));
  }
  if (auto cycle = nodes_on_cycles(state.dependency_index); !cycle.empty()) {
    std::vector<std::string> cycle_names;
    for (std::size_t i : cycle) cycle_names.push_back(names[i]);
    return make_errorf(ErrorKind::kInvalidInput, "Dependency cycle among tasks: {}",
                       fmt::join(cycle_names, ", "));
  }

  // Batch nodes run on the run's own workers, joined before each next pass
  // and gone when the run returns. Job graphs have at most fifteen nodes; a
  // larger batch would queue on the sixteen workers and still run whole.
  auto pool = concurrency::ThreadPool::create(
      {.name = "zarvo-dag", .threads = std::min<std::size_t>(n, 16), .stack_size = 0,
       .on_thread_start = {}});
  if (!pool) return std::unexpected(pool.error().with_context("failed to start DAG workers"));

  // Set after a batch in which a node failed, and not reset. From then on the scan offers nothing
  // new to run and the next pass skips what is still pending.
  bool fail_fast = false;
  while (true) {
    // Scan.
    std::vector<std::size_t> ready;
    std::vector<std::size_t> skip;
    // Sorts pending nodes into ready and skip without changing a status, so the whole scan judges
    // the same picture. No job is running at this point, as the last batch was joined.
    for (std::size_t i = 0; i < n; ++i) {
      if (state.status(i) != TaskStatus::kPending) continue;
      bool is_ready = true;
      bool blocked = false;
      for (std::size_t d : state.dependency_index[i]) {
        const TaskStatus dep = state.status(d);
        if (dep == TaskStatus::kFailed || dep == TaskStatus::kSkipped) {
          blocked = true;
          break;
        }
        // No break here: a failed dependency later in the list must still be found, since being
        // blocked outranks having to wait.
        if (dep != TaskStatus::kCompleted) is_ready = false;
      }
      if (blocked) {
        skip.push_back(i);
      } else if (is_ready && !fail_fast) {
        ready.push_back(i);
      }
    }
    // Nodes waiting directly on a failed one are skipped here; the sweep below takes the rest. If
    // A failed, B waits for A and C waits for B, then B gets the dependency text and C the
    // fail-fast text in the same pass, because the scan still saw B as pending when it judged C.
    for (std::size_t i : skip) {
      state.set_status(i, TaskStatus::kSkipped);
      state.record(i, Error(fmt::format("Skipped due to failed dependency chain: {}",
                                        fmt::join(state.dependency_names[i], ", "))));
      runtime::increment_ingestion_step(names[i], "skipped");
    }
    if (fail_fast) {
      for (std::size_t i = 0; i < n; ++i) {
        if (state.status(i) != TaskStatus::kPending) continue;
        state.set_status(i, TaskStatus::kSkipped);
        state.record(i, Error("Skipped due to fail-fast cancellation"));
        runtime::increment_ingestion_step(names[i], "skipped");
      }
      ready.clear();
    }

    if (!ready.empty()) {
      // Admission: first fit in push order against the budget maxima.
      const ResourceBudget budget = budget_of(manager);
      BatchAdmission admission(budget);
      std::vector<std::pair<std::size_t, ScheduledResourcePolicy>> batch;
      for (std::size_t i : ready) {
        const TaskRequirements requested = nodes_[i]->requirements();
        // Clamping comes before admission and uses the same budget, so one node alone fits an
        // empty batch. The first ready node is therefore admitted and the pass makes progress.
        ScheduledResourcePolicy policy = apply_resource_policy(requested, budget);
        // A refused node stays pending and is scanned again once this batch has been joined. The
        // loop goes on, so a smaller node further down can overtake it.
        if (!admission.try_admit(policy.effective)) {
          scheduler_log()->info(
              "DAG deferred task due to batch resource admission task=\"{}\" requested=\"{}\" "
              "effective=\"{}\" batch_usage=\"{}\" batch_limits=\"{}\"",
              names[i], format_resource_set(requested), format_resource_set(policy.effective),
              admission.usage_text(), admission.limits_text());
          continue;
        }
        batch.emplace_back(i, std::move(policy));
      }
      if (batch.empty()) {
        options_.clock->sleep_for(options_.idle_wait);
        continue;
      }
      // Done before the first submit. Set afterwards, kRunning could overwrite the final status of
      // a node that had already finished.
      for (const auto& [i, policy] : batch) state.set_status(i, TaskStatus::kRunning);

      std::vector<concurrency::TaskHandle<void>> running;
      for (auto& [i, policy] : batch) {
        // Each job owns its index and policy. The state, names and manager are borrowed from this
        // call, which works because the handles are waited for below before the pass ends.
        running.push_back((*pool)->submit([this, &state, &names, &manager, i = i,
                                           policy = policy] {
          const std::string& name = names[i];
          // Taken before the resources are requested, so the step duration recorded at the end
          // includes the time spent waiting for them.
          const auto started = options_.clock->now();
          if (policy.adjustments.empty()) {
            scheduler_log()->info("DAG resource policy using requested resources task=\"{}\" requested=\"{}\"",
                        name, format_resource_set(policy.requested));
          } else {
            for (const std::string& adjustment : policy.adjustments) {
              scheduler_log()->warn(
                  "DAG resource policy adjusted task requirements task=\"{}\" requested=\"{}\" "
                  "effective=\"{}\" adjustment=\"{}\"",
                  name, format_resource_set(policy.requested), format_resource_set(policy.effective),
                  adjustment);
            }
          }
          Status outcome = ok();
          // Reserves the lowered amounts, not the requested ones. Admission only compared the
          // batch with the budget maxima; other work may hold resources now, so this can still
          // block, and the job's cancel token is passed to end such a wait.
          auto token = manager.acquire(policy.effective, context_->cancel);
          if (!token) {
            // Only a cancelled job ends a wait for resources; report it as
            // the bodies report their own cancellation.
            outcome = token.error().is(ErrorKind::kCancelled)
                          ? make_error(kCanceledByUser, ErrorKind::kCancelled)
                          : std::unexpected(token.error());
          } else {
            const auto acquisition_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            options_.clock->now() - started)
                                            .count();
            // The count is cut to whole milliseconds, so a wait of 0.9 ms gives 0 and is not
            // logged.
            if (acquisition_ms > 0) {
              scheduler_log()->info(
                  "DAG resource acquisition completed task=\"{}\" requested=\"{}\" "
                  "effective=\"{}\" acquisition_ms={}",
                  name, format_resource_set(policy.requested),
                  format_resource_set(policy.effective), acquisition_ms);
            }
            // Exceptions are turned into an outcome so that the block below still runs. If one
            // escaped, the node would stay kRunning, a status no later pass changes, and the loop
            // could not finish.
            try {
              outcome = nodes_[i]->execute(*context_);
            } catch (const std::exception& e) {
              if (const char* cause = base::out_of_memory_cause(e)) {
                outcome = make_errorf(ErrorKind::kInternal, "Task '{}' ran out of memory: {}", name, cause);
              } else {
                outcome = make_errorf(ErrorKind::kInternal, "Task '{}' threw: {}", name, e.what());
              }
            } catch (...) {
              outcome = make_errorf(ErrorKind::kInternal, "Task '{}' threw a non-standard exception",
                                    name);
            }
          }
          {
            // Locks directly instead of calling set_status, so that status and outcome change
            // under one hold of the lock. Calling set_status in here would lock the same mutex
            // twice.
            std::lock_guard status_lock(state.nodes[i]->mu);
            state.nodes[i]->status = outcome ? TaskStatus::kCompleted : TaskStatus::kFailed;
            state.record(i, outcome ? std::nullopt : std::optional<Error>(outcome.error()));
            runtime::record_ingestion_step_duration(name, options_.clock->now() - started);
            runtime::increment_ingestion_step(name, outcome ? "success" : "error");
          }
          // The token goes here, after the outcome is recorded, giving the
          // permits and video memory back.
        }));
      }
      // Waits for the whole batch, even if one node has already failed: its siblings run to their
      // end. It also means that nodes depending on a quick task start only after the slowest one
      // in the batch.
      for (auto& handle : running) {
        // The run itself never fails; a dropped run (pool shut down) cannot
        // happen while this loop owns the pool.
        Status joined = handle.wait();
        if (!joined) {
          scheduler_log()->error("DAG node run lost: {}", joined.error().message());
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (state.status(i) == TaskStatus::kFailed) fail_fast = true;
      }
      continue;
    }

    // Reached only when the pass had nothing to start. After a failure the loop normally ends here
    // in the same pass as the sweep, which left nothing pending.
    bool unfinished = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_terminal(state.status(i))) unfinished = true;
    }
    if (unfinished) {
      options_.clock->sleep_for(options_.idle_wait);
      continue;
    }
    break;
  }

  // The message leads with the causes, the tasks that failed and why; the
  // tasks skipped because of them only follow by name. A stored status and
  // a last line are read from their start, and a list sorted by name put
  // "Indexing: Skipped ..." before "Proxy: <the cause>".
  std::vector<std::string> causes;
  std::vector<std::string> skipped;
  // Statuses are copied before outcome_mu is taken. Reading them inside the block below would take
  // a status lock while holding the outcome lock, the reverse of the order the jobs use.
  std::vector<TaskStatus> statuses;
  for (std::size_t i = 0; i < n; ++i) statuses.push_back(state.status(i));
  {
    std::lock_guard lock(state.outcome_mu);
    for (const auto& [i, error] : state.outcomes) {
      if (!error) continue;
      if (statuses[i] == TaskStatus::kSkipped) {
        skipped.push_back(names[i]);
      } else {
        causes.push_back(fmt::format("{}: {}", names[i], error->message()));
      }
    }
  }
  if (causes.empty() && skipped.empty()) return ok();
  std::sort(causes.begin(), causes.end());
  std::sort(skipped.begin(), skipped.end());
  std::string message = fmt::format("{}", fmt::join(causes, " | "));
  // If Proxy failed with "no space", and Indexing and Titles were skipped, the message is "Proxy:
  // no space | not run: Indexing, Titles".
  if (!skipped.empty()) {
    message += fmt::format("{}not run: {}", message.empty() ? "" : " | ", fmt::join(skipped, ", "));
  }
  // The kind is kGeneric whatever the nodes returned, even for kCancelled; only their message
  // texts are carried on.
  return make_error(std::move(message), ErrorKind::kGeneric);
}

}  // namespace zarvo::ingestion::scheduler
