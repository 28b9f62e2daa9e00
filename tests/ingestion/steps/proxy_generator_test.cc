#include "ingestion/steps/proxy_generator.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "concurrency/clock.h"
#include "media/media_test_support.h"

namespace zarvo::ingestion::steps {
namespace {

using namespace std::chrono_literals;
using media::testing::make_executable;
using media::testing::ToolBundle;
using zarvo::testing::child_processes;
using zarvo::testing::read_file;
using zarvo::testing::TempDir;
using zarvo::testing::write_file;

constexpr std::string_view kTarget = "zarvo::ingestion::steps::proxy";

class TrackerTest : public ::testing::Test {
 protected:
  FfmpegProgressTracker tracker(double duration) {
    return FfmpegProgressTracker(7, duration, callback_, clock_);
  }
  concurrency::ManualClock clock_;
  std::vector<double> reports_;
  ProxyProgressCallback callback_ = [this](double p) { reports_.push_back(p); };
};

TEST_F(TrackerTest, ReportsAreAtLeast501MsApart) {
  auto t = tracker(10.0);
  clock_.advance(500ms);
  t.handle_line("out_time_us=1000000");
  EXPECT_TRUE(reports_.empty());
  clock_.advance(1ms);
  t.handle_line("out_time_us=1000000");
  EXPECT_EQ(reports_, std::vector<double>{10.0});
  // Two lines 100 ms apart, both well after the last report: one report.
  clock_.advance(700ms);
  t.handle_line("out_time_us=2000000");
  clock_.advance(100ms);
  t.handle_line("out_time_us=3000000");
  EXPECT_EQ(reports_, (std::vector<double>{10.0, 20.0}));
  clock_.advance(400ms);
  t.handle_line("out_time_us=4000000");
  EXPECT_EQ(reports_.size(), 2u);
  clock_.advance(1ms);
  t.handle_line("  out_time_us=5000000\r");
  EXPECT_EQ(reports_, (std::vector<double>{10.0, 20.0, 50.0}));
}

TEST_F(TrackerTest, PercentagesAndSkippedValues) {
  struct Case {
    double duration;
    std::string line;
    std::vector<double> reports;
  };
  const std::vector<Case> cases = {
      {10.0, "out_time_us=25000000", {100.0}},
      {10.0, "out_time_us=-5000000", {0.0}},
      {10.0, "out_time_us=+2500000", {25.0}},
      {10.0, "out_time_us=2.5e6", {25.0}},
      {10.0, "out_time_us=N/A", {}},
      {10.0, "out_time_us=", {}},
      {10.0, "out_time_us=12abc", {}},
      {10.0, "out_time_us=nan", {}},
      {0.0, "out_time_us=1000000", {}},
      {0.05, "out_time_us=1000000", {}},
      {0.1, "out_time_us=1000000", {}},
      {0.11, "out_time_us=55000", {50.0}},
  };
  for (const Case& c : cases) {
    reports_.clear();
    auto t = tracker(c.duration);
    clock_.advance(10s);
    t.handle_line(c.line);
    EXPECT_EQ(reports_, c.reports) << c.duration << " " << c.line;
  }
}

TEST_F(TrackerTest, DiagnosticsAreLoggedOnlyDuringAStall) {
  base::ScopedLogCapture logs;
  auto t = tracker(10.0);
  t.handle_line("Stream #0:0: Video: h264");
  clock_.advance(4999ms);
  t.handle_line("stream_0_0_q=28.0");
  t.handle_line("speed=1.0x");
  clock_.advance(1ms);
  t.handle_line("speed=2.0x");
  t.handle_line("progress=continue");
  t.handle_line("frame=10");
  t.handle_line("out_time_us=N/A");
  t.handle_line("stream_0_0_q=29.0");
  t.handle_line("x");
  // A report restarts the stall clock.
  t.handle_line("out_time_us=1000000");
  t.handle_line("after report");
  EXPECT_EQ(logs.sink().messages_for(kTarget),
            (std::vector<std::string>{"[Proxy FFmpeg][7] stream_0_0_q=29.0", "[Proxy FFmpeg][7] x",
                                      "[Proxy][7] Progress: 10.0%"}));
}

TEST_F(TrackerTest, TailKeepsTheLast100NonEmptyLines) {
  auto t = tracker(0);
  t.handle_line("   \t");
  t.handle_line("");
  t.handle_line("bad \xff\xfe bytes");
  for (int i = 0; i < 150; ++i) t.handle_line(" line " + std::to_string(i) + " ");
  ASSERT_EQ(t.tail().size(), 100u);
  EXPECT_EQ(t.tail().front(), "line 50");
  EXPECT_EQ(t.tail().back(), "line 149");
  auto fresh = tracker(0);
  EXPECT_EQ(fresh.joined_tail(), "");
  fresh.handle_line("bad \xff\xfe bytes");
  fresh.handle_line("two");
  EXPECT_EQ(fresh.joined_tail(), "bad \uFFFD\uFFFD bytes\ntwo");
}

TEST(ParseFloatTextTest, Forms) {
  EXPECT_EQ(parse_float_text("1.5"), 1.5);
  EXPECT_EQ(parse_float_text("+1.5"), 1.5);
  EXPECT_EQ(parse_float_text("-2"), -2.0);
  EXPECT_EQ(parse_float_text("1e3"), 1000.0);
  EXPECT_EQ(parse_float_text(".5"), 0.5);
  EXPECT_EQ(parse_float_text("inf"), std::numeric_limits<double>::infinity());
  for (std::string_view bad : {"", "N/A", "+", "++1", "+-1", "1.5x", " 1", "1 ", "0x10"}) {
    EXPECT_EQ(parse_float_text(bad), std::nullopt) << bad;
  }
}

// Scripted encoders: shell scripts standing in for ffmpeg.
class RunTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    write_file(path, "#!/bin/sh\n" + body);
    make_executable(path);
    return path.string();
  }
  std::string pid_file() const { return (dir_.path() / "pid").string(); }
  int recorded_pid() const { return std::stoi(read_file(dir_.path() / "pid")); }

