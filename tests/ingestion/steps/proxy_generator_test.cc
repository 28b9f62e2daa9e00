#include "ingestion/steps/proxy_generator.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
            (std::vector<std::string>{"[Proxy FFmpeg][7] x", "[Proxy][7] Progress: 10.0%"}));
}

// The progress block's keys and ffmpeg's statistics line (which ends in
// "\r" until the last one, so a diagnostic can follow it on one line) are
// neither kept nor logged; the diagnostics around them are.
TEST_F(TrackerTest, ProgressLinesAreNeverKept) {
  base::ScopedLogCapture logs;
  auto t = tracker(10.0);
  clock_.advance(6s);
  for (std::string_view line :
       {"frame=12", "fps=24.0", "stream_0_0_q=28.0", "stream_1_0_q=-1.0", "bitrate= 512.3kbits/s",
        "total_size=4096", "out_time_ms=500000", "out_time=00:00:00.500000",
        "dup_frames=0", "drop_frames=0", "speed=1.01x", "progress=continue",
        "frame=   12 fps=0.0 q=0.0 size=       0kB time=00:00:00.50 bitrate=   0.7kbits/s speed=0.99x    \r"
        "frame=   24 fps= 23 q=28.0 size=     256kB time=00:00:01.00 bitrate= 524.3kbits/s speed=0.98x    \r"
        "[h264 @ 0x55d0] error while decoding MB 3 4",
        "size=     128kB time=00:00:02.00 bitrate= 524.3kbits/s speed=1.2x",
        "stream_quality is not a key", "Stream #0:0: Video: h264", "out_time_us=500000"}) {
    t.handle_line(line);
  }
  EXPECT_EQ(t.tail(), (std::deque<std::string>{"[h264 @ 0x55d0] error while decoding MB 3 4",
                                               "stream_quality is not a key", "Stream #0:0: Video: h264"}));
  EXPECT_EQ(logs.sink().messages_for(kTarget),
            (std::vector<std::string>{"[Proxy FFmpeg][7] [h264 @ 0x55d0] error while decoding MB 3 4",
                                      "[Proxy FFmpeg][7] stream_quality is not a key",
                                      "[Proxy FFmpeg][7] Stream #0:0: Video: h264", "[Proxy][7] Progress: 5.0%"}));
}

// A line every interval, also while nothing comes from the encoder: where
// it is of the length, how fast, how long is left, and a stall when there
// is one.
TEST_F(TrackerTest, AProgressLineEveryInterval) {
  base::ScopedLogCapture logs;
  FfmpegRunTimings timings;
  timings.progress_line_interval = 10s;
  FfmpegProgressTracker t(7, 1800.0, callback_, clock_, timings);
  clock_.advance(9999ms);
  t.tick();
  EXPECT_TRUE(logs.sink().messages_for(kTarget).empty());
  t.handle_line("out_time_us=20000000");
  t.handle_line("speed=2.00x");
  clock_.advance(1ms);
  t.tick();
  t.tick();
  clock_.advance(10s);
  t.handle_line("out_time_us=40000000");
  t.handle_line("speed=N/A");
  t.tick();
  clock_.advance(25s);
  t.tick();
  FfmpegProgressTracker unknown(8, 0.0, callback_, clock_, timings);
  clock_.advance(10s);
  unknown.handle_line("out_time_us=3000000");
  unknown.handle_line("speed=0.5x");
  unknown.tick();
  std::vector<std::string> lines;
  for (const std::string& m : logs.sink().messages_for(kTarget)) {
    if (m.find("Encoding") != std::string::npos) lines.push_back(m);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Proxy][7] Encoding: 0:00:20 of 0:30:00 (1.1%), speed 2.00x, about 0:14:50 left",
                       "[Proxy][7] Encoding: 0:00:40 of 0:30:00 (2.2%), speed 2.00x, about 0:14:40 left",
                       "[Proxy][7] Encoding: 0:00:40 of 0:30:00 (2.2%), speed 2.00x, about 0:14:40 left, "
                       "position unchanged for 25 s",
                       "[Proxy][8] Encoding: 0:00:03 (length unknown), speed 0.50x"}));
}

