// The worker's tool layer: the ffprobe path rule and timed runs.
#include "media_worker/ffmpeg_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/files.h"
#include "worker_test_support.h"

namespace zarvo::media_worker {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace process = platform::process;

// The configured paths outlive a test, so they are reset on both sides: before, to start from the
// defaults, and after, so that no later test runs a deleted script.
class FfmpegToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_ffmpeg_tool_paths(); }
  void TearDown() override { reset_ffmpeg_tool_paths(); }
};

TEST_F(FfmpegToolsTest, FfprobePathRule) {
  struct Case {
    std::optional<std::string> ffmpeg;
    std::optional<std::string> ffprobe;
    std::string expected;
  };
  // An explicit ffprobe path wins. Otherwise the last component of the ffmpeg path is replaced,
  // whatever it is called, and a trailing slash is ignored: "/opt/x/" has x as its last component
  // and gives "/opt/ffprobe". Where there is no directory to take, as with "", "/" or a bare name,
  // the result is plain "ffprobe".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "ffprobe"},
      {"/usr/local/bin/ffmpeg", std::nullopt, "/usr/local/bin/ffprobe"},
      {"/opt/tools/ffmpeg-custom", std::nullopt, "/opt/tools/ffprobe"},
      {"ffmpeg", std::nullopt, "ffprobe"},
      {"", std::nullopt, "ffprobe"},
      {"/", std::nullopt, "ffprobe"},
      {"/ffmpeg", std::nullopt, "/ffprobe"},
      {"/opt/x/", std::nullopt, "/opt/ffprobe"},
      {"/usr/bin/ffmpeg", "/elsewhere/probe", "/elsewhere/probe"},
  };
  for (const Case& c : cases) {
    // Without this reset, a path set by one case would still hold in the next, where nullopt means
    // it was not set.
    reset_ffmpeg_tool_paths();
    if (c.ffmpeg) set_ffmpeg_path(*c.ffmpeg);
    if (c.ffprobe) set_ffprobe_path(*c.ffprobe);
    EXPECT_EQ(get_ffprobe_path_string(), c.expected) << c.ffmpeg.value_or("(none)");
  }
}

TEST_F(FfmpegToolsTest, RunCollectsOutputWhateverTheStatus) {
  auto quiet = run_command_with_timeout(process::Command("/bin/true"), std::chrono::seconds(10));
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->status.success());
  EXPECT_EQ(quiet->stdout_data, "");
  EXPECT_EQ(quiet->stderr_data, "");

  process::Command failing("/bin/sh");
  failing.args({"-c", "printf out; printf err >&2; exit 3"});
  auto failed = run_command_with_timeout(std::move(failing), std::chrono::seconds(10));
  // A non-zero exit is not an error of the run itself. Callers have to look at the status, and
  // they get both streams to explain it.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code(), 3);
  EXPECT_EQ(failed->stdout_data, "out");
  EXPECT_EQ(failed->stderr_data, "err");
}

TEST_F(FfmpegToolsTest, ChildReadsNothingFromTheWorkersStdin) {
  // The worker's standard input is the protocol pipe; a child that reads its
  // own input must see the end at once, not steal request lines.
  process::Command reader("/bin/sh");
  reader.args({"-c", "cat; echo done"});
  // With an inherited open pipe, cat would wait for input; the time limit turns that hang into a
  // failure.
  auto run = run_command_with_timeout(std::move(reader), std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->stdout_data, "done\n");
}

