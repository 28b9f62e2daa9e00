// Signalling processes known only by pid: the accepted range and the
// terminate-then-kill routine.
#include "platform/process/signals.h"

#include <signal.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "test_support.h"

namespace zarvo::platform::process {
namespace {

using namespace std::chrono_literals;
using testing::probe_tool;

TEST(CheckedPid, RefusesValuesThatAreNotOneProcess) {
  // To kill(), 0, -1 and other negative values mean process groups or every reachable process. The
  // unsigned 32-bit maximum would turn into -1 if it were narrowed before the check, and 4194305
  // is one above the highest pid Linux hands out.
  const std::int64_t refused[] = {0,
                                  -1,
                                  -2,
                                  std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::uint32_t>::max(),
                                  std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int64_t>::max(),
                                  4194305};
  for (std::int64_t pid : refused) {
    auto checked = checked_pid(pid);
    ASSERT_FALSE(checked.has_value()) << pid;
    EXPECT_TRUE(checked.error().is(ErrorKind::kInvalidInput)) << pid;
    // Signal 0 delivers nothing and only tests for the process. The range check has to hold in
    // each entry point, not just in checked_pid().
    EXPECT_FALSE(signal_pid(pid, 0).has_value()) << pid;
    EXPECT_FALSE(pid_exists(pid).has_value()) << pid;
    EXPECT_FALSE(terminate_pid(pid, 1ms).has_value()) << pid;
  }
  EXPECT_EQ(checked_pid(0).error().message(), "refusing to signal pid 0: not a valid process id");
}

TEST(CheckedPid, AcceptsRealPids) {
  EXPECT_EQ(checked_pid(1).value(), 1);
  EXPECT_EQ(checked_pid(::getpid()).value(), ::getpid());
  EXPECT_TRUE(pid_exists(::getpid()).value());
}

TEST(TerminatePid, CooperativeProcessEndsWithTerm) {
  auto child = Command(probe_tool()).args({"sleep", "60"}).spawn();
  ASSERT_TRUE(child.has_value());
  auto outcome = terminate_pid(child->pid(), 60s);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, StopOutcome::kTerminated);
  // The child is waited for only after terminate_pid() has returned, and its status must still be
  // there to collect. The outcome therefore cannot depend on the test having reaped the process
  // first.
  EXPECT_EQ(child->wait()->signal(), SIGTERM);
}

TEST(TerminatePid, ProcessIgnoringTermIsKilled) {
  auto child = Command(probe_tool()).arg("ignore-term").set_stdout(Stdio::piped()).spawn();
  ASSERT_TRUE(child.has_value());
  // The probe prints "ready" once it ignores SIGTERM. Without waiting for that line the signal
  // could arrive too early, end the process and give kTerminated.
  ASSERT_EQ(child->read_stdout_line()->line, "ready");
  auto outcome = terminate_pid(child->pid(), 50ms);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, StopOutcome::kKilled);
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
}

TEST(TerminatePid, GoneProcessHasAlreadyExited) {
  auto child = Command(probe_tool()).args({"exit", "0", ""}).spawn();
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  // Waiting reaps the child. Until then it would linger as a zombie whose pid still exists, and
  // the check below makes sure the pid is really free.
  ASSERT_TRUE(child->wait().has_value());
  ASSERT_FALSE(pid_exists(pid).value());
  auto outcome = terminate_pid(pid, 50ms);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, StopOutcome::kAlreadyExited);
}

}  // namespace
}  // namespace zarvo::platform::process
