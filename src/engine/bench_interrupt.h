// Ctrl-C (SIGINT), SIGTERM and SIGHUP (a closed terminal) during an
// ostrevane run. Without a handler the process would end at once, saying
// nothing and leaving its partial proxy, its 'pending' video row and its
// vector rows for the next run.
// Here a signal asks the run going on to stop (the ingestion's own
// cancellation), so that it removes what it wrote, and the program then
// says in one line what was stopped and what was tidied, and ends by the
// signal itself. A run that does not stop within a grace period, or a
// second signal, ends the process at once, with a line that says the next
// run tidies up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zarvo::engine {

class BenchInterrupt {
 public:
  struct Options {
    // How long a run asked to stop may take before the process ends anyway.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(30)};
  };

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every thread
  // started after it inherits the block and only the waiting thread takes
  // them, then starts that thread. Call first thing in main, before any
  // other thread exists. Children get an empty mask before their program
  // starts (platform/process), so a tool still dies of the terminal's
  // Ctrl-C.
  static std::unique_ptr<BenchInterrupt> start(Options options);
  static std::unique_ptr<BenchInterrupt> start() { return start(Options{}); }
  // Stops and joins the waiting thread.
  ~BenchInterrupt();
  BenchInterrupt(const BenchInterrupt&) = delete;
  BenchInterrupt& operator=(const BenchInterrupt&) = delete;

  // During the ingestion: a signal calls `stop` (once, on the waiting
  // thread; it must not block) and the run is expected to return and tidy
  // up. When it has not returned within the grace period, or a second
  // signal comes, the process ends with `line_if_abandoned`. `stop` runs
  // under the lock these calls take, so once one returns a replaced stopper
  // is not running.
  void set_stopper(std::function<void()> stop, std::string line_if_abandoned);
  // (The lines here and below are the `rest` of stopped_line.)
  // Outside the ingestion: a signal ends the process at once with
  // `line_if_stopped` (what stopping there leaves).
  void clear_stopper(std::string line_if_stopped);

  // The signal taken, if any: the run's end is then reported as stopped.
  std::optional<int> received() const;
  // "SIGINT", "SIGTERM" or "SIGHUP".
  std::string signal_name() const;
  // The status a process ended by the signal has for its shell: 128 + the
  // signal's number (130 for SIGINT).
  int exit_status() const;

  // The one line of a stopped run: "ostrevane: stopped by SIGINT " and
  // `rest` (what was stopped, what was tidied or is left).
  std::string stopped_line(std::string_view rest) const;

  // Prints stopped_line(rest) on standard error as its last line (what
  // other threads log from then on is dropped) and ends the process by
  // the signal (end_by_signal) without running destructors, which would
  // wait for the engine's threads: what a second signal or a run that does
  // not stop must not do.
  [[noreturn]] void exit_now(std::string_view rest) const;

  // Once the run has tidied up: flushes the log and the standard streams,
  // puts back the default action of the signal taken (SIGINT when none
  // was) and raises it again, so that the process ends killed by it, as
  // command-line tools do, and the shell or script that ran it stops too.
  // Its status for the shell is then exit_status().
  [[noreturn]] void end_by_signal() const;

 private:
  explicit BenchInterrupt(Options options) : options_(options) {}
  void wait_loop();

  Options options_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::function<void()> stopper_;  // guarded by mu_
  std::string line_;               // guarded by mu_: the line of an end without the run's own tidying
  std::thread waiter_;
};

}  // namespace zarvo::engine
