/*
 * Signals a process and waits for its end through a file descriptor, with raw system calls for
 * opening and signalling and poll() for the wait. The descriptor turns readable when the process
 * ends; polling does not reap it, so a waitpid() is still due afterwards.
 */
#include "platform/process/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/process/os_error.h"

namespace zarvo::platform::process {

Result<UniqueFd> open_pidfd(pid_t pid, int* errno_out) {
  // PIDFD_NONBLOCK is not needed: we only poll and signal through it.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    int err = errno;
    if (errno_out) *errno_out = err;
    return std::unexpected(os_error(err));
  }
  // pidfd_open always sets close-on-exec.
  return UniqueFd(static_cast<int>(fd));
}

int pidfd_signal(int pidfd, int signal_number) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0) return 0;
  return errno;
}

Result<bool> wait_pidfd_exited(int pidfd, std::optional<Deadline> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of ending early. The cap of 1 << 30 ms,
      // about 12 days, keeps the int in range; a later deadline just takes another turn of the
      // loop.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n > 0) return true;
    if (timeout_ms == 0) return false;
  }
}

}  // namespace zarvo::platform::process
