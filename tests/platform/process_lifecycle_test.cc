// How children end: exit statuses, time limits, terminate-then-kill,
// destruction of a running Child, and output collection without deadlock.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "support/eventually.h"
#include "support/files.h"
#include "test_support.h"

namespace zarvo::platform::process {
namespace {

using namespace std::chrono_literals;
using testing::is_reaped;
using testing::probe_tool;

// Each case gives either a code or a signal, and the accessor for the other must come back empty.
TEST(ExitStatus, TextForms) {
  struct Case {
    ExitStatus status;
    std::string text;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {ExitStatus::from_code(0), "exit status: 0", 0, std::nullopt},
      {ExitStatus::from_code(3), "exit status: 3", 3, std::nullopt},
      {ExitStatus::from_signal(SIGKILL), "signal: 9 (SIGKILL)", std::nullopt, SIGKILL},
      {ExitStatus::from_signal(SIGTERM), "signal: 15 (SIGTERM)", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_string(), c.text);
    EXPECT_EQ(c.status.code(), c.code) << c.text;
    EXPECT_EQ(c.status.signal(), c.signal) << c.text;
    // An empty optional never equals 0, so a child ended by a signal expects success() to be
    // false, just like one with code 3.
    EXPECT_EQ(c.status.success(), c.code == 0) << c.text;
  }
}

TEST(ProcessRun, FailingChildIsASuccessfulRunWithItsStatusAndStderr) {
  auto output = Command(probe_tool()).args({"exit", "1", "went wrong"}).timeout(60s).run();
  ASSERT_TRUE(output.has_value());
  // A non-zero exit is reported in the status, while run() itself still returns a value; its error
  // side is not used for this.
  EXPECT_EQ(output->status.code(), 1);
  EXPECT_EQ(output->stderr_data, "went wrong");
  EXPECT_EQ(output->stdout_data, "");
  EXPECT_FALSE(output->timed_out);
}

TEST(ProcessRun, TimeLimitKillsAndReapsTheChild) {
  auto child = Command(probe_tool()).args({"sleep", "60"}).timeout(100ms).spawn();
  ASSERT_TRUE(child.has_value());
  // Kept from before the wait, so that the process table can be checked for this pid afterwards.
  pid_t pid = child->pid();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  // The time limit ends the child with SIGKILL, and wait() still returns an ordinary status;
  // timed_out() is what tells this from a kill by someone else.
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(child->timed_out());
  EXPECT_TRUE(is_reaped(pid));
}

TEST(ProcessRun, TimedOutRunReportsIt) {
  auto output = Command(probe_tool()).args({"sleep", "60"}).timeout(100ms).run();
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->status.signal(), SIGKILL);
}

TEST(ProcessRun, MegabytesOnBothStreamsDoNotDeadlock) {
  // The sizes are 8388608 and 3145728 bytes, far more than a pipe holds by default on Linux (64
  // KiB). If the parent read one stream to its end before touching the other, the child could
  // block on the full pipe and neither side would move.
  constexpr long long kStderrBytes = 8 << 20;
  constexpr long long kStdoutBytes = 3 << 20;
  auto output = Command(probe_tool())
                    .args({"flood", std::to_string(kStderrBytes), std::to_string(kStdoutBytes)})
                    .run();
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stderr_data.size(), static_cast<size_t>(kStderrBytes));
  EXPECT_EQ(output->stdout_data.size(), static_cast<size_t>(kStdoutBytes));
  EXPECT_EQ(output->stderr_data.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRun, PipedStdoutReadWhileStderrIsDrainedByLines) {
  // Atomic because the callback adds to it from a reader thread while this thread is busy with
  // stdout.
  std::atomic<size_t> stderr_bytes{0};
  auto child = Command(probe_tool())
                   .args({"flood", std::to_string(4 << 20), std::to_string(1 << 20)})
                   .set_stdout(Stdio::piped())
                   .set_stderr(Stdio::lines([&](std::string_view line) {
                     // Adds up sizes instead of counting calls, so the total holds however the
                     // text is split into lines.
                     stderr_bytes += line.size();
                   }))
                   .spawn();
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  // Reads stdout to its end before waiting for the child. Waiting first could hang, as the child
  // cannot exit while it is blocked on a full stdout pipe.
  auto all = out->read_to_end();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->data.size(), static_cast<size_t>(1 << 20));
  EXPECT_TRUE(child->wait()->success());
  // The child's exit does not mean that its last stderr data has been handled. Joining the readers
  // makes the count final before it is loaded.
  child->join_readers();
  EXPECT_EQ(stderr_bytes.load(), static_cast<size_t>(4 << 20));
}

