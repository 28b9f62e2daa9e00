// Which priority a child starts at: its caller's, so a background job's tools
// stay in the background, and the process's normal one for children that
// serve everyone, whichever thread started the process spawner first.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "concurrency/priority.h"
#include "platform/process/command.h"
#include "support/priority_probe.h"
#include "test_support.h"

namespace zarvo::platform::process {
namespace {

using testing::probe_tool;
using zarvo::testing::seen_process_priority;

Command sleeper() { return Command(probe_tool()).args({"sleep", "30"}); }

// Spawns `command` from a thread lowered to background priority.
Result<Child> spawn_from_background(const Command& command) {
  std::promise<Result<Child>> spawned;
  std::thread background([&] {
    concurrency::set_current_thread_priority(concurrency::kBackgroundPriority);
    spawned.set_value(command.spawn());
  });
  background.join();
  return spawned.get_future().get();
}

TEST(ProcessPriority, ChildTakesItsCallersPriorityUnlessItServesEveryone) {
  concurrency::prepare_normal_priority_threads();
  struct Case {
    const char* what;
    Command command;
    bool from_background;
    int nice;
    bool idle_io;
  };
  const Case cases[] = {
      {"a background job's tool", sleeper(), true, 19, true},
      {"a shared server started by a background job", sleeper().normal_priority(), true, 0, false},
      {"an interactive tool after a background job's", sleeper(), false, 0, false},
      {"a background tool started interactively", sleeper().nice(19), false, 19, false},
  };
  for (const Case& c : cases) {
    auto child = c.from_background ? spawn_from_background(c.command) : c.command.spawn();
    ASSERT_TRUE(child) << c.what << ": " << child.error().message();
    const auto seen = seen_process_priority(child->pid());
    EXPECT_EQ(seen.nice, c.nice) << c.what;
    EXPECT_EQ(seen.io_class == zarvo::testing::kIoClassIdle, c.idle_io) << c.what << ": " << describe(seen);
    ASSERT_TRUE(child->kill());
    (void)child->wait();
  }
}

// The spawner thread is started by the first spawn; a background thread
// that spawns first must not leave every later child in the background.
TEST(ProcessPriority, FirstSpawnFromTheBackgroundDoesNotPinLaterChildren) {
  auto first = spawn_from_background(sleeper());
  ASSERT_TRUE(first) << first.error().message();
  auto later = sleeper().spawn();
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(seen_process_priority(later->pid()).normal()) << describe(seen_process_priority(later->pid()));
}

}  // namespace
}  // namespace zarvo::platform::process
