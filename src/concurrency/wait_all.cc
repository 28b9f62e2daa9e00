/*
 * Runs a group of tasks on a blocking pool until all have finished, one has failed or the group is
 * cancelled. Each queued closure co-owns a Join, where finish counts it off, keeps the first error
 * and cancels the siblings. The caller may return while tasks still run against that Join.
 */
#include "concurrency/wait_all.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "concurrency/cond_var.h"

namespace zarvo::concurrency {
namespace {

// Shared by the caller and the tasks, which may outlive the call.
struct Join {
  std::mutex mu;
  CondVar cv;
  std::size_t remaining = 0;
  std::optional<Error> first_error;
  CancelToken siblings;
};

void finish(Join& join, Status outcome) {
  bool failed_first = false;
  {
    std::lock_guard<std::mutex> guard(join.mu);
    --join.remaining;
    if (!outcome && !join.first_error) {
      join.first_error = std::move(outcome.error());
      failed_first = true;
    }
    join.cv.notify_all();
  }
  // Runs after mu is released, because the wake callback registered on siblings takes mu itself.
  if (failed_first) join.siblings.cancel();
}

// Turns exceptions into errors so that finish still runs; a missed count would keep remaining
// above zero.
Status run_guarded(CancellableTask& task, const CancelToken& token) {
  try {
    return task(token);
  } catch (const std::exception& e) {
    return make_errorf(ErrorKind::kInternal, "task failed with an exception: {}", e.what());
  } catch (...) {
    return make_error("task failed with an unknown exception", ErrorKind::kInternal);
  }
}

}  // namespace

Status wait_all_or_first_error(std::vector<CancellableTask> tasks, const CancelToken* cancel,
                               BlockingPool* pool) {
  if (tasks.empty()) return ok();
  if (pool == nullptr) pool = &default_blocking_pool();
  auto join = std::make_shared<Join>();
  join->siblings = cancel != nullptr ? cancel->child() : CancelToken();
  join->remaining = tasks.size();
  for (CancellableTask& task : tasks) {
    Status queued = pool->execute([join, task = std::move(task)]() mutable {
      finish(*join, run_guarded(task, join->siblings));
    });
    // A refused task is counted off here: of three, remaining drops to two, and the refusal, if
    // the first error, cancels the others.
    if (!queued) finish(*join, std::unexpected(queued.error()));
  }
  // Registered before the lock is taken: an already-cancelled token runs the
  // callback at once, and the callback takes the lock.
  CancelRegistration wake =
      wake_on_cancel(&join->siblings, join->mu, [&join = *join] { join.cv.notify_all(); });
  std::unique_lock<std::mutex> lock(join->mu);
  join->cv.wait(lock, [&] {
    return join->remaining == 0 || join->first_error || join->siblings.is_cancelled();
  });
  // Tested before the count, because a failing last task also leaves remaining at 0.
  if (join->first_error) return std::unexpected(*join->first_error);
  if (join->remaining == 0) return ok();
  return make_error("cancelled", ErrorKind::kCancelled);
}

}  // namespace zarvo::concurrency