// Diagnostics during a stall reach the log at a bounded rate, and the lines
// left out are counted; the stall and the flood are judged on the clock and
// on the bytes.
TEST_F(TrackerTest, DiagnosticsAreRelayedAtABoundedRate) {
  base::ScopedLogCapture logs;
  FfmpegRunTimings timings;
  timings.relay_lines_per_window = 3;
  timings.relay_window = 10s;
  timings.stall_limit = 60s;
  timings.max_diagnostic_bytes = 1000;
  timings.progress_line_interval = 1h;
  FfmpegProgressTracker t(7, 10.0, callback_, clock_, timings);
  clock_.advance(5s);
  for (int i = 0; i < 10; ++i) t.handle_line(fmt::format("flood {}", i));
  clock_.advance(10s);
  t.tick();
  t.handle_line("flood 10");
  for (int i = 11; i < 15; ++i) t.handle_line(fmt::format("flood {}", i));
  EXPECT_FALSE(t.stalled());
  EXPECT_FALSE(t.flooded());
  t.finish();
  EXPECT_EQ(logs.sink().messages_for(kTarget),
            (std::vector<std::string>{
                "[Proxy FFmpeg][7] flood 0", "[Proxy FFmpeg][7] flood 1", "[Proxy FFmpeg][7] flood 2",
                "[Proxy FFmpeg][7] (7 more lines of FFmpeg's left out of the log)", "[Proxy FFmpeg][7] flood 10",
                "[Proxy FFmpeg][7] flood 11", "[Proxy FFmpeg][7] flood 12",
                "[Proxy FFmpeg][7] (2 more lines of FFmpeg's left out of the log)"}));
  clock_.advance(45s);
  EXPECT_TRUE(t.stalled());
  for (int i = 0; i < 200; ++i) t.handle_line("more flood");
  EXPECT_TRUE(t.flooded());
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

  // Whether the script has written its pid; a script that never does
  // fails the test and has its run cancelled, so that it cannot hang.
  bool started() {
    if (zarvo::testing::eventually([&] { return !read_file(pid_file()).empty(); }, 2min)) return true;
    give_up();
    return false;
  }
  void give_up() {
    ADD_FAILURE() << "the scripted encoder did not get where the test needs it";
    cancel_.cancel();
  }
  // Moves `clock` on by `step` until `reached` holds, at most `steps`
  // times. The run's reader starts some while after the script has written
  // its pid, so one step can come before the reader takes its first time.
  bool step_until(concurrency::ManualClock& clock, concurrency::Clock::Duration step, int steps,
                  const std::function<bool()>& reached) {
    for (int i = 0; i < steps; ++i) {
      clock.advance(step);
      if (zarvo::testing::eventually(reached, 10s)) return true;
    }
    return false;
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
  printf 'frame=%d\nfps=30.0\nstream_0_0_q=28.0\nbitrate=900.1kbits/s\nout_time_us=%d000000\nout_time_ms=%d000000\n' $i $i $i >&2
  printf 'speed=2.1x\nprogress=continue\nframe=  %d fps= 30 q=28.0 size=  9kB time=00:00:0%d.00 bitrate= 9.1kbits/s speed=2.1x    \r' $i $i >&2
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
      "video:9kB audio:0kB"))
      << message;
  // The progress lines are the encoder's statistics, not its cause.
  for (std::string_view progress : {"frame=", "fps=", "bitrate=", "out_time", "speed=", "progress="}) {
    EXPECT_EQ(message.find(progress), std::string::npos) << progress << "\n" << message;
  }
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

// An encoder that stays alive and keeps writing its progress block, with a
// position that no longer advances, is ended after the stall limit on the
// run's clock, in one line that names the encode, the position and why.
TEST_F(RunTest, AnEncodeWhosePositionStopsIsEndedAsStalled) {
  const std::string ffmpeg = script("ffmpeg", R"SH(
echo $$ > "$(dirname "$0")/pid"
while :; do
  printf 'frame=36\nout_time_us=1500000\nspeed=0.00x\nprogress=continue\n' >&2
  echo "[h264 @ 0x5600] waiting for data" >&2
  sleep 0.1
done
)SH");
  concurrency::ManualClock clock;
  std::atomic<int> reports{0};
  FfmpegRunTimings timings;
  timings.stall_limit = 60s;
  base::ScopedLogCapture logs;
  std::jthread driver([&] {
    if (!started()) return;
    // Past the first report's half second, so that the position has been
    // read; then past the 5 s after which the diagnostics of an encode
    // standing still reach the log; then past the limit.
    if (!step_until(clock, 1s, 20, [&] { return reports.load() > 0; })) return give_up();
    clock.advance(10s);
    if (!zarvo::testing::eventually([&] { return logs.sink().contains("waiting for data"); }, 2min)) {
      return give_up();
    }
    clock.advance(60s);
  });
  Status done = run_ffmpeg_with_progress(ffmpeg, {"-progress", "pipe:2"}, 10.0, cancel_,
                                         [&](double) { ++reports; }, clock, timings);
  driver.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "The proxy encode stalled at 0:00:01 of 0:00:10 (15.0%): FFmpeg's position did not advance for 60 s, "
            "so it was ended");
  EXPECT_EQ(done.error().kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(names_ended_encode(done.error().message()));
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(::kill(recorded_pid(), 0), -1);
  EXPECT_TRUE(logs.sink().contains("waiting for data"));
}