  Status run(const std::string& ffmpeg, double duration = 10.0,
             std::vector<std::string> args = {"-progress", "pipe:2"}) {
    return run_ffmpeg_with_progress(ffmpeg, args, duration, cancel_,
                                    [this](double p) { reports_.push_back(p); });
  }

  // Sets the flag once the script has written its pid.
  std::jthread cancel_when_started() {
    return std::jthread([this] {
      ASSERT_TRUE(zarvo::testing::eventually([&] { return !read_file(pid_file()).empty(); }, 10s));
      std::this_thread::sleep_for(200ms);
      cancel_.cancel();
    });
  }

  TempDir dir_;
  concurrency::CancelToken cancel_;
  std::vector<double> reports_;
};

TEST_F(RunTest, ArgumentsStreamsAndSuccess) {
  const std::string ffmpeg = script("ffmpeg", R"SH(
printf '%s\n' "$@" > "$(dirname "$0")/args"
read line || echo "stdin was empty" >&2
echo "this goes nowhere"
printf 'Error: something odd\n\377\376 not utf-8\nprogress=end\n' >&2
exit 0
)SH");
  Status done = run(ffmpeg, 10.0, {"-i", "in put.mp4", "-progress", "pipe:2"});
  EXPECT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(dir_.path() / "args"), "-i\nin put.mp4\n-progress\npipe:2\n");
  EXPECT_TRUE(child_processes().empty());
}

// The encoder runs with its address space bounded (ulimit -v counts KiB).
TEST_F(RunTest, TheEncoderRunsWithABoundedAddressSpace) {
  const std::string ffmpeg = script("ffmpeg", R"SH(
ulimit -v > "$(dirname "$0")/limit"
echo "progress=end" >&2
exit 0
)SH");
  Status done = run(ffmpeg);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(dir_.path() / "limit"), std::to_string(kProxyEncodeAddressSpace / 1024) + "\n");
}

