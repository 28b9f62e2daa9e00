// Process-wide signal setup and signalling of processes known only by pid
// (for example children recorded in a file by an earlier run).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "base/result.h"

namespace zarvo::platform::process {

// Ignores SIGPIPE for the whole process, once; a write to a closed pipe then
// fails with EPIPE instead of ending the process. Children get the default
// disposition back before their program starts.
void ignore_sigpipe();

// The pid as pid_t when it names one process: 1 up to the kernel's pid_max.
// 0, negative and larger values (which kill(2) would take as a process group
// or as "every process") are refused with ErrorKind::kInvalidInput.
Result<pid_t> checked_pid(std::int64_t pid);

// Sends `signal_number` to a pid checked as above. A process that does not
// exist gives ErrorKind::kNotFound.
Status signal_pid(std::int64_t pid, int signal_number);

// Whether the process exists (also when it belongs to another user).
Result<bool> pid_exists(std::int64_t pid);

enum class StopOutcome {
  kAlreadyExited,  // nothing to signal
  kTerminated,     // ended within the grace period after SIGTERM
  kKilled,         // needed SIGKILL
};

// SIGTERM, up to `grace` for the process to end, then SIGKILL and up to
// `kill_wait` more. Uses a pidfd where the kernel offers one so that a pid
// reused meanwhile is never signalled. Errors: "failed to send SIGTERM to pid
// {}: ...", "failed to send SIGKILL to pid {}: ...", "process {} did not exit
// after force kill".
Result<StopOutcome> terminate_pid(std::int64_t pid, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds kill_wait =
                                      std::chrono::milliseconds(500));

}  // namespace zarvo::platform::process
