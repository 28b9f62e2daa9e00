/*
 * Runs the gray frame reader on small shell scripts that stand in for ffmpeg, and checks the
 * argument lists built for ffmpeg and ffprobe. In the stream tests a child's standard output
 * passes through the reader into a consumer callback, and the tests look at the frame count, the
 * error text and, where a child is stopped early, the time taken. Those early-stop tests also list
 * the child processes before the call and compare afterwards, so the list has to be taken first.
 * The command tests use fake tools, and the keyframe listing is driven by answers prepared for the
 * fake ffprobe.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "media/tool_argument.h"
#include "static_scan/gray_stream.h"
#include "static_scan/registry.h"

namespace zarvo::static_scan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;

// The script's standard output is the frame data. Where a script uses exec, the child process
// itself becomes the sleep, so no shell stays behind as its parent.
platform::process::Command fake(const std::string& script) {
  platform::process::Command command("/bin/sh");
  command.args({"-c", script});
  return command;
}

// Children started since `before` that are still there after giving them up
// to two seconds to go (a media worker of another test may outlive it).
std::vector<int> new_children(const std::vector<int>& before) {
  std::vector<int> fresh;
  for (int i = 0; i < 200; ++i) {
    // The list is rebuilt on each pass, so children that have gone in the meantime drop out of the
    // result.
    fresh.clear();
    for (int pid : zarvo::testing::child_processes()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) fresh.push_back(pid);
    }
    if (fresh.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fresh;
}

struct Collected {
  std::vector<std::string> frames;
  // The returned callback holds a pointer to this object, so the object must outlive the stream
  // call. The bytes are copied out because the span is only a view.
  FrameConsumer consumer() {
    return [this](std::span<const std::uint8_t> frame) -> Status {
      frames.emplace_back(frame.begin(), frame.end());
      return ok();
    };
  }
};

TEST(GrayStream, FramesArriveWholeWhateverThePieces) {
  Collected got;
  concurrency::CancelToken token;
  // Six bytes, one per write, with pauses so each arrives on its own.
  auto frames = stream_gray_frames(fake("for b in a b c d e f; do printf $b; sleep 0.02; done"), 3, token,
                                   got.consumer());
  ASSERT_TRUE(frames) << frames.error().message();
  EXPECT_EQ(*frames, 2u);
  EXPECT_THAT(got.frames, ElementsAre("abc", "def"));
  // A child that ends well without output is a success with no frames, not an error.
  auto none = stream_gray_frames(fake("exit 0"), 3, token, got.consumer());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(GrayStream, FailuresAndTheirTexts) {
  concurrency::CancelToken token;
  Collected got;
  // The child exits with 0, so the error comes from the leftover alone: 100 bytes do not fill a
  // 320 * 180 = 57600 byte frame.
  auto partial = stream_gray_frames(fake("head -c 100 /dev/zero"), 57600, token, got.consumer());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "FFmpeg returned a partial frame (100 of 57600 bytes)");

  // 1,000 bytes of standard error: 100 numbered lines of 10 bytes.
  const std::string script =
      "i=0; while [ $i -lt 100 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done; exit 3";
  auto failed = stream_gray_frames(fake(script), 4, token, got.consumer());
  ASSERT_FALSE(failed);
  std::string all;
  for (int i = 0; i < 100; ++i) all += fmt::format("{:09d}\n", i);
  const std::string trimmed = all.substr(0, all.size() - 1);
  // The final newline is trimmed before the cut. That leaves 999 characters, and the last 400 are
  // kept behind the dots; cutting first would keep one character fewer.
  EXPECT_EQ(failed.error().message(), "FFmpeg static camera scan failed: ..." + trimmed.substr(trimmed.size() - 400));
  // Frames delivered before a failing exit stay delivered; the exit still fails.
  got.frames.clear();
  auto late = stream_gray_frames(fake("printf abcd; echo oops >&2; exit 1"), 4, token, got.consumer());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "FFmpeg static camera scan failed: oops");
  EXPECT_THAT(got.frames, ElementsAre("abcd"));

  // A consumer error stops the stream at once and the child goes.
  const std::vector<int> before = zarvo::testing::child_processes();
  const auto start = Clock::now();
  // The script never ends by itself, so only the refusal by the consumer can stop it, and its text
  // must come back unchanged.
  auto refused = stream_gray_frames(fake("while true; do printf abcd; sleep 0.01; done"), 4, token,
                                    [](std::span<const std::uint8_t>) -> Status { return make_error("no thanks"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no thanks");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(new_children(before).empty());

  auto missing = stream_gray_frames(platform::process::Command("/nonexistent/ffmpeg"), 4, token, got.consumer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to spawn ffmpeg for static camera scan");
}

TEST(GrayStream, CancellationIsPromptAndLeavesNoChild) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds cancel_after;
  };
  // A delay of -1 means the token is cancelled before the call. In the last case sleep writes to
  // /dev/null, so the pipe closes while the child lives on, and the wait for its exit has to watch
  // the token as well. The sleeps last 30 s, well over the 10 s limit, so the child must be ended
  // and not waited out.
  const std::vector<Case> cases = {
      {"already cancelled", "exec sleep 30", std::chrono::milliseconds(-1)},
      {"while starting up", "sleep 0.05; exec sleep 30", std::chrono::milliseconds(1)},
      {"while idle after a frame", "printf abcd; exec sleep 30", std::chrono::milliseconds(300)},
      {"while waiting for the exit", "exec sleep 30 >/dev/null", std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    concurrency::CancelToken token;
    if (c.cancel_after.count() < 0) token.cancel();
    std::thread canceller;
    if (c.cancel_after.count() >= 0) {
      canceller = std::thread([&token, after = c.cancel_after] {
        std::this_thread::sleep_for(after);
        token.cancel();
      });
    }
    Collected got;
    const std::vector<int> before = zarvo::testing::child_processes();
    const auto start = Clock::now();
    auto result = stream_gray_frames(fake(c.script), 4, token, got.consumer());
    const auto took = Clock::now() - start;
    // Joined before an ASSERT can leave the loop, since destroying a joinable std::thread ends the
    // process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "__zarvo_background_task_canceled__") << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_TRUE(new_children(before).empty()) << c.name;
  }
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.use_fakes(); }
  void TearDown() override { set_static_scan_hwaccel(""); }

  std::vector<std::string> args_of(const Result<platform::process::Command>& command) {
    EXPECT_TRUE(command) << command.error().message();
    return command->arguments();
  }

  media::testing::ToolBundle bundle_;
};

TEST_F(Commands, ScanAndBackgroundArguments) {
  const std::string input = *media::tool_path_argument("/videos/-odd name.mp4");
  // Hardware decode is asked for here, but no decoder name is set, so no -hwaccel option appears.
  EXPECT_THAT(args_of(build_scan_ffmpeg_command("/videos/-odd name.mp4", UniformFps{0, 10, 0.25}, 320, 180, true)),
              ElementsAreArray({"-v", "error", "-ss", "0.000000", "-i", input.c_str(), "-an", "-sn", "-dn", "-t",
                                "10.000000", "-vf", "fps=0.250,scale=320:180:flags=area,format=gray", "-pix_fmt",
                                "gray", "-f", "rawvideo", "-"}));
  // A single key frame spans no time, so the command asks for 0.2 s from its position. -skip_frame
  // and -ss stand before -i because ffmpeg applies them to the input that follows.
  EXPECT_THAT(args_of(build_scan_ffmpeg_command("/videos/-odd name.mp4", Keyframes{{42}, 2}, 64, 36, false)),
              ElementsAreArray({"-v", "error", "-skip_frame", "nokey", "-ss", "42.000000", "-i", input.c_str(), "-an",
                                "-sn", "-dn", "-t", "0.200000", "-vsync", "0", "-vf",
                                "scale=64:36:flags=area,format=gray", "-pix_fmt", "gray", "-f", "rawvideo", "-"}));
  // The last key frame stays inside the window: 4..10 s asks for 6.001 s.
  auto keys = args_of(build_scan_ffmpeg_command("/v.mp4", Keyframes{{4, 6, 8, 10}, 2}, 64, 36, false));
  EXPECT_EQ(keys[5], "4.000000");
  EXPECT_EQ(keys[12], "6.001000");
  // The command takes the start 2, the length 2.5 and the rate 12 from these values; the 30 and
  // the end 4.5 do not show up in it.
  EXPECT_THAT(args_of(build_background_ffmpeg_command("/v.mp4", {30, 2, 4.5, 2.5, 12}, 320, 180, false)),
              ElementsAreArray({"-v", "error", "-ss", "2.000000", "-i", "file:/v.mp4", "-an", "-sn", "-dn", "-t",
                                "2.500000", "-vf", "fps=12.000,scale=320:180:flags=area,format=gray", "-pix_fmt",
                                "gray", "-f", "rawvideo", "-"}));
  set_static_scan_hwaccel("videotoolbox");
  auto hw = args_of(build_scan_ffmpeg_command("/v.mp4", UniformFps{0, 1, 2}, 64, 36, true));
  EXPECT_THAT(std::vector<std::string>(hw.begin(), hw.begin() + 4),
              ElementsAre("-v", "error", "-hwaccel", "videotoolbox"));
  auto bg = args_of(build_background_ffmpeg_command("/v.mp4", {std::nullopt, 0, 1, 1, 10}, 64, 36, true));
  EXPECT_EQ(bg[2], "-hwaccel");
  // The decoder name is still set, but the last argument is false, so -ss follows directly after
  // the log level.
  EXPECT_EQ(args_of(build_scan_ffmpeg_command("/v.mp4", UniformFps{0, 1, 2}, 64, 36, false))[2], "-ss");
}

TEST_F(Commands, KeyframeProbeArgumentsAndAudioRerun) {
  const auto& probe = bundle_.ffprobe();
  probe.answer(0, R"({"frames":[{"best_effort_timestamp_time":"4.0"},{"best_effort_timestamp_time":"12.0"}]})");
  auto times = collect_keyframe_timestamps("/v.mp4", TimeRange{2.5, 10});
  ASSERT_TRUE(times) << times.error().message();
  // The frame at 12.0 lies past the window's end at 10 and must be dropped, even though the probe
  // was asked for only 10 - 2.5 = 7.5 s.
  EXPECT_EQ(*times, std::vector<double>{4.0});
  EXPECT_THAT(probe.args(1),
              ElementsAre("-v", "error", "-read_intervals", "2.500000%+7.500000", "-skip_frame", "nokey",
                          "-select_streams", "v:0", "-show_entries",
                          "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time", "-of", "json",
                          "file:/v.mp4"));
  // A failure that mentions the audio decoder is tried once more.
  probe.answer(2, "", "Error while opening decoder for input stream #0:1 (aac)\n", 1);
  probe.answer(3, "", " still broken \n", 1);
  auto audio = collect_keyframe_timestamps("/v.mp4", std::nullopt);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "ffprobe keyframe extraction failed: still broken");
  // One call for the first listing and two for this one. The reported text is that of the second
  // try, trimmed.
  EXPECT_EQ(probe.calls(), 3);
  probe.answer(4, "", "  moov atom not found\n", 1);
  auto other = collect_keyframe_timestamps("/v.mp4", std::nullopt);
  EXPECT_EQ(other.error().message(), "ffprobe keyframe extraction failed: moov atom not found");
  // Just one more call: this failure does not mention audio, so it is reported without a second
  // try.
  EXPECT_EQ(probe.calls(), 4);
  // An empty listing still gives a plan: one frame at the window start.
  probe.answer(5, R"({"frames":[]})");
  auto plan = resolve_scan_sampling_plan(StaticCameraScanMode::kKeyframes, 2, "/v.mp4", 3, 9);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, ScanSamplingPlan(Keyframes{{3}, 2}));
}

}  // namespace
}  // namespace zarvo::static_scan
