// A running (or finished) child process and the parent's ends of its
// streams. Destroying a Child that still runs kills it and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/exit_status.h"
#include "platform/process/pipe.h"

namespace zarvo::platform::process {

namespace detail {
struct ChildState;
}

// Everything a finished run produced.
struct Output {
  ExitStatus status = ExitStatus::from_code(0);
  std::string stdout_data;
  std::string stderr_data;
  // Bytes left out by a capture limit.
  std::size_t stdout_dropped = 0;
  std::size_t stderr_dropped = 0;
  // The time limit passed and the child was killed.
  bool timed_out = false;
};

class Child {
 public:
  explicit Child(std::unique_ptr<detail::ChildState> state);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // A descriptor that polls readable once the child has ended (its pidfd),
  // for waiting on the child and its pipes together; -1 when the kernel
  // has no pidfds. Owned by the Child.
  int exit_fd() const;

  // The processor time the child's threads have used so far, user and
  // system (in clock ticks, as /proc counts it); none once it has ended or
  // when /proc cannot tell.
  std::optional<std::uint64_t> cpu_ticks() const;

  // Pipe ends of Stdio::piped() streams; each can be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Conveniences over the pipes while they have not been taken.
  Status write_stdin(std::string_view data);
  void close_stdin();
  Result<LineRead> read_stdout_line(std::optional<Deadline> deadline = std::nullopt);

  // Blocks until the child ends and reaps it (for a Command with
  // own_process_group, killing what is left in its group first). Safe from
  // several threads.
  Result<ExitStatus> wait();
  // None when the child still runs after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // None when the child still runs; never blocks.
  Result<std::optional<ExitStatus>> try_wait();

  // Waits for the child, then for the reader threads of captured and
  // line-read streams. A failed read of a captured stream is an error:
  // "failed to read process stdout: {}" / "failed to read process stderr: {}".
  Result<Output> wait_with_output();

  // Waits for the reader threads of Stdio::lines() streams to reach the end
  // of their streams (every line has been delivered afterwards).
  void join_readers();

  // Sends SIGKILL. A child that has already been reaped is left alone.
  Status kill();
  // Sends any signal, with the same rule.
  Status signal(int signal_number);
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; reaps it.
  Result<ExitStatus> terminate_then_kill(std::chrono::milliseconds grace);

  // The Command's time limit ended the child.
  bool timed_out() const;

 private:
  std::unique_ptr<detail::ChildState> state_;
};

}  // namespace zarvo::platform::process
