/*
 * Waits for, signals and cleans up a child process, with its pipes and reader threads, through one
 * ChildState. The waiting methods all go through ChildState::try_wait, which alone reaps the child
 * and stores its status, under the mutex. send_signal checks that status under the same mutex, so
 * a pid is not signalled once it has been reaped. Child mostly forwards to the state; a moved-from
 * Child has none and may only be destroyed or assigned to.
 */
#include "platform/process/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/process/child_state.h"
#include "platform/process/os_error.h"
#include "platform/process/pidfd.h"

namespace zarvo::platform::process {
namespace detail {
namespace {

// Used when there is a deadline but no pidfd; the child's end is then noticed up to about this
// much late.
constexpr auto kFallbackPollInterval = std::chrono::milliseconds(10);

Error wait_error(int err) {
  return Error(fmt::format("failed to wait for process: {}", os_error_text(err)), ErrorKind::kIo);
}

}  // namespace

Result<std::optional<ExitStatus>> ChildState::try_wait() {
  std::lock_guard lock(mu);
  // A child can be reaped only once, so later calls and other threads get the stored status.
  if (status) return status;
  if (own_group) {
    siginfo_t info{};
    int r = 0;
    do {
      // WNOWAIT leaves the ended child unreaped, which keeps its pid, also the group's id, from
      // being reused until the kill below is done. Reaping first could let the signal reach an
      // unrelated group.
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(wait_error(errno));
    // With WNOHANG, waitid also returns 0 for a child that still runs; si_pid left at zero tells
    // the two apart.
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    // Ended, not reaped: what it left running in its group goes with it.
    (void)::kill(-pid, SIGKILL);
  }
  int raw = 0;
  pid_t r;
  do {
    // WNOHANG matters because the mutex is held: a blocking wait here would keep send_signal out.
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(wait_error(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status = ExitStatus::from_wait_status(raw);
  return status;
}

// Gives none only when the deadline passes. try_wait runs first on each pass, so a child that has
// already ended is reported even if the deadline is over. The mutex is not held while sleeping or
// blocking, so another thread can signal the child meanwhile.
Result<std::optional<ExitStatus>> ChildState::wait_until(std::optional<Deadline> deadline) {
  while (true) {
    ZARVO_ASSIGN_OR_RETURN(auto done, try_wait());
    if (done) return done;
    if (pidfd) {
      ZARVO_ASSIGN_OR_RETURN(bool exited, wait_pidfd_exited(pidfd.get(), deadline));
      if (!exited) return std::optional<ExitStatus>();
      continue;  // reaped by try_wait on the next pass
    }
    if (!deadline) {
      // Wait without reaping, so reaping stays under the lock and a pid
      // cannot be reused while another thread may still signal it.
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      if (r < 0 && errno != EINTR && errno != ECHILD) return std::unexpected(wait_error(errno));
      if (r < 0 && errno == ECHILD) {
        // ECHILD usually means another thread reaped the child in between. Taking the lock waits
        // until that thread has stored the status, which the next pass returns; if there is none,
        // the status cannot be had any more.
        std::lock_guard lock(mu);
        if (!status) return std::unexpected(wait_error(ECHILD));
      }
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return std::optional<ExitStatus>();
    // Sleeps no longer than the time left: with 4 ms to go it sleeps 4 ms, not 10.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kFallbackPollInterval,
                                                                    *deadline - now));
  }
}

Status ChildState::send_signal(int signal_number) {
  // Held across the check and the signal, so try_wait cannot reap the child between them.
  std::lock_guard lock(mu);
  if (status) return ok();  // reaped: the pid may belong to someone else now
  int err = 0;
  if (pidfd) {
    err = pidfd_signal(pidfd.get(), signal_number);
  } else if (::kill(pid, signal_number) != 0) {
    err = errno;
  }
  if (err == 0 || err == ESRCH) return ok();  // ESRCH: ended, not reaped yet
  return std::unexpected(os_error(err));
}

void ChildState::join_threads() {
  stdout_pump.join();
  stderr_pump.join();
  // The watchdog thread may not have been started, and joining a thread that is not joinable is an
  // error.
  if (watchdog.joinable()) watchdog.join();
}

}  // namespace detail

Child::Child(std::unique_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Takes over the old state and is destroyed at the end of this block, so the old child is
    // killed if need be and reaped before the new state moves in. The self-assignment check keeps
    // a Child from ending its own process.
    Child discarded(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  auto done = state_->try_wait();
  // A failed try_wait is treated like a running child. Errors are dropped from here on, as a
  // destructor cannot report them.
  if (!done || !*done) {
    (void)state_->send_signal(SIGKILL);
    (void)state_->wait_until(std::nullopt);
  }
  state_->stdin_pipe.reset();
  // Joined before state_ is freed, so the threads do not outlive it.
  state_->join_threads();
}

pid_t Child::pid() const { return state_->pid; }

int Child::exit_fd() const { return state_->pidfd ? state_->pidfd.get() : -1; }

std::optional<std::uint64_t> Child::cpu_ticks() const {
  std::ifstream in("/proc/" + std::to_string(state_->pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after it start behind its last closing parenthesis, with the state
  // (field 3) first. Fields 14 and 15 are the user and system time.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  std::uint64_t total = 0;
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // At the last field find gives npos, which min turns into the remaining length.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view text = rest.substr(0, end);
    if (text.empty()) return std::nullopt;
    // An ended child keeps its stat file until it is reaped, so the state letter has to be checked
    // as well.
    if (field == 3 && (text == "Z" || text == "X" || text == "x")) return std::nullopt;
    if (field >= 14) {
      std::uint64_t ticks = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
      // The whole field must be a number; times of 120 and 30 add up to 150.
      if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
      total += ticks;
    }
    rest.remove_prefix(end);
  }
  return total;
}

// exchange leaves an empty optional behind, so a second take gives none and write_stdin then
// reports that stdin is not piped.
std::optional<PipeWriter> Child::take_stdin() { return std::exchange(state_->stdin_pipe, {}); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(state_->stdout_pipe, {}); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(state_->stderr_pipe, {}); }

Status Child::write_stdin(std::string_view data) {
  if (!state_->stdin_pipe) return make_error("child stdin is not piped", ErrorKind::kInvalidInput);
  return state_->stdin_pipe->write_all(data);
}

void Child::close_stdin() { state_->stdin_pipe.reset(); }

Result<LineRead> Child::read_stdout_line(std::optional<Deadline> deadline) {
  if (!state_->stdout_pipe) {
    return make_error("child stdout is not piped", ErrorKind::kInvalidInput);
  }
  return state_->stdout_pipe->read_line(deadline);
}

Result<ExitStatus> Child::wait() {
  ZARVO_ASSIGN_OR_RETURN(auto status, state_->wait_until(std::nullopt));
  // Without a deadline wait_until returns a status or an error, so there is a value to
  // dereference.
  return *status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  return state_->wait_until(std::chrono::steady_clock::now() + timeout);
}

Result<std::optional<ExitStatus>> Child::try_wait() { return state_->try_wait(); }

Result<Output> Child::wait_with_output() {
  // A child that reads to the end of its input would otherwise not finish, and the wait below
  // would not return.
  state_->stdin_pipe.reset();
  ZARVO_ASSIGN_OR_RETURN(ExitStatus status, wait());
  // The pumps' results are read without a lock below, so their threads must have finished first.
  join_readers();
  for (const auto* pump : {&state_->stdout_pump, &state_->stderr_pump}) {
    if (pump->out_of_memory) {
      return make_error(fmt::format("out of memory while reading the process's {}",
                                    pump == &state_->stdout_pump ? "standard output" : "standard error"),
                        ErrorKind::kInternal);
    }
  }
  if (state_->stdout_pump.error) {
    return std::unexpected(
        state_->stdout_pump.error->with_context("failed to read process stdout"));
  }
  if (state_->stderr_pump.error) {
    return std::unexpected(
        state_->stderr_pump.error->with_context("failed to read process stderr"));
  }
  Output out;
  out.status = status;
  // The captured text is moved out, so only the first call delivers it.
  out.stdout_data = std::move(state_->stdout_pump.captured.data);
  out.stdout_dropped = state_->stdout_pump.captured.dropped_bytes;
  out.stderr_data = std::move(state_->stderr_pump.captured.data);
  out.stderr_dropped = state_->stderr_pump.captured.dropped_bytes;
  out.timed_out = timed_out();
  return out;
}

void Child::join_readers() {
  state_->stdout_pump.join();
  state_->stderr_pump.join();
}

Status Child::kill() { return state_->send_signal(SIGKILL); }

Status Child::signal(int signal_number) { return state_->send_signal(signal_number); }

// If the child ends just after the grace period, the SIGKILL does no harm: send_signal accepts an
// ended child, and wait returns the status it really ended with.
Result<ExitStatus> Child::terminate_then_kill(std::chrono::milliseconds grace) {
  ZARVO_TRY(state_->send_signal(SIGTERM));
  ZARVO_ASSIGN_OR_RETURN(auto status, wait_for(grace));
  if (status) return *status;
  ZARVO_TRY(state_->send_signal(SIGKILL));
  return wait();
}

bool Child::timed_out() const {
  // Takes the state's mutex because the flag can change while other threads work on the same
  // child.
  std::lock_guard lock(state_->mu);
  return state_->timed_out;
}

}  // namespace zarvo::platform::process