TEST_F(FfmpegToolsTest, OutputLargerThanAPipeIsDrainedWhileTheChildRuns) {
  process::Command chatty("/bin/sh");
  // Both amounts exceed the usual pipe capacity, so the child would block on writing if the
  // streams were read only after its exit. It fills them one after the other, so each must be
  // drained while the other is idle.
  chatty.args({"-c", "head -c 3000000 /dev/zero; head -c 300000 /dev/zero >&2"});
  auto run = run_command_with_timeout(std::move(chatty), std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error().message();
  // Standard output is kept whole, as callers parse it.
  EXPECT_EQ(run->stdout_data.size(), 3000000u);
  // Of the diagnostics, the tail is kept.
  EXPECT_EQ(run->stderr_data.size(), media::kProbeOutput.stderr_tail);
}

// A tool that exits leaving a helper that holds its pipes: the request gets
// the tool's own output when the tool ends, and the helper, in the tool's
// process group, goes with it (it would have written "late" 20 s on).
TEST_F(FfmpegToolsTest, AHelperLeftHoldingThePipesIsEndedWithTheTool) {
  process::Command forker("/bin/sh");
  // The subshell inherits the output pipe and holds it open after the tool exits; $! prints its
  // process id for the checks below.
  forker.args({"-c", "(sleep 20; echo late) & echo $!; exit 0"});
  // The limit is longer than the helper's sleep, so a run that waited for the pipe to close would
  // also succeed, but with "late" in its output. The exact comparison below rules that out.
  auto run = run_command_with_timeout(std::move(forker), std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.success());
  ASSERT_FALSE(run->stdout_data.empty());
  const std::string helper = run->stdout_data.substr(0, run->stdout_data.find('\n'));
  EXPECT_EQ(run->stdout_data, helper + "\n");
  EXPECT_TRUE(zarvo::testing::eventually([&] { return zarvo::testing::process_ended(std::stoi(helper)); },
                                         std::chrono::seconds(20)))
      << "helper " << helper << " still runs";
}

// A probe that floods a stream is ended at its bound, naming the tool and
// the stream, before its output can take the worker's memory.
TEST_F(FfmpegToolsTest, AFloodingProbeIsEndedNamingTheToolAndTheStream) {
  testing::TempDir dir;
  const auto script = dir.path() / "ffprobe";
  // The strict probe puts four arguments of its own first, so the caller's first one arrives as
  // $5. With exec, cat replaces the shell and is itself the process to be ended.
  testing::write_file(script, "#!/bin/sh\nif [ \"$5\" = out ]; then exec cat /dev/zero; fi\nexec cat /dev/zero >&2\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  set_ffprobe_path(script.string());
  auto out = ffprobe_strict("/v.mp4", {"out"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "ffprobe strict probe failed: ffprobe wrote more than 16 MiB to standard output");
  // The reason for the end stays readable from the error after the probe has added its prefix, so
  // callers need not parse the message.
  EXPECT_EQ(media::tool_run_end(out.error()), media::ToolRunEnd::kTooMuchOutput);
  auto err = ffprobe_strict("/v.mp4", {"err"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "ffprobe strict probe failed: ffprobe wrote more than 32 MiB of diagnostics to standard error");
  EXPECT_TRUE(testing::child_processes_after_settling().empty());
}

TEST_F(FfmpegToolsTest, TimeLimitKillsAndReapsTheChild) {
  process::Command sleeper("/bin/sleep");
  sleeper.arg("30");
  // A limit of 0 has run out at once, so the test does not wait for the 30 seconds of sleep.
  auto run = run_command_with_timeout(std::move(sleeper), std::chrono::milliseconds(0));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "command timed out");
  EXPECT_TRUE(testing::child_processes_after_settling().empty());
}

TEST_F(FfmpegToolsTest, MissingProgramAndStrictProbeFailures) {
  auto missing = run_command_with_timeout(process::Command("/nonexistent/tool"), std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to spawn process: No such file or directory (os error 2)");

  set_ffprobe_path("/nonexistent/ffprobe");
  auto probe = ffprobe_strict("/v.mp4", {});
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(),
            "ffprobe strict probe failed: failed to spawn process: No such file or directory (os error 2)");

  testing::TempDir dir;
  const auto script = dir.path() / "ffprobe";
  // With "bad" the script succeeds but prints a byte that is not UTF-8. Otherwise it fails and
  // echoes its arguments, which exposes the exact command line.
  testing::write_file(script, "#!/bin/sh\nif [ \"$5\" = bad ]; then printf 'ok\\377' ; exit 0; fi\n"
                              "printf 'args:%s\\n' \"$*\" >&2; printf '\\377\\n' >&2; exit 1\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  set_ffprobe_path(script.string());
  auto failed = ffprobe_strict("/v.mp4", {});
  ASSERT_FALSE(failed);
  // Diagnostics are decoded leniently: the byte 0xFF becomes the replacement character U+FFFD, so
  // a failing tool's message still gets through.
  EXPECT_EQ(failed.error().message(),
            "ffprobe strict probe failed: args:-max_pixels 67108864 -threads 1 file:/v.mp4\n\xef\xbf\xbd\n");
  // Standard output is decoded strictly instead. The two bytes of "ok" are valid, so the error
  // names index 2, and the exit status of 0 does not save the result.
  auto not_utf8 = ffprobe_strict("/v.mp4", {"bad"});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(),
            "ffprobe strict probe failed: invalid utf8: invalid utf-8 sequence of 1 bytes from index 2");
  // Refused before any child starts: a NUL would cut the name short.
  EXPECT_EQ(ffprobe_strict(std::string("/v.mp4\0x", 8), {"bad"}).error().message(),
            "ffprobe strict probe failed: media path contains a NUL byte");
}

}  // namespace
}  // namespace zarvo::media_worker
