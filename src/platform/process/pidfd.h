// Thin wrappers over the Linux process file descriptor calls, which let us
// signal and wait for one exact process even after its pid is reused.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/result.h"
#include "platform/process/pipe.h"
#include "platform/process/unique_fd.h"

namespace zarvo::platform::process {

// A pidfd for `pid`; the error carries errno (ESRCH: no such process,
// ENOSYS: the kernel has no pidfds).
Result<UniqueFd> open_pidfd(pid_t pid, int* errno_out = nullptr);

// 0 on success, else errno.
int pidfd_signal(int pidfd, int signal_number);

// True once the process behind `pidfd` has ended; false when the deadline
// passed first. No deadline blocks.
Result<bool> wait_pidfd_exited(int pidfd, std::optional<Deadline> deadline);

}  // namespace zarvo::platform::process