// The limit counts bytes and not lines, so the text may be cut in the middle of a line.
TEST(ProcessRun, CaptureLimitKeepsHeadOrTail) {
  for (bool keep_tail : {false, true}) {
    auto output = Command(probe_tool())
                      .args({"lines", "1000"})
                      .set_stdout(Stdio::capture({.max_bytes = 20, .keep_tail = keep_tail}))
                      .run();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->stdout_data.size(), 20u);
    EXPECT_GT(output->stdout_dropped, 0u);
    if (keep_tail) {
      EXPECT_EQ(output->stdout_data, "7\nline 998\nline 999\n");
    } else {
      EXPECT_EQ(output->stdout_data, "line 0\nline 1\nline 2");
    }
  }
}

TEST(ProcessRun, LineCallbackSeesEveryLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto child = Command(probe_tool())
                   .args({"lines", "500"})
                   .set_stdout(Stdio::lines([&](std::string_view line) {
                     std::lock_guard lock(mu);
                     // The view does not own its text, so each line is copied into a string to
                     // outlast the callback.
                     lines.emplace_back(line);
                   }))
                   .spawn();
  ASSERT_TRUE(child.has_value());
  auto output = child->wait_with_output();
  ASSERT_TRUE(output.has_value());
  // Read without the mutex, which relies on wait_with_output() returning only after the last
  // callback has finished.
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 499");
}

TEST(ProcessLifecycle, ReadLineGivesUpAtItsDeadline) {
  auto child = Command(probe_tool()).args({"sleep", "60"}).set_stdout(Stdio::piped()).spawn();
  ASSERT_TRUE(child.has_value());
  // The deadline is a point in time on the steady clock, not a duration, so changes to the wall
  // clock do not move it.
  auto read = child->read_stdout_line(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(read.has_value());
  // Running out of time is a normal outcome inside the result, apart from both an error and the
  // end of the stream.
  EXPECT_TRUE(read->is_timeout());
  ASSERT_TRUE(child->kill().has_value());
  // Needs no deadline: the killed child's end of the pipe is closed, so the read meets the end of
  // the stream.
  auto end = child->read_stdout_line();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_end());
}

TEST(ProcessLifecycle, WaitForAndTryWaitOnARunningChild) {
  auto child = Command(probe_tool()).args({"sleep", "60"}).spawn();
  ASSERT_TRUE(child.has_value());
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  // Two layers: the outer value says that the call worked, and the empty inner one that the child
  // is still running.
  EXPECT_FALSE(polled->has_value());
  auto waited = child->wait_for(20ms);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
  // Once reaped, further waits and kills report the same end quietly.
  EXPECT_EQ(child->try_wait()->value(), *status);
  EXPECT_TRUE(child->kill().has_value());
}

TEST(ProcessLifecycle, TerminateThenKillEndsAChildThatIgnoresTerm) {
  auto child = Command(probe_tool()).arg("ignore-term").set_stdout(Stdio::piped()).spawn();
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  // Waits for the child's "ready" before any signal is sent. A SIGTERM that arrived before the
  // child began to ignore it would end the child, and the status would show SIGTERM instead of
  // SIGKILL.
  auto ready = child->read_stdout_line();
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(ready->line, "ready");
  auto status = child->terminate_then_kill(100ms);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(is_reaped(pid));
}

TEST(ProcessLifecycle, TerminateThenKillStopsACooperativeChildWithTerm) {
  auto child = Command(probe_tool()).args({"sleep", "60"}).spawn();
  ASSERT_TRUE(child.has_value());
  // The 60 s are only an upper bound on the grace period; a child that obeys SIGTERM ends the call
  // early.
  auto status = child->terminate_then_kill(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGTERM);
}

