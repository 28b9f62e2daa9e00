// wait_all_or_first_error: runs several Status-returning tasks at once and
// returns at the first failure, cancelling the rest, or ok once all succeed.
#pragma once

#include <functional>
#include <vector>

#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "concurrency/cancel_token.h"

namespace zarvo::concurrency {

// A task gets a token that fires when a sibling fails or `cancel` fires; it
// should stop early when it sees it. Tasks run on `pool` (the process-wide
// blocking pool when null). The call returns as soon as the outcome is known,
// so tasks still running must own what they touch: capture by value or
// shared_ptr. Errors: the first task error; kCancelled when `cancel` fires
// first; an exception thrown by a task counts as its error.
using CancellableTask = std::move_only_function<Status(const CancelToken&)>;
Status wait_all_or_first_error(std::vector<CancellableTask> tasks,
                               const CancelToken* cancel = nullptr, BlockingPool* pool = nullptr);

}  // namespace zarvo::concurrency
