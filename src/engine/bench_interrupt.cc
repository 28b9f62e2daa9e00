#include "engine/bench_interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"

namespace zarvo::engine {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::visual_search_bench";

// How often the waiting thread looks at its own stop flag and the grace
// deadline; a signal itself ends the wait at once.
constexpr long kTickNanoseconds = 100'000'000;

// SIGHUP is a closed terminal or ssh session: the run is stopped and
// tidied as for the other two, where the default action would end it with
// its video 'pending' and the database's write-ahead log beside it.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::unique_ptr<BenchInterrupt> BenchInterrupt::start(Options options) {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<BenchInterrupt> interrupt(new BenchInterrupt(options));
  interrupt->waiter_ = std::thread([raw = interrupt.get()] { raw->wait_loop(); });
  ::pthread_setname_np(interrupt->waiter_.native_handle(), "zarvo-interrupt");
  return interrupt;
}

BenchInterrupt::~BenchInterrupt() {
  stopping_.store(true);
  if (waiter_.joinable()) waiter_.join();
}

void BenchInterrupt::set_stopper(std::function<void()> stop, std::string line_if_abandoned) {
  std::lock_guard lock(mu_);
  stopper_ = std::move(stop);
  line_ = std::move(line_if_abandoned);
}

void BenchInterrupt::clear_stopper(std::string line_if_stopped) {
  std::lock_guard lock(mu_);
  stopper_ = nullptr;
  line_ = std::move(line_if_stopped);
}

std::optional<int> BenchInterrupt::received() const {
  const int signal_number = received_.load();
  if (signal_number == 0) return std::nullopt;
  return signal_number;
}

std::string BenchInterrupt::signal_name() const {
  switch (received_.load()) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGINT";
  }
}

int BenchInterrupt::exit_status() const { return 128 + (received_.load() == 0 ? SIGINT : received_.load()); }

std::string BenchInterrupt::stopped_line(std::string_view rest) const {
  return fmt::format("ostrevane: stopped by {} {}", signal_name(), rest);
}

void BenchInterrupt::exit_now(std::string_view rest) const {
  // The stop line is the last line on standard error: threads still at
  // work (a stage noticing the cancel, a child's reader) would log after
  // it, so from here on they write to /dev/null and the line goes to a
  // copy of the real standard error.
  base::logger(kLogTarget)->flush();
  std::fflush(stderr);
  int out = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out >= 0 && null >= 0 && ::dup2(null, STDERR_FILENO) < 0) out = -1;
  if (out < 0) out = STDERR_FILENO;
  const std::string line = stopped_line(rest) + "\n";
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(out, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  end_by_signal();
}

void BenchInterrupt::end_by_signal() const {
  base::logger(kLogTarget)->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const int signal_number = received_.load() == 0 ? SIGINT : received_.load();
  // The signal's own action, taken again: the process ends as killed by it
  // and not with an exit status, so that a shell running it stops too (a
  // shell carries on after a child that exited, even with 130).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  // Not reached unless the signal could not end the process.
  ::_exit(exit_status());
}

void BenchInterrupt::wait_loop() {
  const sigset_t set = stop_signals();
  const timespec tick{0, kTickNanoseconds};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!stopping_.load()) {
    siginfo_t info{};
    const int got = ::sigtimedwait(&set, &info, &tick);
    if (got > 0) {
      std::unique_lock lock(mu_);
      if (received_.exchange(got) != 0 || !stopper_) {
        const std::string line = line_;
        lock.unlock();
        exit_now(line);
      }
      ZARVO_INFO(kLogTarget, "{} received: stopping the run", signal_name());
      stopper_();
      deadline = std::chrono::steady_clock::now() + options_.stop_grace;
      continue;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      std::unique_lock lock(mu_);
      // A run that has returned is tidying up on its own: no deadline then.
      if (!stopper_) {
        deadline.reset();
        continue;
      }
      const std::string line = line_;
      lock.unlock();
      exit_now(line);
    }
  }
}

}  // namespace zarvo::engine
