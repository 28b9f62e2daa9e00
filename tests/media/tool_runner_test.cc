#include "media/tool_runner.h"

#include <signal.h>

#include <functional>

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
  EXPECT_EQ(out.error().message(), "sh timed out after 1s");
}

// Standard error is drained while the child runs, its tail kept.
TEST(RunCommandWithTimeout, CollectsLargeStderrWithoutBlocking) {
  auto out = run_command_with_timeout(shell("head -c 4000000 /dev/zero >&2; echo done"),
                                      std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stderr_data.size(), kListingOutput.stderr_tail);
  EXPECT_EQ(out->stderr_dropped, 4000000u - kListingOutput.stderr_tail);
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
      {"echo started; exec sleep 30", "sh stalled: no output for 1s", false},
      {"exec sleep 30", "sh stalled: no output for 1s", false},
  };
  for (const Case& c : cases) {
    auto out = run_command_with_stall_limit(shell(c.script), std::chrono::seconds(1));
    ASSERT_EQ(out.has_value(), c.ok) << c.script << ": " << (out ? out->stdout_data : out.error().message());
    if (c.ok) {
      EXPECT_EQ(out->stdout_data, c.stdout_data) << c.script;
    } else {
      EXPECT_EQ(out.error().message(), c.stdout_data) << c.script;
      EXPECT_TRUE(out.error().is(ErrorKind::kTimeout)) << c.script;
      EXPECT_EQ(tool_run_end(out.error()), ToolRunEnd::kStalled) << c.script;
    }
  }
  auto failed = run_command_with_stall_limit(shell("head -c 4000000 /dev/zero >&2; exit 3"), std::chrono::seconds(5));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status.code(), 3);
  EXPECT_EQ(failed->stderr_data.size() + failed->stderr_dropped, 4000000u);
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
  EXPECT_EQ(output_only.error().message(), "bash stalled: no output for 3s");

  auto sleeping = run_tool_with_stall_limit(bash("exec sleep 30"), "sleeper", std::chrono::seconds(1),
                                            StallProgress::kOutputOrCpuTime);
  ASSERT_FALSE(sleeping);
  EXPECT_EQ(sleeping.error().message(), "sleeper stalled: no output and no processor time for 1s");
  EXPECT_TRUE(sleeping.error().is(ErrorKind::kTimeout));
  EXPECT_EQ(tool_run_end(sleeping.error()), ToolRunEnd::kStalled);
}

// A child spinning without end (a decoder looping on a damaged file) is
// ended by wall time, kMostQuietStallLimits limits without output, however
// little processor time the machine gives it; its own processor time alone
// (kMostCpuPerStallLimit limits) would take at least ten limits. The bound
// checked is that one, far above the four limits it takes.
TEST(RunCommandWithStallLimit, ASpinningChildIsEndedInWallTimeAndSaysSo) {
  process::Command spinner("/bin/bash");
  spinner.args({"-c", "while :; do :; done"});
  const auto limit = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  auto spinning = run_tool_with_stall_limit(std::move(spinner), "spinner", limit, StallProgress::kOutputOrCpuTime);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(spinning);
  EXPECT_THAT(spinning.error().message(), ::testing::MatchesRegex("spinner used the processor for [0-9]+ s without output"));
  EXPECT_TRUE(spinning.error().is(ErrorKind::kTimeout));
  EXPECT_EQ(tool_run_end(spinning.error()), ToolRunEnd::kSpun);
  EXPECT_LT(took, kMostCpuPerStallLimit * limit);
  EXPECT_TRUE(testing::children_after_settling().empty());
}

// A child that writes past what its call can use is ended as failed, naming
// it and the stream; what it wrote before is never all kept.
TEST(RunTool, OutputPastItsBoundsEndsTheRunNamingTheToolAndTheStream) {
  const OutputBounds bounds{.stdout_bytes = 1 << 20, .stderr_bytes = 2 << 20, .stderr_tail = 4096};
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"head -c 50000000 /dev/zero", "flooder wrote more than 1 MiB to standard output"},
      {"head -c 50000000 /dev/zero >&2", "flooder wrote more than 2 MiB of diagnostics to standard error"},
      {"while :; do echo 'error while decoding MB 1 2'; done >&2", "flooder wrote more than 2 MiB of diagnostics to standard error"},
  };
  for (const Case& c : cases) {
    auto out = run_tool_with_stall_limit(shell(c.script), "flooder", std::chrono::seconds(30),
                                         StallProgress::kOutput, bounds);
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_TRUE(out.error().is(ErrorKind::kInvalidInput));
    EXPECT_EQ(tool_run_end(out.error()), ToolRunEnd::kTooMuchOutput);
  }
  // Within the bounds: all of standard output, the tail of standard error.
  auto kept = run_tool_with_stall_limit(
      shell("head -c 1048576 /dev/zero; head -c 1000000 /dev/zero >&2; printf 'the cause\n' >&2"), "flooder",
      std::chrono::seconds(30), StallProgress::kOutput, bounds);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->stdout_data.size(), 1u << 20);
  EXPECT_EQ(kept->stderr_data.size(), 4096u);
  EXPECT_TRUE(kept->stderr_data.ends_with("the cause\n"));
  EXPECT_EQ(kept->stderr_dropped, 1000010u - 4096u);
  EXPECT_TRUE(testing::children_after_settling().empty());
}