// A child that closed its standard error but lives on can report no
// position any more: it is stalled too.
TEST_F(RunTest, AChildThatClosedItsStandardErrorIsEndedAsStalled) {
  const std::string ffmpeg =
      script("ffmpeg", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec 2>&-\nexec sleep 600\n");
  concurrency::ManualClock clock;
  FfmpegRunTimings timings;
  timings.stall_limit = 60s;
  std::atomic<bool> ended{false};
  std::jthread driver([&] {
    if (!started()) return;
    // No position ever comes, so any step past the limit after the reader
    // took its first time ends the run.
    if (!step_until(clock, 60s, 20, [&] { return ended.load(); })) give_up();
  });
  Status done = run_ffmpeg_with_progress(ffmpeg, {"-progress", "pipe:2"}, 0.0, cancel_, nullptr, clock, timings);
  ended = true;
  driver.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "The proxy encode stalled at 0:00:00 (length unknown): FFmpeg's position did not advance for 60 s, so "
            "it was ended");
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(::kill(recorded_pid(), 0), -1);
}

// A decoder that writes without end: the log gets a bounded number of its
// lines and the count of the others, and the encode ends once the
// diagnostics pass their bound, naming the encode and keeping the tail.
TEST_F(RunTest, AFloodingEncoderIsBoundedInTheLogAndEnded) {
  const std::string ffmpeg = script("ffmpeg", R"SH(
d=$(dirname "$0")
echo $$ > "$d/pid"
while [ ! -f "$d/go" ]; do sleep 0.05; done
i=0
while :; do echo "[h264 @ 0x5600] corrupted macroblock $i" >&2; i=$((i+1)); done
)SH");
  concurrency::ManualClock clock;
  FfmpegRunTimings timings;
  timings.max_diagnostic_bytes = 64 * 1024;
  timings.relay_lines_per_window = 5;
  timings.relay_window = 10s;
  base::ScopedLogCapture logs;
  std::jthread driver([&] {
    if (!started()) return;
    // The reader's first progress line says it runs and that the encode has
    // stood still for 10 s: the diagnostics may reach the log.
    if (!step_until(clock, 10s, 10, [&] { return logs.sink().contains("Encoding:"); })) return give_up();
    write_file(dir_.path() / "go", "");
  });
  Status done = run_ffmpeg_with_progress(ffmpeg, {"-progress", "pipe:2"}, 10.0, cancel_, nullptr, clock, timings);
  driver.join();
  ASSERT_FALSE(done);
  const std::string& message = done.error().message();
  EXPECT_EQ(done.error().kind(), ErrorKind::kIo);
  EXPECT_TRUE(names_ended_encode(message));
  const std::string lead =
      "The proxy encode was ended at 0:00:00 of 0:00:10 (0.0%): FFmpeg wrote more than 64 KiB of diagnostics to "
      "its standard error (";
  ASSERT_TRUE(message.starts_with(lead)) << message.substr(0, 300);
  const std::uint64_t lines = std::stoull(message.substr(lead.size()));
  EXPECT_GT(lines, 1000u);
  EXPECT_NE(message.find(" lines). Stderr:\n"), std::string::npos) << message.substr(0, 400);
  EXPECT_NE(message.find("\n[h264 @ 0x5600] corrupted macroblock "), std::string::npos) << message.substr(0, 400);
  EXPECT_LE(message.size(), lead.size() + 40 + 4096);
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(::kill(recorded_pid(), 0), -1);

  std::vector<std::string> relayed;
  std::string left_out;
  for (const std::string& m : logs.sink().messages_for(kTarget)) {
    if (m.find("corrupted macroblock") != std::string::npos && m.starts_with("[Proxy FFmpeg]")) relayed.push_back(m);
    if (m.find("left out of the log") != std::string::npos) left_out = m;
  }
  EXPECT_EQ(relayed.size(), 5u);
  EXPECT_NE(left_out.find(fmt::format("({} more lines of FFmpeg's left out of the log)", lines - 5)),
            std::string::npos)
      << left_out;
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
