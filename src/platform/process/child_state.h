// Shared state of one child between its owner, its stream reader threads
// and its time-limit watchdog. Internal to the process layer.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "platform/process/exit_status.h"
#include "platform/process/pipe.h"
#include "platform/process/unique_fd.h"

namespace zarvo::platform::process::detail {

// A reader thread that drains one output stream.
struct StreamPump {
  std::thread thread;
  CapturedBytes captured;
  std::optional<Error> error;  // written by the thread, read after join
  // The thread ran out of memory while it kept what it read (under an
  // address-space limit): a flag, since no message can be made then.
  bool out_of_memory = false;  // written by the thread, read after join

  void join() {
    if (thread.joinable()) thread.join();
  }
};

struct ChildState {
  pid_t pid = -1;
  // Refers to this very process even after its pid is reused; invalid when
  // the kernel has no pidfd support.
  UniqueFd pidfd;
  // The child leads its own process group (its pid is the group's id); the
  // group is killed right before the child is reaped, while the unreaped
  // child still holds the id so that no other group can have it.
  bool own_group = false;

  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped
  bool timed_out = false;

  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;
  StreamPump stdout_pump;
  StreamPump stderr_pump;
  std::thread watchdog;

  // Reaps the child if it has ended; none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits until the child ends (and reaps it) or the deadline passes.
  Result<std::optional<ExitStatus>> wait_until(std::optional<Deadline> deadline);
  // Signals the child unless it has been reaped already.
  Status send_signal(int signal_number);
  void join_threads();
};

}  // namespace zarvo::platform::process::detail