TEST(ProcessLifecycle, DestroyingARunningChildKillsAndReapsIt) {
  // Declared outside the block because the pid is needed after the Child has been destroyed.
  pid_t pid = -1;
  {
    auto child = Command(probe_tool()).arg("ignore-term").set_stdout(Stdio::piped()).spawn();
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Once "ready" is read the child ignores SIGTERM, so the destructor has to use something
    // stronger to end it.
    ASSERT_EQ(child->read_stdout_line()->line, "ready");
  }
  EXPECT_TRUE(is_reaped(pid));
}

TEST(ProcessLifecycle, MoveAssigningOverARunningChildEndsTheOldOne) {
  auto first = Command(probe_tool()).args({"sleep", "60"}).spawn();
  auto second = Command(probe_tool()).args({"sleep", "60"}).spawn();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both pids are noted before the move, since afterwards the first child's handle is gone and
  // second has been moved from.
  pid_t old_pid = first->pid();
  pid_t new_pid = second->pid();
  *first = std::move(*second);
  // The old child must already be reaped when the assignment returns, with no wait by the caller.
  EXPECT_TRUE(is_reaped(old_pid));
  EXPECT_EQ(first->pid(), new_pid);
}

TEST(ProcessLifecycle, WaitFromTwoThreadsReturnsTheSameStatus) {
  auto child = Command(probe_tool()).args({"exit", "7", ""}).spawn();
  ASSERT_TRUE(child.has_value());
  std::optional<ExitStatus> other;
  std::thread waiter([&] {
    auto status = child->wait();
    // Written by the waiter and read here only after join(), so this variable needs no lock.
    if (status) other = *status;
  });
  auto status = child->wait();
  waiter.join();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(status->code(), 7);
  EXPECT_EQ(*other, *status);
}

// A child that leads its own process group takes what it left running in
// the group with it when it is reaped, whether it ended by itself or was
// killed; a child without its own group leaves such a helper running.
TEST(ProcessLifecycle, ReapingAGroupLeaderEndsWhatItLeftInTheGroup) {
  const auto gone = [](pid_t pid) { return zarvo::testing::process_ended(pid); };
  for (const bool exits_itself : {true, false}) {
    SCOPED_TRACE(exits_itself ? "exits" : "killed");
    Command command("/bin/sh");
    // The shell prints its helper's pid through $!. The helper's stdout goes to /dev/null so that
    // it does not hold the pipe open. In the second script exec replaces the shell under the same
    // pid, so the child stays the group's leader and runs until it is killed.
    command.args({"-c", exits_itself ? "sleep 60 >/dev/null & echo $!" : "sleep 60 >/dev/null & echo $!; exec sleep 60"});
    command.own_process_group().set_stdout(Stdio::piped());
    auto child = command.spawn();
    ASSERT_TRUE(child.has_value());
    // A group is numbered after its leader's pid, so equal values mean that the child leads its
    // own group.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    auto line = child->read_stdout_line(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(line && line->is_line());
    const pid_t helper = std::stoi(line->line);
    EXPECT_EQ(::getpgid(helper), child->pid());
    // Sent only where the child would otherwise sleep on; in the other case the shell ends by
    // itself after the echo.
    if (!exits_itself) ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    // The helper is a grandchild, so this process cannot simply wait for it as for its own child;
    // its end is polled for up to 20 s.
    EXPECT_TRUE(zarvo::testing::eventually([&] { return gone(helper); }, 20s)) << helper;
  }
  // The counterpart without own_process_group(): the same script, but reaping the shell must leave
  // the helper alone.
  auto plain = Command("/bin/sh").args({"-c", "sleep 60 >/dev/null & echo $!"}).set_stdout(Stdio::piped()).spawn();
  ASSERT_TRUE(plain.has_value());
  auto line = plain->read_stdout_line(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(line && line->is_line());
  const pid_t helper = std::stoi(line->line);
  ASSERT_TRUE(plain->wait());
  // Checked right after the wait, while the helper still has most of its 60 s to sleep; it is then
  // killed by hand so that it does not outlive the test.
  EXPECT_FALSE(gone(helper));
  ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace zarvo::platform::process
