// The thread that forks every child of this process. Linux sends a child's
// parent-death signal when the thread that forked it ends, not when the
// process does, so a child forked by a short-lived worker thread would be
// killed with that thread. Forking from one thread that lives as long as the
// process makes the signal mean what it should: the parent process is gone.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/result.h"

namespace zarvo::platform::process::detail {

// Forks on the spawner thread (started on first use) and runs `child_main`
// in the child, which must not return and may only make async-signal-safe
// calls. The child starts with every signal blocked. Returns the child's pid,
// or the system's error for fork.
Result<pid_t> fork_on_spawner_thread(const std::function<void()>& child_main);

}  // namespace zarvo::platform::process::detail