// A tool that exits leaving a helper that holds its pipes: the run returns
// with the tool's output once the tool has ended, and the helper, in the
// tool's process group, is killed with it. It would outlast every limit.
TEST(RunTool, AHelperLeftHoldingThePipesIsEndedWithTheTool) {
  const auto stall = [](process::Command c) {
    return run_tool_with_stall_limit(std::move(c), "forker", std::chrono::seconds(60));
  };
  const auto timed = [](process::Command c) { return run_command_with_timeout(std::move(c), std::chrono::seconds(60)); };
  for (const auto& run : {std::function(stall), std::function(timed)}) {
    const auto started = std::chrono::steady_clock::now();
    auto out = run(shell("(sleep 50; echo late) & echo $!; echo done; exit 0"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_EQ(out->status.code(), 0);
    const std::string text = out->stdout_data;
    ASSERT_TRUE(text.ends_with("\ndone\n")) << text;
    const int helper = std::stoi(text.substr(0, text.find('\n')));
    EXPECT_TRUE(testing::eventually([&] { return zarvo::testing::process_ended(helper); }, std::chrono::seconds(20)))
        << "helper " << helper << " still runs";
  }
}

// Starts a helper that leaves the tool's process group (setsid) and waits
// until it has, as $!; the tool's exit would otherwise end it first.
constexpr std::string_view kLeaveTheGroup =
    "setsid sleep 50 & while [ \"$(cut -d' ' -f5 /proc/$!/stat)\" != $! ]; do sleep 0.01; done; ";

// A helper that left the tool's process group (setsid) is out of its
// reach: the run still returns a short while after the tool's exit, with
// the tool's output, however long the helper holds the pipes.
TEST(RunTool, AHelperOutsideTheGroupHoldsTheRunOnlyAShortWhile) {
  const auto started = std::chrono::steady_clock::now();
  auto out = run_tool_with_stall_limit(shell(std::string(kLeaveTheGroup) + "echo $!; echo done; exit 0"), "forker",
                                       std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out) << out.error().message();
  const std::string text = out->stdout_data;
  ASSERT_TRUE(text.ends_with("\ndone\n")) << text;
  (void)::kill(std::stoi(text.substr(0, text.find('\n'))), SIGKILL);
  EXPECT_EQ(out->status.code(), 0);
  EXPECT_GE(took, kPipeDrainAfterExit) << "the helper left the group";
  EXPECT_LT(took, std::chrono::seconds(40));
}

TEST(ToolRunEnd, TellsTheRunnersEndsFromOtherErrors) {
  struct Case {
    Error error;
    std::optional<ToolRunEnd> end;
  } cases[] = {
      {Error("ffprobe stalled: no output for 30s", ErrorKind::kTimeout), ToolRunEnd::kStalled},
      {Error("probe failed: ffmpeg x stalled: no output and no processor time for 3s", ErrorKind::kTimeout),
       ToolRunEnd::kStalled},
      {Error("ffmpeg used the processor for 120 s without output", ErrorKind::kTimeout), ToolRunEnd::kSpun},
      {Error("ffprobe wrote more than 16 MiB to standard output", ErrorKind::kInvalidInput),
       ToolRunEnd::kTooMuchOutput},
      {Error("a: ffmpeg wrote more than 32 MiB of diagnostics to standard error", ErrorKind::kInvalidInput),
       ToolRunEnd::kTooMuchOutput},
      {Error("ffprobe timed out after 30s", ErrorKind::kTimeout), std::nullopt},
      {Error("ffprobe stalled: no output for 30s", ErrorKind::kGeneric), std::nullopt},
      {Error("Invalid data found when processing input", ErrorKind::kGeneric), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_run_end(c.error), c.end) << c.error.message();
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
  EXPECT_EQ(out.error().message(), "ffprobe strict probe failed: ffprobe stalled: no output and no processor time for 5s");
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
