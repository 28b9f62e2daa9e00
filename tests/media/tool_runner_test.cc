#include "media/tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_test_support.h"

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace process = platform::process;

process::Command shell(std::string script) {
  process::Command c("/bin/sh");
  c.args({"-c", std::move(script)});
  return c;
}

TEST(RunCommandWithTimeout, ReportsFailureStatusWithOutput) {
  auto out = run_command_with_timeout(shell("echo oops >&2; exit 1"), std::chrono::seconds(5));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code(), 1);
  EXPECT_EQ(out->stderr_data, "oops\n");
}

TEST(RunCommandWithTimeout, KillsAtTheLimit) {
  auto out = run_command_with_timeout(shell("exec sleep 30"), std::chrono::seconds(1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "process timed out after 1s");
}

TEST(RunCommandWithTimeout, CollectsLargeStderrWithoutBlocking) {
  auto out = run_command_with_timeout(shell("head -c 4000000 /dev/zero >&2; echo done"),
                                      std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stderr_data.size(), 4000000u);
  EXPECT_EQ(out->stdout_data, "done\n");
}

TEST(RunCommandWithTimeout, SpawnFailureNamesTheCause) {
  auto out = run_command_with_timeout(process::Command("/nonexistent/tool"), std::chrono::seconds(1));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("failed to spawn process: No such file or directory"));
}

// The stall limit bounds the quiet between two writes, not the run: output on
// either stream keeps a child going; silence ends it.
TEST(RunCommandWithStallLimit, RunsWhileEitherStreamWritesAndKillsWhenBothAreQuiet) {
  struct Case {
    const char* script;
    std::string stdout_data;  // or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.2; done", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", true},
      {"for i in 1 2 3 4 5 6 7 8 9 10; do echo $i >&2; sleep 0.2; done; echo done", "done\n", true},
      {"echo started; exec sleep 30", "no output for 1s", false},
      {"exec sleep 30", "no output for 1s", false},
  };
  for (const Case& c : cases) {
    auto out = run_command_with_stall_limit(shell(c.script), std::chrono::seconds(1));
    ASSERT_EQ(out.has_value(), c.ok) << c.script << ": " << (out ? out->stdout_data : out.error().message());
    if (c.ok) {
      EXPECT_EQ(out->stdout_data, c.stdout_data) << c.script;
    } else {
      EXPECT_EQ(out.error().message(), c.stdout_data) << c.script;
      EXPECT_TRUE(out.error().is(ErrorKind::kTimeout)) << c.script;
    }
  }
  auto failed = run_command_with_stall_limit(shell("head -c 4000000 /dev/zero >&2; exit 3"), std::chrono::seconds(5));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status.code(), 3);
  EXPECT_EQ(failed->stderr_data.size(), 4000000u);
}

// A tool that says nothing until it is done shows its progress by the
// processor time it uses; a sleeping one uses none. The busy child spins on
// shell builtins only (its time is its own, not a grandchild's) for longer
// than the limit.
TEST(RunCommandWithStallLimit, ProcessorTimeKeepsASilentChildGoingWhenAsked) {
  const std::string spin = "end=$((SECONDS+5)); while [ $SECONDS -lt $end ]; do :; done; echo done";
  const auto bash = [](const std::string& script) {
    process::Command c("/bin/bash");
    c.args({"-c", script});
    return c;
  };
  auto busy = run_command_with_stall_limit(bash(spin), std::chrono::seconds(3), StallProgress::kOutputOrCpuTime);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->stdout_data, "done\n");

  auto output_only = run_command_with_stall_limit(bash(spin), std::chrono::seconds(3));
  ASSERT_FALSE(output_only);
  EXPECT_EQ(output_only.error().message(), "no output for 3s");

  // A child spinning without end (a decoder looping on a damaged file)
  // is ended once it used ten limits of processor time.
  auto spinning = run_tool_with_stall_limit(bash("while :; do :; done"), std::chrono::seconds(1),
                                            StallProgress::kOutputOrCpuTime);
  ASSERT_FALSE(spinning);
  EXPECT_EQ(spinning.error().message(), "process timed out after 1s");

  auto sleeping = run_tool_with_stall_limit(bash("exec sleep 30"), std::chrono::seconds(1),
                                            StallProgress::kOutputOrCpuTime);
  ASSERT_FALSE(sleeping);
  EXPECT_EQ(sleeping.error().message(), "process timed out after 1s");
  EXPECT_TRUE(sleeping.error().is(ErrorKind::kTimeout));
}

TEST(FfprobeStrict, AppendsThePathLast) {
  testing::ToolBundle bundle;
  bundle.use_fakes();
  bundle.ffprobe().answer(0, "{}");
  auto out = ffprobe_strict("/videos/a.mp4", {"-v", "error"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "{}");
  EXPECT_THAT(bundle.ffprobe().args(1), ::testing::ElementsAreArray(testing::probe_args({"-v", "error", "file:/videos/a.mp4"})));
}

TEST(FfprobeStrict, FailureCarriesStderrWithPrefix) {
  testing::ToolBundle bundle;
  bundle.use_fakes();
  bundle.ffprobe().answer(0, "", "bad file\n", 1);
  auto out = ffprobe_strict("/videos/a.mp4", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "ffprobe strict probe failed: bad file\n");
}

// A probe that waits on its source (the fake sleeps: no output, no
// processor time) is ended at the limit with the runner's text.
TEST(FfprobeStrict, AStuckProbeIsEndedAtTheLimit) {
  testing::ToolBundle bundle;
  bundle.use_fakes();
  ToolTimeLimits limits = tool_time_limits();
  limits.ffprobe = std::chrono::seconds(5);
  const zarvo::testing::ScopedToolTimeLimits scoped(limits);
  bundle.ffprobe().hang_on(1);
  auto out = ffprobe_strict("/videos/a.mp4", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "ffprobe strict probe failed: process timed out after 5s");
  EXPECT_TRUE(out.error().is(ErrorKind::kTimeout));
  EXPECT_TRUE(testing::child_processes().empty());
}

TEST(FfprobeStrict, WithoutToolsGivesResolutionErrorUnprefixed) {
  testing::ToolBundle bundle;
  auto out = ffprobe_strict("/videos/a.mp4", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kNoHealthyFfprobe);
}

TEST(ParseOptionalI64, ReadsTextAndIntegersOnly) {
  struct Case {
    nlohmann::json value;
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"+5", 5},
                                         {"-7", -7},
                                         {" 5", std::nullopt},
                                         {"", std::nullopt},
                                         {"-", std::nullopt},
                                         {"+-5", std::nullopt},
                                         {"5.0", std::nullopt},
                                         {-3, -3},
                                         {3.0, std::nullopt},
                                         {18446744073709551615ull, std::nullopt},
                                         {true, std::nullopt}}) {
    EXPECT_EQ(parse_optional_i64(&c.value), c.expected) << c.value.dump();
  }
  EXPECT_EQ(parse_optional_i64(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zarvo::media