TEST_F(RunTest, FailedExitCarriesTheLast100Lines) {
  const std::string ffmpeg = script("ffmpeg", R"SH(
i=0
while [ $i -lt 150 ]; do echo "line $i" >&2; i=$((i+1)); done
echo "   " >&2
exit 3
)SH");
  Status done = run(ffmpeg);
  ASSERT_FALSE(done);
  std::string expected = "FFmpeg exited with non-zero status (exit status: 3). Stderr:\n";
  for (int i = 50; i < 150; ++i) expected += "line " + std::to_string(i) + (i < 149 ? "\n" : "");
  EXPECT_EQ(done.error().message(), expected);
}

TEST_F(RunTest, SilentFailureAndSignalDeath) {
  Status quiet = run(script("quiet", "exit 1\n"));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "FFmpeg exited with non-zero status (exit status: 1). Stderr:\n");
  Status killed = run(script("killed", "echo bye >&2\nkill -9 $$\n"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(),
            "FFmpeg exited with non-zero status (signal: 9 (SIGKILL)). Stderr:\nbye");
}

// A full disk during the encode: ffmpeg names the cause, then writes its
// encoder statistics and the last progress block, which push the cause out
// of the first lines of the tail.
TEST_F(RunTest, FailedExitLeadsWithTheCauseLines) {
  const std::string ffmpeg = script("ffmpeg", R"SH(
echo "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/videos/in.mp4':" >&2
i=0
while [ $i -lt 6 ]; do
  printf 'frame=%d\nfps=30.0\nbitrate=900.1kbits/s\nout_time_us=%d000000\nspeed=2.1x\nprogress=continue\n' $i $i >&2
  i=$((i+1))
done
echo "[mp4 @ 0x5600] Error writing trailer of file:/data/proxies/v.mp4.partial: No space left on device" >&2
echo "[mp4 @ 0x5600] Error writing trailer of file:/data/proxies/v.mp4.partial: No space left on device" >&2
echo "video:9kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown" >&2
echo "Error closing file file:/data/proxies/v.mp4.partial: No space left on device" >&2
i=0
while [ $i -lt 14 ]; do echo "[libx264 @ 0x5601] frame P:$i     Avg QP:15.01  size:   465" >&2; i=$((i+1)); done
echo "Conversion failed!" >&2
exit 1
)SH");
  Status done = run(ffmpeg);
  ASSERT_FALSE(done);
  const std::string& message = done.error().message();
  EXPECT_TRUE(message.starts_with(
      "FFmpeg exited with non-zero status (exit status: 1). Stderr:\n"
      "[mp4 @ 0x5600] Error writing trailer of file:/data/proxies/v.mp4.partial: No space left on device\n"
      "Error closing file file:/data/proxies/v.mp4.partial: No space left on device\n"
      "Conversion failed!\n"
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/videos/in.mp4':\n"
      "frame=0\n"))
      << message;
  // The rest of the tail follows once, in its order.
  EXPECT_TRUE(message.ends_with("[libx264 @ 0x5601] frame P:13     Avg QP:15.01  size:   465")) << message;
  EXPECT_EQ(message.find("Conversion failed!"), message.rfind("Conversion failed!"));
}

// Memory that ran out and pictures past the bound end the encode in one
// line that names them, not in the decoder's complaints about every packet
// after them.
TEST_F(RunTest, ADecoderBoundEndsTheRunInOneLine) {
  struct Case {
    std::string name;
    std::string cause_line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"out of memory", "Error while decoding stream #0:0: Cannot allocate memory",
       "FFmpeg exited with non-zero status (exit status: 1): out of memory (the decoder may map 8 GiB): Error while "
       "decoding stream #0:0: Cannot allocate memory"},
      {"pictures past the bound",
       "[mjpeg @ 0x5602] Picture size 16000x16000 exceeds specified max pixel count 67108864, see the "
       "documentation if you wish to increase it",
       "FFmpeg exited with non-zero status (exit status: 1): pictures of 16000x16000 are larger than the 8192x8192 a "
       "video may have here (damaged or hostile parameter sets)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "echo \"Input #0, avi, from 'file:/videos/in.avi':\" >&2\n";
    for (int i = 0; i < 40; ++i) {
      body += "echo '" + c.cause_line + "' >&2\n";
      body += "echo '[vist#0:0/mjpeg @ 0x5603] Decoding error: Invalid argument' >&2\n";
    }
    body += "echo 'Conversion failed!' >&2\nexit 1\n";
    Status done = run(script("ffmpeg-" + std::to_string(&c - cases.data()), body));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
  }
}

