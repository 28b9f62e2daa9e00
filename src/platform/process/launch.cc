// fork/exec of a Command. Between fork and exec the child runs only
// async-signal-safe calls on data prepared by the parent beforehand.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/log.h"
#include "concurrency/priority.h"
#include "platform/process/child_state.h"
#include "platform/process/command.h"
#include "platform/process/os_error.h"
#include "platform/process/pidfd.h"
#include "platform/process/signals.h"
#include "platform/process/spawner.h"

namespace zarvo::platform::process {
namespace {

constexpr const char* kLogTarget = "zarvo::platform::process";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Leaves err alone when the file is missing or not a regular one, and sets it to EACCES when the
// file is there but may not be run. A search that finds nothing usable thus reports "permission
// denied" if a candidate was blocked, and ENOENT otherwise.
bool is_executable_file(const std::string& path, int& err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// The file exec will run: `program` itself when it names a path, otherwise
// the first executable regular file on the child's PATH.
Result<std::string> resolve_program(const std::string& program,
                                    const std::map<std::string, std::string>& env) {
  if (program.empty()) return std::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string search = it != env.end() ? it->second : kDefaultPath;
  int err = ENOENT;
  std::size_t start = 0;
  // The <= gives an empty last entry its turn: "/bin:" has five characters, so after "/bin" a pass
  // runs with start 5 and yields "./" plus the program name.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate, err)) return candidate;
    start = end + 1;
  }
  return std::unexpected(os_error(err));
}

// The descriptor the child gets for one stream, and the parent's end.
struct StreamSetup {
  UniqueFd child_end;  // invalid: inherit
  std::optional<UniqueFd> parent_end;
};

Result<UniqueFd> open_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  UniqueFd owned(fd);
  // 0 to 2 can be free when this process has its own standard streams closed. exec_child() calls
  // dup2() onto those numbers, so a source there could be overwritten before its turn, or already
  // sit on its target and keep close-on-exec, which dup2() onto itself does not clear.
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(os_error(errno));
  return UniqueFd(moved);
}

Result<StreamSetup> setup_stream(const Stdio& mode, bool is_input) {
  StreamSetup setup;
  switch (mode.kind()) {
    case Stdio::Kind::kInherit:
      return setup;
    case Stdio::Kind::kNull: {
      ZARVO_ASSIGN_OR_RETURN(setup.child_end, open_dev_null());
      return setup;
    }
    case Stdio::Kind::kLines:
    case Stdio::Kind::kCapture:
      if (is_input) {
        return make_error("standard input can only be inherited, null or piped",
                          ErrorKind::kInvalidInput);
      }
      [[fallthrough]];
    case Stdio::Kind::kPipe: {
      ZARVO_ASSIGN_OR_RETURN(PipeEnds ends, make_pipe());
      setup.child_end = is_input ? std::move(ends.read) : std::move(ends.write);
      setup.parent_end = is_input ? std::move(ends.write) : std::move(ends.read);
      return setup;
    }
  }
  return setup;
}

// Everything the child needs, prepared before fork.
struct ExecPlan {
  std::string path;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  // argv and envp point into the two storage vectors, so those must be complete before the
  // pointers are taken: a vector that grows moves its strings, and a short string keeps its text
  // inside itself.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool has_cwd = false;
  std::optional<concurrency::PriorityLevel> caller_priority;
  std::optional<int> nice;
  std::optional<rlim_t> address_space;
  bool own_group = false;
  int stdio[3] = {-1, -1, -1};
  int error_fd = -1;
  pid_t parent_pid = -1;
};

[[noreturn]] void exec_child(const ExecPlan& plan) {
  // No tool may outlive this process. The signal survives exec; a parent
  // that died before it was set has already handed the child to another
  // process, which getppid() shows.
  int err = 0;
  // The signal is tied to the thread that forked, not to the whole process: a fork from a
  // short-lived thread would get the child killed when that thread ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  if (err == 0 && ::getppid() != plan.parent_pid) ::_exit(127);

  // An ignored signal stays ignored across exec. Without the reset, a tool started while SIGPIPE
  // is ignored would see EPIPE on a closed pipe instead of being ended.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);

  for (int target = 0; target < 3 && err == 0; ++target) {
    int fd = plan.stdio[target];
    if (fd >= 0 && ::dup2(fd, target) < 0) err = errno;  // dup2 clears close-on-exec
  }
  if (err == 0 && plan.own_group && ::setpgid(0, 0) != 0) err = errno;
  if (err == 0 && plan.has_cwd && ::chdir(plan.cwd.c_str()) != 0) err = errno;
  if (err == 0 && plan.caller_priority) concurrency::set_current_thread_priority(*plan.caller_priority);
  // Comes after the caller's priority so that an explicit niceness has the last word.
  if (err == 0 && plan.nice) (void)::setpriority(PRIO_PROCESS, 0, *plan.nice);
  if (err == 0 && plan.address_space) {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) err = errno;
    // Limits are only ever lowered. With a hard limit of 4 GiB and a soft one of 3 GiB, asking for
    // 2 GiB sets both to 2 GiB, while asking for 8 GiB changes neither; a soft limit already under
    // the new hard one is kept.
    if (err == 0 && (limit.rlim_max == RLIM_INFINITY || *plan.address_space < limit.rlim_max)) {
      limit.rlim_max = *plan.address_space;
    }
    if (err == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_max < limit.rlim_cur)) {
      limit.rlim_cur = limit.rlim_max;
    }
    if (err == 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) err = errno;
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    err = errno;
  }
  ssize_t ignored = ::write(plan.error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Reads the exec outcome: 0 when the program started, else its errno.
int read_exec_result(int fd) {
  int err = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&err);
  // Blocks until the child writes or until no write end is open. A successful exec closes the
  // child's copy, so end of file with nothing read means the program started; launch() must have
  // closed its own copy first or this would never return.
  while (got < sizeof err) {
    ssize_t n = ::read(fd, bytes + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

void reap_blocking(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

void name_thread(std::thread& thread, const char* name) {
  ::pthread_setname_np(thread.native_handle(), name);
}

// Moves the reader into a new thread that drains the stream, so the child does not stall on a full
// pipe. The thread holds pump by reference, so pump must stay in place until the thread is joined;
// the limit or callback is taken out of mode here, as mode belongs to the caller.
void start_pump(detail::StreamPump& pump, PipeReader reader, const Stdio& mode,
                const char* thread_name) {
  if (mode.kind() == Stdio::Kind::kCapture) {
    pump.thread = std::thread([&pump, reader = std::move(reader), limit = mode.limit()]() mutable {
      // An allocation that fails here would otherwise end the whole
      // process from a thread nobody waits on.
      try {
        auto bytes = reader.read_to_end(limit);
        if (bytes) {
          pump.captured = std::move(*bytes);
        } else {
          pump.error = bytes.error();
        }
      } catch (const std::bad_alloc&) {
        pump.out_of_memory = true;
      }
    });
  } else {
    pump.thread = std::thread([&pump, reader = std::move(reader),
                               callback = mode.callback()]() mutable {
      try {
        while (true) {
          auto line = reader.read_line();
          if (!line) {
            pump.error = line.error();
            return;
          }
          if (line->is_end()) return;
          // bad_alloc derives from std::exception, so it is caught first and passed on to the
          // outer handler. Another standard exception costs only that line, and reading goes on so
          // that the pipe keeps draining.
          try {
            (*callback)(line->line);
          } catch (const std::bad_alloc&) {
            throw;
          } catch (const std::exception& e) {
            ZARVO_WARN(kLogTarget, "child output line handler failed: {}", e.what());
          }
        }
      } catch (const std::bad_alloc&) {
        pump.out_of_memory = true;
      }
    });
  }
  name_thread(pump.thread, thread_name);
}

void start_watchdog(detail::ChildState& state, std::chrono::milliseconds limit) {
  // The clock starts here, after the exec has been confirmed, so time spent starting the child
  // does not count.
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  state.watchdog = std::thread([&state, deadline] {
    auto done = state.wait_until(deadline);
    if (!done || *done) return;
    {
      std::lock_guard lock(state.mu);
      // Set before the signal, so that whoever sees the child die of it already finds the flag.
      state.timed_out = true;
    }
    (void)state.send_signal(SIGKILL);
  });
  name_thread(state.watchdog, "proc-timelimit");
}

}  // namespace

// Prepares everything, forks, waits for the exec outcome and only then builds the Child. Failures
// before the fork leave no process behind, a failed exec is reaped here, and after that the Child
// owns the process.
Result<Child> launch(const Command& command, Stdio in, Stdio out, Stdio err) {
  ignore_sigpipe();
  auto env = command.environment_map();
  ExecPlan plan;
  ZARVO_ASSIGN_OR_RETURN(plan.path, resolve_program(command.program_, env));
  plan.argv_storage = command.argv();
  for (auto& a : plan.argv_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (const auto& [key, value] : env) plan.env_storage.push_back(key + "=" + value);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (command.cwd_) {
    plan.cwd = command.cwd_->string();
    plan.has_cwd = true;
  }
  plan.nice = command.nice_;
  if (command.address_space_) plan.address_space = static_cast<rlim_t>(*command.address_space_);
  plan.own_group = command.own_group_;
  // The spawner thread runs at normal priority; the child takes its caller's.
  if (!command.normal_priority_) plan.caller_priority = concurrency::current_thread_priority();

  ZARVO_ASSIGN_OR_RETURN(StreamSetup in_setup, setup_stream(in, true));
  ZARVO_ASSIGN_OR_RETURN(StreamSetup out_setup, setup_stream(out, false));
  ZARVO_ASSIGN_OR_RETURN(StreamSetup err_setup, setup_stream(err, false));
  plan.stdio[0] = in_setup.child_end.get();
  plan.stdio[1] = out_setup.child_end.get();
  plan.stdio[2] = err_setup.child_end.get();
  ZARVO_ASSIGN_OR_RETURN(PipeEnds exec_result, make_pipe());
  plan.error_fd = exec_result.write.get();

  // The spawner thread forks with every signal blocked, so no handler of
  // ours runs in the child before exec; the child clears the mask right
  // before exec.
  plan.parent_pid = ::getpid();
  ZARVO_ASSIGN_OR_RETURN(const pid_t pid, detail::fork_on_spawner_thread([&plan] { exec_child(plan); }));

  // The child has its own copies by now. An output write end kept open here would keep the pump
  // threads from ever seeing end of file, and with the error pipe's write end open the read below
  // would block for good.
  in_setup.child_end.reset();
  out_setup.child_end.reset();
  err_setup.child_end.reset();
  exec_result.write.reset();
  if (int exec_errno = read_exec_result(exec_result.read.get()); exec_errno != 0) {
    reap_blocking(pid);
    return std::unexpected(os_error(exec_errno));
  }

  auto state = std::make_unique<detail::ChildState>();
  state->pid = pid;
  // The child set its group before exec, which has happened by now.
  state->own_group = plan.own_group;
  // A failure here is tolerated and leaves pidfd invalid. The child has not been reaped yet, so
  // its pid still names this process.
  if (auto pidfd = open_pidfd(pid)) state->pidfd = std::move(*pidfd);
  if (in_setup.parent_end) state->stdin_pipe.emplace(std::move(*in_setup.parent_end));
  detail::ChildState& s = *state;  // stays put: the Child owns it by pointer
  Child child(std::move(state));
  // std::thread throws system_error when the system refuses a new thread. The child is already
  // running by then, so the Child must exist before the first pump starts.
  try {
    if (out_setup.parent_end) {
      PipeReader reader(std::move(*out_setup.parent_end));
      if (out.kind() == Stdio::Kind::kPipe) {
        s.stdout_pipe.emplace(std::move(reader));
      } else {
        start_pump(s.stdout_pump, std::move(reader), out, "proc-stdout");
      }
    }
    if (err_setup.parent_end) {
      PipeReader reader(std::move(*err_setup.parent_end));
      if (err.kind() == Stdio::Kind::kPipe) {
        s.stderr_pipe.emplace(std::move(reader));
      } else {
        start_pump(s.stderr_pump, std::move(reader), err, "proc-stderr");
      }
    }
    if (command.timeout_) start_watchdog(s, *command.timeout_);
  } catch (const std::system_error& e) {
    // The Child's destructor kills and reaps what was started.
    return make_errorf(ErrorKind::kInternal, "failed to start a process reader thread: {}",
                       e.what());
  }
  return child;
}

}  // namespace zarvo::platform::process
