/*
 * Signals processes known only by number and waits for them to end. Each pid passes one range
 * check before it reaches kill(2) or a pidfd, so zero and negative numbers stop there. Stopping a
 * process opens a pidfd if it can and uses that descriptor for both signals and both waits; a
 * descriptor of -1 switches the helpers to kill(2) and to polling by pid.
 */
#include "platform/process/signals.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process/os_error.h"
#include "platform/process/pidfd.h"

namespace zarvo::platform::process {
namespace {

// Upper bound of pid_max on 64-bit Linux (PID_MAX_LIMIT).
constexpr std::int64_t kPidMaxLimit = 4194304;
// With a 60 ms limit the probes fall at about 0, 25, 50 and 75 ms, so a wait by pid can overrun
// its deadline by up to one interval.
constexpr auto kProbeInterval = std::chrono::milliseconds(25);

// Read once and kept; a missing, unparsable or out-of-range value falls back to the upper bound.
std::int64_t pid_max() {
  static const std::int64_t value = [] {
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::int64_t v = 0;
    if (in >> v && v > 0 && v <= kPidMaxLimit) return v;
    return kPidMaxLimit;
  }();
  return value;
}

// Sends a signal through a pidfd when there is one, else by pid; 0 or errno.
int send(int pidfd, pid_t pid, int signal_number) {
  if (pidfd >= 0) return pidfd_signal(pidfd, signal_number);
  return ::kill(pid, signal_number) == 0 ? 0 : errno;
}

// Without a pidfd: probe with signal 0 until the deadline; EPERM means the
// process exists under another user.
bool wait_gone_by_probe(pid_t pid, Deadline deadline) {
  while (true) {
    // A zombie still answers signal 0, so a child that nobody has reaped counts as present here.
    if (::kill(pid, 0) != 0 && errno != EPERM) return true;
    // Tested after the probe, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeInterval);
  }
}

Result<bool> wait_gone(int pidfd, pid_t pid, std::chrono::milliseconds limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  if (pidfd >= 0) return wait_pidfd_exited(pidfd, deadline);
  return wait_gone_by_probe(pid, deadline);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

Result<pid_t> checked_pid(std::int64_t pid) {
  // Compared in 64 bits before the cast below: 4294967297 is refused here, where narrowing first
  // would turn it into pid 1.
  if (pid <= 0 || pid > pid_max()) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "refusing to signal pid {}: not a valid process id", pid);
  }
  return static_cast<pid_t>(pid);
}

Status signal_pid(std::int64_t pid, int signal_number) {
  ZARVO_ASSIGN_OR_RETURN(pid_t checked, checked_pid(pid));
  if (::kill(checked, signal_number) != 0) return std::unexpected(os_error(errno));
  return ok();
}

Result<bool> pid_exists(std::int64_t pid) {
  ZARVO_ASSIGN_OR_RETURN(pid_t checked, checked_pid(pid));
  if (::kill(checked, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return std::unexpected(os_error(errno));
}

Result<StopOutcome> terminate_pid(std::int64_t pid, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds kill_wait) {
  ZARVO_ASSIGN_OR_RETURN(pid_t checked, checked_pid(pid));
  int open_errno = 0;
  // Opened before the first signal, so that SIGTERM, the wait and SIGKILL all concern the same
  // process. A failure other than ESRCH is not fatal: the work goes on by pid.
  auto pidfd = open_pidfd(checked, &open_errno);
  if (!pidfd && open_errno == ESRCH) return StopOutcome::kAlreadyExited;
  int fd = pidfd ? pidfd->get() : -1;

  int err = send(fd, checked, SIGTERM);
  if (err == ESRCH) return StopOutcome::kAlreadyExited;
  if (err != 0) {
    return make_errorf(ErrorKind::kIo, "failed to send SIGTERM to pid {}: {}", checked,
                       os_error_text(err));
  }
  ZARVO_ASSIGN_OR_RETURN(bool gone, wait_gone(fd, checked, grace));
  if (gone) return StopOutcome::kTerminated;

  err = send(fd, checked, SIGKILL);
  // It ended between the wait and this signal, so SIGTERM did the job and the outcome is not
  // kKilled.
  if (err == ESRCH) return StopOutcome::kTerminated;
  if (err != 0) {
    return make_errorf(ErrorKind::kIo, "failed to send SIGKILL to pid {}: {}", checked,
                       os_error_text(err));
  }
  // SIGKILL cannot be caught, but a process stuck in an uninterruptible kernel call can outlast
  // this wait, hence the timeout error.
  ZARVO_ASSIGN_OR_RETURN(gone, wait_gone(fd, checked, kill_wait));
  if (gone) return StopOutcome::kKilled;
  return make_errorf(ErrorKind::kTimeout, "process {} did not exit after force kill", checked);
}

}  // namespace zarvo::platform::process