TEST_F(RunTest, FailedExitTextIsBounded) {
  // 100 long lines (the tail's whole length) and a long cause line.
  const std::string ffmpeg = script("ffmpeg", R"SH(
long=$(printf '%0600d' 0)
echo "Invalid data found when processing input $long" >&2
i=0
while [ $i -lt 99 ]; do echo "stat $i $long" >&2; i=$((i+1)); done
exit 1
)SH");
  Status done = run(ffmpeg);
  ASSERT_FALSE(done);
  const std::string& message = done.error().message();
  const std::string prefix = "FFmpeg exited with non-zero status (exit status: 1). Stderr:\n";
  ASSERT_TRUE(message.starts_with(prefix + "Invalid data found when processing input 0000")) << message.substr(0, 200);
  EXPECT_LE(message.size(), prefix.size() + 4096);
  // The cause line is cut; the newest lines are kept and the older ones counted.
  EXPECT_NE(message.find("\n(93 earlier lines left out)\nstat 93 "), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("stat 98 " + std::string(600, '0')));
}

TEST_F(RunTest, SpawnFailure) {
  Status done = run((dir_.path() / "missing-ffmpeg").string());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("Failed to spawn FFmpeg: ")) << done.error().message();
}

TEST_F(RunTest, CancelWhileReadingKillsAndReaps) {
  const std::string ffmpeg =
      script("ffmpeg", "echo $$ > \"$(dirname \"$0\")/pid\"\necho started >&2\nexec sleep 600\n");
  base::ScopedLogCapture logs;
  auto canceller = cancel_when_started();
  Status done = run(ffmpeg);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_EQ(done.error().kind(), ErrorKind::kCancelled);
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(::kill(recorded_pid(), 0), -1);
  EXPECT_TRUE(logs.sink().contains("Cancellation detected, killing FFmpeg"));
}

TEST_F(RunTest, CancelWhileWaitingForTheExitKillsAndReaps) {
  // Closes standard error but keeps running.
  const std::string ffmpeg =
      script("ffmpeg", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec 2>&-\nexec sleep 600\n");
  base::ScopedLogCapture logs;
  auto canceller = cancel_when_started();
  Status done = run(ffmpeg);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(::kill(recorded_pid(), 0), -1);
  EXPECT_TRUE(logs.sink().contains("Cancellation detected while waiting for FFmpeg exit"));
}

TEST_F(RunTest, FlagSetBeforeTheStartEndsTheRun) {
  cancel_.cancel();
  Status done = run(script("ffmpeg", "echo oops >&2\nexit 1\n"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(RunTest, ProgressLinesReachTheCallback) {
  // Real time: the first report needs half a second after the start.
  const std::string ffmpeg = script("ffmpeg", R"SH(
echo "out_time_us=1000000" >&2
sleep 1
echo "out_time_us=5000000" >&2
echo "progress=end" >&2
)SH");
  Status done = run(ffmpeg, 10.0);
  ASSERT_TRUE(done) << done.error().message();
  // The first line usually falls inside the first half second; on a loaded
  // machine it may not, so only the last report is certain.
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), 50.0);
}

TEST(ResolveFfmpegPathTest, ConfiguredPathIsTakenAsItIs) {
  EXPECT_EQ(resolve_ffmpeg_path(std::string("/nowhere/ffmpeg")), "/nowhere/ffmpeg");
  ToolBundle bundle;  // no tools at all
  base::ScopedLogCapture logs;
  Result<std::string> none = resolve_ffmpeg_path(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "No healthy ffmpeg runtime found (configured and bundled candidates failed): No healthy "
            "ffmpeg/ffprobe runtime found (configured and bundled candidates failed)");
  ToolBundle tools;
  tools.use_system_tools();
  Result<std::string> found = resolve_ffmpeg_path(std::nullopt);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (tools.tool_dir() / "ffmpeg").string());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
