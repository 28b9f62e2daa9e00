/*
 * Runs the proxy task and its generator against real ffmpeg and against shell scripts that take
 * its place, and checks the arguments, the attempts, the files left behind, the recorded outputs,
 * the events and the log. The fixture builds a context for one job, "video-1"; a test picks the
 * source and the encoder on that context, calls run(), then compares what the task wrote. The
 * scripts number their calls in a count file beside them, so a test that starts several runs with
 * one script removes that file where numbering has to begin again. The last tests check the pure
 * height and profile functions without a context.
 */
#include "ingestion/steps/proxy_task.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "concurrency/clock.h"
#include "ingestion/scheduler/scheduler_test_support.h"
#include "media/media_test_support.h"
#include "platform/shell/recording_event_sink.h"
#include "support/held_write_lock.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::testing::FakeTool;
using media::testing::make_executable;
using media::testing::make_fixture;
using media::testing::system_tool;
using media::testing::ToolBundle;
using scheduler::testing::MigratedDb;
using zarvo::testing::child_processes;
using zarvo::testing::read_file;
using zarvo::testing::TempDir;
using zarvo::testing::write_file;

// 2 s, 320x240 at 30 fps, each made once: with an MP3 sine track (audio the
// proxy encodes), without audio, and with AAC tracks of one, two and six
// channels in MP4 and MPEG-TS.
struct Clips {
  fs::path with_audio;
  fs::path video_only;
  fs::path aac_mono;
  fs::path aac_stereo;
  fs::path aac_stereo_ts;
  fs::path aac_surround;
};

// The paths live in an object that is never freed, so the returned reference stays valid for the
// whole process. Every test shares the same files, so a test may read or copy a clip but must not
// change or remove it.
const Clips& clips() {
  static TempDir dir_owner;  // removed at exit
  static auto* const dir = &dir_owner;
  static const Clips* made = [] {
    const fs::path d = dir->path();
    auto* c = new Clips{d / "clip.mp4",       d / "silent.mp4",     d / "aac-mono.mp4",
                        d / "aac-stereo.mp4", d / "aac-stereo.ts", d / "aac-surround.mp4"};
    // The picture is the first input and the sound the second, so in each clip with sound stream 0
    // is the video and stream 1 the audio. The expected map "0:1?" and the streams[1] checks rest
    // on this order.
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30"};
    auto with_sound = [&](const std::string& layout, const std::vector<std::string>& codec, const fs::path& out) {
      std::vector<std::string> args = picture;
      // Both generated inputs are endless. The "-t 2" stands after them and therefore limits the
      // output; without it ffmpeg would never finish the clip.
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000,aformat=channel_layouts=" + layout, "-t",
                               "2", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
      args.insert(args.end(), codec.begin(), codec.end());
      args.push_back(out.string());
      make_fixture(args);
    };
    with_sound("mono", {"-c:a", "libmp3lame"}, c->with_audio);
    with_sound("mono", {"-c:a", "aac"}, c->aac_mono);
    with_sound("stereo", {"-c:a", "aac", "-b:a", "160k"}, c->aac_stereo);
    // MPEG-TS carries AAC in ADTS frames, which MP4 does not use, so copying this track takes a
    // reframing step that the MP4 clips do not need.
    with_sound("stereo", {"-c:a", "aac", "-b:a", "160k", "-f", "mpegts"}, c->aac_stereo_ts);
    with_sound("5.1", {"-c:a", "aac"}, c->aac_surround);
    std::vector<std::string> silent = picture;
    silent.insert(silent.end(), {"-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", c->video_only.string()});
    make_fixture(silent);
    return c;
  }();
  return *made;
}

// The "file:" prefix makes ffmpeg take the rest as a local path even if it contains a colon. The
// scripts strip it again before they copy to the path.
std::string file_arg(const fs::path& path) { return "file:" + path.string(); }

// GoogleTest builds a new fixture for each test, so the directories, the context and the events
// start fresh there. Passes of a loop inside one test share them, and such loops reset what must
// not carry over.
class ProxyTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_.use_system_tools();
    events_ = std::make_shared<platform::shell::RecordingEventSink>();
    context_ = scheduler::testing::make_context();
    context_->app_handle =
        platform::shell::AppHandle::for_test({.app_data = data_.path()}, events_);
    context_->video_path = clips().with_audio.string();
    // Width and height stay unset, which leaves the source height unknown, so the profile's height
    // is used as it is. That is why the 320x240 clip comes out 1080 high under the default
    // profile; a test of the cap has to set both.
    records::VideoMetadata metadata;
    metadata.duration = 2.0;
    metadata.has_audio = true;
    context_->outputs->metadata.set(metadata);
    records::IngestionJobStatus status;
    status.video_id = "video-1";
    // Progress is written only to an entry that already exists: for an unknown id no entry is made
    // and no status event is sent. Without this insert the phase, message and event checks would
    // find nothing.
    context_->job_registry->insert("video-1", status);
  }

  fs::path output() const { return data_.path() / "proxies" / "video-1.mp4"; }
  // The encoder writes here and the finished file appears under output(). The tests check both
  // names, because a failed or cancelled run must leave neither.
  fs::path partial() const { return data_.path() / "proxies" / "video-1.mp4.partial"; }

  void configure_ffmpeg(const fs::path& path) { context_->configured_ffmpeg_path->set(path.string()); }

  // A scripted encoder that records its arguments (FakeTool style), copies a
  // real clip to its output argument, and then fails when told to.
  fs::path copying_ffmpeg(const fs::path& fixture) {
    const fs::path path = scripts_.path() / "ffmpeg";
    // On call n the script stores n in ffmpeg.count and its arguments, one to a line, in
    // ffmpeg.args.n. The loop leaves the last argument, the output, in "last". The copy comes
    // before the look at ffmpeg.n.fail, so a call that is told to fail has already left a partial
    // file, which the cleanup tests depend on. The text of the fail file becomes the call's
    // stderr.
    write_file(path, "#!/bin/sh\nd=$(dirname \"$0\")\n"
                     "n=$(cat \"$d/ffmpeg.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/ffmpeg.count\"\n"
                     "printf '%s\\n' \"$@\" > \"$d/ffmpeg.args.$n\"\n"
                     "for a; do last=$a; done\ncp \"" +
                         fixture.string() + "\" \"${last#file:}\"\n"
                     "if [ -f \"$d/ffmpeg.$n.fail\" ]; then cat \"$d/ffmpeg.$n.fail\" >&2; exit 1; fi\n");
    make_executable(path);
    return path;
  }
  // Reads back one argument per line, so it holds only for arguments without a line break. Calls
  // are counted from 1.
  std::vector<std::string> script_args(int call) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(scripts_.path() / ("ffmpeg.args." + std::to_string(call))));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Builds the whole argument list of one attempt, in order. The first parameter is the complete
  // filter text: in "scale=-2:1080,fps=24" the -2 keeps the aspect ratio and rounds the width to
  // an even number. Without an audio map the list gets "-an", whatever the last parameter says,
  // which is the form of the attempt without audio.
  std::vector<std::string> expected_first(const std::string& height_rate,
                                          std::optional<std::string> audio_map,
                                          const fs::path& source = clips().with_audio,
                                          ProxyAudio audio = ProxyAudio::kEncode) const {
    // The clips' 320x240 pictures decode on one thread.
    std::vector<std::string> args = {"-y", "-analyzeduration", "100M", "-probesize", "100M",
                                      "-progress", "pipe:2", "-max_pixels", "67108864", "-threads", "1",
                                      "-i", file_arg(source),
                                      "-vf", height_rate, "-c:v", "libx264", "-crf", "28",
                                      "-preset", "veryfast", "-tune", "fastdecode", "-map", "0:v:0"};
    // A copied track takes no bit rate or channel count, since those options belong to an encoder.
    // The encode always asks for two channels, so mono and 5.1 sources both end as stereo.
    if (audio_map && audio == ProxyAudio::kCopy) {
      args.insert(args.end(), {"-map", *audio_map, "-c:a", "copy"});
    } else if (audio_map) {
      args.insert(args.end(), {"-map", *audio_map, "-c:a", "aac", "-b:a", "96k", "-ac", "2"});
    } else {
      args.push_back("-an");
    }
    // The output name ends in ".partial", from which ffmpeg cannot tell the container, so the
    // format has to be named with "-f mp4".
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", file_arg(partial())});
    return args;
  }

  Status run() { return run_proxy_task(*context_, "video-1"); }

  // Starts a thread that cancels the context's token once the tool has been called the given
  // number of times. The thread keeps a reference to the tool, so the test must join canceller_
  // before the tool goes out of scope, and must put a new token in place before calling this.
  void cancel_after_calls(const FakeTool& tool, int calls) {
    canceller_ = std::jthread([this, &tool, calls] {
      // Cancels in every case: a loaded machine can take many seconds to
      // start the tool, and a canceller that gave up would leave the hanging
      // call running for ever instead of failing the test.
      EXPECT_TRUE(zarvo::testing::eventually([&] { return tool.calls() >= calls; }, 2min));
      // The call count only shows that the tool has started. The pause makes the cancel arrive
      // while the call is hanging and not during its launch.
      std::this_thread::sleep_for(200ms);
      context_->cancel.cancel();
    });
  }

  ToolBundle bundle_;
  // Serves as the app data directory; the task puts its "proxies" folder below it.
  TempDir data_;
  // Holds the scripted encoder with its count, argument and fail files, apart from the directory
  // the task writes to.
  TempDir scripts_;
  std::shared_ptr<platform::shell::RecordingEventSink> events_;
  std::shared_ptr<scheduler::IngestionContext> context_;
  // Declared last so that it is destroyed first: the jthread's destructor joins the thread while
  // context_, which the thread uses, still exists.
  std::jthread canceller_;
};

// Returns ffprobe's stream list as JSON. The function returns a value, so it can only use EXPECT,
// and a tool that did not run gives an empty object. Its "streams" then reads as null with size 0,
// and the callers' ASSERT on the size or on emptiness stops the test before they index into it.
nlohmann::json probe_video(const fs::path& path) {
  platform::process::Command command(system_tool("ffprobe"));
  command.args({"-v", "error", "-print_format", "json", "-show_streams", path.string()});
  auto out = command.run();
  EXPECT_TRUE(out && out->status.success());
  return nlohmann::json::parse(out ? out->stdout_data : "{}");
}

TEST_F(ProxyTaskTest, RealEncodesFollowTheProfile) {
  struct Case {
    std::optional<std::string> profile;
    int height;
    std::string rate;
  };
  const std::vector<Case> cases = {
      {"faster", 720, "24/1"}, {"higher_quality", 1440, "30/1"}, {"balanced", 1080, "24/1"}};
  // The output of one pass is left in place for the next. The heights 720, 1440 and 1080 can only
  // match in turn if each run replaces the file it finds there, so a file at the output path alone
  // does not count as a finished proxy.
  for (const Case& c : cases) {
    context_->options.proxy_profile = c.profile;
    configure_ffmpeg(system_tool("ffmpeg"));
    Status done = run();
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(fs::exists(output()));
    EXPECT_FALSE(fs::exists(partial()));
    nlohmann::json streams = probe_video(output())["streams"];
    ASSERT_EQ(streams.size(), 2u) << *c.profile;
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["height"], c.height) << *c.profile;
    // The clip is 4:3, so the widths are 960, 1920 and 1440 for the heights 720, 1440 and 1080.
    EXPECT_EQ(streams[0]["width"], c.height * 4 / 3) << *c.profile;
    EXPECT_EQ(streams[0]["r_frame_rate"], c.rate) << *c.profile;
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["channels"], 2);  // the source's MP3 track, encoded
    EXPECT_EQ(context_->outputs->proxy_path.get(), output().string());
    EXPECT_EQ(context_->outputs->proxy_size_bytes.get(), fs::file_size(output()));
    auto status = context_->job_registry->get("video-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, records::IngestionPhase::kProxy);
    EXPECT_EQ(status->progress, 100);
    EXPECT_EQ(status->message, "Proxy generation complete");
  }
}

TEST_F(ProxyTaskTest, ArgumentListsAndTheVideoOnlyRetry) {
  const fs::path ffmpeg = copying_ffmpeg(clips().video_only);
  configure_ffmpeg(ffmpeg);
  // This text on the first call's stderr is one that leads to a second attempt. There is no fail
  // file for call 2, so that attempt succeeds and the task as a whole does too.
  write_file(scripts_.path() / "ffmpeg.1.fail", "Error while opening encoder: Invalid argument\n");
  Status done = run();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "2\n");
  // No profile is set here, which gives 1080 lines at 24 frames per second. The question mark
  // makes the map optional, so ffmpeg does not fail if the stream is absent.
  EXPECT_EQ(script_args(1), expected_first("scale=-2:1080,fps=24", "0:1?"));
  std::vector<std::string> retry = expected_first("scale=-2:1080,fps=24", std::nullopt);
  EXPECT_EQ(script_args(2), retry);
  EXPECT_TRUE(fs::exists(output()));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(ProxyTaskTest, VideoOnlySourceGetsNoAudioAtOnce) {
  // The metadata from SetUp still says that there is audio. The single call with "-an" therefore
  // shows that the choice follows the streams of the file and not that flag.
  context_->video_path = clips().video_only.string();
  configure_ffmpeg(copying_ffmpeg(clips().video_only));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "1\n");
  std::vector<std::string> args = script_args(1);
  // After the 19 base arguments, the picture bound and the decoder's thread.
  ASSERT_GE(args.size(), 26u);
  EXPECT_EQ(args[24], "0:v:0");
  EXPECT_EQ(args[25], "-an");
}

// ffmpeg decodes the whole file without a complaint.
void expect_playable(const fs::path& path) {
  platform::process::Command command(system_tool("ffmpeg"));
  // The null output decodes everything and writes nothing. ffmpeg can meet damaged data and still
  // exit with status 0, so stderr, cut down to errors by "-v error", must be empty as well. An
  // ASSERT in this helper leaves only the helper, not the test that called it.
  command.args({"-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  auto out = command.run();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.success()) << path;
  EXPECT_EQ(out->stderr_data, "") << path;
}

// An AAC track of one or two channels is copied as it is (its bit rate
// stays the source's); any other track is encoded as stereo AAC at 96 kbit/s;
// a source without audio gives a proxy without audio. Each proxy plays to
// its end with its sound as long as its picture.
TEST_F(ProxyTaskTest, AudioIsCopiedOnlyWhenItIsAlreadyWhatTheProxyCarries) {
  struct Case {
    fs::path source;
    std::optional<int> channels;  // of the proxy's audio; none: no audio
    bool copied;
  };
  const std::vector<Case> cases = {
      {clips().aac_stereo, 2, true},     {clips().aac_mono, 1, true},
      {clips().aac_stereo_ts, 2, true},  {clips().aac_surround, 2, false},
      {clips().with_audio, 2, false},    {clips().video_only, std::nullopt, false},
  };
  configure_ffmpeg(system_tool("ffmpeg"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    context_->video_path = c.source.string();
    // Clears the proxy of the previous source, so the checks below cannot pass on a file that
    // belongs to another case.
    fs::remove(output());
    Status done = run();
    ASSERT_TRUE(done) << done.error().message();
    expect_playable(output());
    nlohmann::json streams = probe_video(output())["streams"];
    nlohmann::json source_streams = probe_video(c.source)["streams"];
    ASSERT_EQ(streams.size(), c.channels ? 2u : 1u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    if (!c.channels) continue;
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["channels"], *c.channels);
    // ffprobe reports the bit rate as a string in bits per second, for example "96000", which
    // becomes 96 here.
    const double kbits = std::stod(streams[1]["bit_rate"].get<std::string>()) / 1000;
    if (c.copied) {
      EXPECT_EQ(streams[1]["sample_rate"], source_streams[1]["sample_rate"]);
      // The stereo clips were made at 160 kbit/s, and the encode is accepted between 80 and 112,
      // so more than 120 tells a copy from an encode. The mono clip has no set rate and gets only
      // a low floor; there the single channel is the proof, because an encode would give two.
      EXPECT_GT(kbits, c.channels == 2 ? 120 : 40);
    } else {
      EXPECT_NEAR(kbits, 96, 16);
    }
    const double video_seconds = std::stod(streams[0]["duration"].get<std::string>());
    const double audio_seconds = std::stod(streams[1]["duration"].get<std::string>());
    // An AAC frame holds 1024 samples, about 21 ms at 48 kHz, and a picture lasts about 42 ms at
    // 24 per second, so the two tracks cannot be expected to end at exactly the same moment.
    EXPECT_NEAR(audio_seconds, video_seconds, 0.1);
  }
}

// A copied track that the muxer refuses is encoded instead, and only a
// failure of that encode leads to the proxy without audio.
TEST_F(ProxyTaskTest, ACopiedTrackThatFailsIsEncodedBeforeTheRetryWithoutAudio) {
  context_->video_path = clips().aac_stereo.string();
  const fs::path ffmpeg = copying_ffmpeg(clips().aac_stereo);
  configure_ffmpeg(ffmpeg);
  // The failure text is of the kind a copy meets at the muxer. The second call must then carry the
  // same audio map with encoder options, not "-an".
  write_file(scripts_.path() / "ffmpeg.1.fail",
             "Stream #0:1 -> #0:1 (copy)\n[mp4 @ 0x55] Malformed AAC bitstream detected: use the audio "
             "bitstream filter 'aac_adtstoasc' to fix it\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "2\n");
  EXPECT_EQ(script_args(1), expected_first("scale=-2:1080,fps=24", "0:1?", clips().aac_stereo, ProxyAudio::kCopy));
  EXPECT_EQ(script_args(2), expected_first("scale=-2:1080,fps=24", "0:1?", clips().aac_stereo));

  fs::remove(output());
  // Numbering starts again at 1 while ffmpeg.1.fail from the first half is still there. So call 1
  // (copy) fails again, call 2 (encode) fails with the file written next, and call 3 (no audio)
  // succeeds.
  fs::remove(scripts_.path() / "ffmpeg.count");
  write_file(scripts_.path() / "ffmpeg.2.fail", "Error while opening encoder: Invalid argument\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "3\n");
  EXPECT_EQ(script_args(3), expected_first("scale=-2:1080,fps=24", std::nullopt, clips().aac_stereo));
  EXPECT_TRUE(fs::exists(output()));
}

// ffmpeg 5.1 exits with status 0 when its trailer did not fit on a full disk
// (measured with the proxy's arguments on a 940 KiB tmpfs: these two lines,
// a cut-short file, "moov atom not found" for every reader). Such a run fails at once, names the full disk
// and is not retried; an encoder that exits cleanly but leaves a file no
// reader opens fails too. Neither leaves a file behind.
TEST_F(ProxyTaskTest, AProxyCutShortIsAFailureThatNamesItsCause) {
  // The clips are made without "+faststart", so the MP4 index is at the end of the file. The first
  // half has none, and no reader can open it.
  const std::string real = read_file(clips().with_audio);
  const fs::path cut_short = scripts_.path() / "cut-short.mp4";
  write_file(cut_short, real.substr(0, real.size() / 2));
  struct Case {
    std::string stderr_lines;
    std::string message_start;
  };
  // In the first case the expected text quotes stderr from the write error on and leaves out the
  // stream description before it. In the second case ffmpeg reports nothing wrong, and only the
  // ffprobe check of the result finds the fault.
  const std::vector<Case> cases = {
      {"Stream #0:1: Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 96 kb/s\n"
       "Error writing trailer of file:/p/v.mp4.partial: No space left on device\n"
       "Error closing file file:/p/v.mp4.partial: No space left on device\n",
       "FFmpeg failed: FFmpeg could not write its output (Error writing trailer of file:/p/v.mp4.partial: "
       "No space left on device). Stderr:\nError writing trailer of file:/p/v.mp4.partial: No space left on "
       "device\n"},
      {"Stream #0:1: Audio: mp3 (mp4a / 0x6134706D), 48000 Hz, mono\n",
       "FFmpeg failed: the proxy it wrote cannot be read (ffprobe validation failed)"},
  };
  for (const Case& c : cases) {
    const fs::path ffmpeg = scripts_.path() / "ffmpeg";
    // The script prints this file with cat, so the parentheses and line breaks of the messages
    // need no shell quoting.
    write_file(scripts_.path() / "lines", c.stderr_lines);
    write_file(ffmpeg, "#!/bin/sh\nd=$(dirname \"$0\")\n"
                       "n=$(cat \"$d/ffmpeg.count\" 2>/dev/null || echo 0); echo $((n+1)) > \"$d/ffmpeg.count\"\n"
                       "for a; do last=$a; done\ncp \"" + cut_short.string() + "\" \"${last#file:}\"\n"
                       "cat \"$d/lines\" >&2\nexit 0\n");
    make_executable(ffmpeg);
    configure_ffmpeg(ffmpeg);
    fs::remove(scripts_.path() / "ffmpeg.count");
    Status done = run();
    ASSERT_FALSE(done);
    // Only the start is compared, because what follows it is not fixed by this test.
    EXPECT_TRUE(done.error().message().starts_with(c.message_start)) << done.error().message();
    // Both stderr texts contain the word "Audio" and still lead to no second attempt: a cut-short
    // file is final.
    EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "1\n");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_EQ(context_->outputs->proxy_path.get(), std::nullopt);
  }
}

TEST_F(ProxyTaskTest, FailuresAndRetries) {
  struct Case {
    std::string first_err;
    std::optional<std::string> second_err;  // none: no second call expected
    std::string message;
  };
  // The first two texts lead to the attempt without audio, and the message then quotes the second
  // call's stderr alone. "boom" names nothing about streams or arguments and ends the task at
  // once. The last case differs from the first only in its capitals, so the match is
  // case-sensitive. The final line break of stderr is cut from each message.
  const std::vector<Case> cases = {
      {"Invalid argument\n", "still broken\n",
       "FFmpeg failed (retry without audio): FFmpeg exited with non-zero status (exit status: 1). "
       "Stderr:\nstill broken"},
      {"Stream map '0:a' matches no streams\n", "x\n",
       "FFmpeg failed (retry without audio): FFmpeg exited with non-zero status (exit status: 1). "
       "Stderr:\nx"},
      {"boom\n", std::nullopt,
       "FFmpeg failed: FFmpeg exited with non-zero status (exit status: 1). Stderr:\nboom"},
      {"INVALID ARGUMENT\n", std::nullopt,
       "FFmpeg failed: FFmpeg exited with non-zero status (exit status: 1). Stderr:\nINVALID ARGUMENT"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeTool ffmpeg(dir.path(), "ffmpeg");
    ffmpeg.answer(1, "", c.first_err, 1);
    // An answer is prepared for the second call even where none is expected, so that an unwanted
    // retry shows up as a wrong call count.
    ffmpeg.answer(2, "", c.second_err.value_or(""), 1);
    configure_ffmpeg(ffmpeg.path());
    Status done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(ffmpeg.calls(), c.second_err ? 2 : 1) << c.first_err;
    if (c.second_err) {
      EXPECT_EQ(ffmpeg.args(2), expected_first("scale=-2:1080,fps=24", std::nullopt));
    }
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_EQ(context_->outputs->proxy_path.get(), std::nullopt);
  }
}

TEST_F(ProxyTaskTest, PartialOutputOfAFailedEncodeIsRemoved) {
  configure_ffmpeg(copying_ffmpeg(clips().video_only));
  // A first failure that mentions audio also leads to the second attempt. Both calls copy a clip
  // to the partial path before they fail, so there is a real file to remove each time.
  write_file(scripts_.path() / "ffmpeg.1.fail", "audio trouble\n");
  write_file(scripts_.path() / "ffmpeg.2.fail", "still failing\n");
  ASSERT_FALSE(run());
  EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "2\n");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(ProxyTaskTest, CancelInEitherAttemptIsReportedAsCancelled) {
  for (int hanging_call : {1, 2}) {
    TempDir dir;
    FakeTool ffmpeg(dir.path(), "ffmpeg");
    // To reach the second attempt, the first call has to fail with a text that asks for the retry
    // without audio.
    if (hanging_call == 2) ffmpeg.answer(1, "", "Unsupported audio codec\n", 1);
    ffmpeg.hang_on(hanging_call);
    configure_ffmpeg(ffmpeg.path());
    // The pass before this one cancelled the token in the context, so the next needs a new one. It
    // is set before the canceller starts, because that thread uses whatever token the context then
    // holds.
    context_->cancel = concurrency::CancelToken();
    cancel_after_calls(ffmpeg, hanging_call);
    Status done = run();
    // The canceller reads the FakeTool by reference, and the tool is destroyed at the end of this
    // pass.
    canceller_.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Proxy generation canceled: Canceled by user");
    EXPECT_EQ(done.error().kind(), ErrorKind::kCancelled);
    // For a cancel during the first call this also shows that a cancelled attempt is not retried.
    EXPECT_EQ(ffmpeg.calls(), hanging_call);
    EXPECT_TRUE(child_processes().empty());
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(ProxyTaskTest, RecordedReadyProxyIsReusedWithoutEncoding) {
  MigratedDb db;
  const fs::path recorded = data_.path() / "recorded.mp4";
  // The recorded proxy has to be a real video. It gets a time one hour after the source's, so it
  // cannot look older than the video it belongs to.
  fs::copy_file(clips().video_only, recorded);
  fs::last_write_time(recorded, fs::last_write_time(clips().with_audio) + 1h);
  db.run("INSERT INTO videos (id, file_path, file_name, proxy_path, proxy_status) VALUES ('video-1', '" +
         clips().with_audio.string() + "', 'clip.mp4', '" + recorded.string() + "', 'ready')");
  context_->db_pool = db.pool();
  TempDir dir;
  FakeTool ffmpeg(dir.path(), "ffmpeg");
  configure_ffmpeg(ffmpeg.path());
  ASSERT_TRUE(run());
  EXPECT_EQ(ffmpeg.calls(), 0);
  std::vector<platform::shell::RecordedEvent> events = events_->events();
  // One event in all means that no status update is sent on this path. The progress event comes
  // although this test sets no thumbnail, unlike the one sent when an encode starts.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ingestion-progress");
  EXPECT_EQ(events[0].payload["message"], "Proxy already exists, skipping...");
  EXPECT_EQ(events[0].payload["progress"], 100);
  // The output is the recorded path itself, not the place where a new proxy would go.
  EXPECT_EQ(context_->outputs->proxy_path.get(), recorded.string());
}

TEST_F(ProxyTaskTest, StatusEventsWhileEncoding) {
  // The progress event at the start of an encode is sent only when a thumbnail path is set, so
  // this line is what makes it appear.
  context_->outputs->thumbnail_path.set("/thumbs/t.jpg");
  configure_ffmpeg(copying_ffmpeg(clips().video_only));
  ASSERT_TRUE(run());
  auto progress = events_->events_named("ingestion-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["message"], "Generating proxy video...");
  EXPECT_EQ(progress[0].payload["progress"], 0);
  auto updates = events_->events_named("ingestion-status-update");
  // The script prints no progress, so the only updates are the one at the start and the one at the
  // end.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].payload["message"], "Generating proxy video...");
  EXPECT_EQ(updates[1].payload["message"], "Proxy generation complete");

  // Without a thumbnail there is no progress event.
  events_->clear();
  context_->outputs->thumbnail_path.set(std::nullopt);
  fs::remove(output());
  ASSERT_TRUE(run());
  EXPECT_TRUE(events_->events_named("ingestion-progress").empty());
}

TEST_F(ProxyTaskTest, BusyThumbnailSkipsTheEventInsteadOfWaiting) {
  context_->outputs->thumbnail_path.set("/thumbs/t.jpg");
  configure_ffmpeg(copying_ffmpeg(clips().video_only));
  // While this lock is held, the thumbnail path cannot be read. A task that waited for it would
  // not finish before the release, and the expectation below would fail. The task must leave out
  // the progress event instead and still send both status updates.
  zarvo::testing::HeldWriteLock held(context_->outputs->thumbnail_path);
  Status status = ok();
  EXPECT_TRUE(zarvo::testing::finishes_while([&] { status = run(); }, [&] { held.release(); }));
  EXPECT_TRUE(status);
  EXPECT_TRUE(events_->events_named("ingestion-progress").empty());
  EXPECT_EQ(events_->events_named("ingestion-status-update").size(), 2u);
}

TEST_F(ProxyTaskTest, DurationFallbacks) {
  struct Case {
    std::optional<double> metadata_duration;
    std::string video;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::string text_file = (data_.path() / "notes.mp4").string();
  write_file(text_file, "not a video");
  // The limit is inclusive: 0.1 is too low and leads to a new probe, which finds the clip's 2.00
  // s, while 0.11 is used as it stands. In the last case there is neither metadata nor a readable
  // file, so the total stays 0; the run still succeeds, since the duration serves only the
  // progress.
  const std::vector<Case> cases = {
      {0.1, clips().with_audio.string(),
       {"Duration too low (0.1), retrying strict ffprobe probe", "Using strict ffprobe duration: 2.00s",
        "Final total duration for progress: 2.00s"},
       {}},
      {0.11, clips().with_audio.string(),
       {"Final total duration for progress: 0.11s"},
       {"Duration too low"}},
      {std::nullopt, text_file,
       {"No metadata available! Using recovery duration", "Duration too low (0), retrying",
        "Failed to get ffprobe data: ", "Final total duration for progress: 0.00s"},
       {}},
  };
  for (const Case& c : cases) {
    // A new capture for each pass keeps messages of an earlier case from satisfying or breaking
    // the checks of this one.
    base::ScopedLogCapture logs;
    if (c.metadata_duration) {
      records::VideoMetadata metadata;
      metadata.duration = *c.metadata_duration;
      context_->outputs->metadata.set(metadata);
    } else {
      context_->outputs->metadata.set(std::nullopt);
    }
    context_->video_path = c.video;
    fs::remove(scripts_.path() / "ffmpeg.count");
    configure_ffmpeg(copying_ffmpeg(clips().video_only));
    Status done = run();
    ASSERT_TRUE(done) << done.error().message();
    for (const std::string& text : c.logged) EXPECT_TRUE(logs.sink().contains(text)) << text;
    for (const std::string& text : c.not_logged) EXPECT_FALSE(logs.sink().contains(text)) << text;
  }
}

TEST_F(ProxyTaskTest, MissingAppHandle) {
  context_->app_handle.reset();
  Status done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "AppHandle missing in context");
}

TEST_F(ProxyTaskTest, ProgressCallbackWritesTheRegistryEntry) {
  // The generator gets no ffmpeg path, because reporting progress starts no tool.
  ProxyGenerator generator(std::nullopt, "video-1", context_->app_handle, context_->job_registry,
                           context_->cancel);
  generator.report_progress(42.9);
  auto status = context_->job_registry->get("video-1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, records::IngestionPhase::kProxy);
  // The percentage is cut to a whole number and not rounded: 42.9 becomes 42.
  EXPECT_EQ(status->progress, 42);
  EXPECT_EQ(status->message, "Generating proxy video...");
  auto updates = events_->events_named("ingestion-status-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload, records::to_json_value(*status));

  ProxyGenerator stranger(std::nullopt, "video-2", context_->app_handle, context_->job_registry,
                          context_->cancel);
  stranger.report_progress(10);
  // The count is still the one update from "video-1": an id without a registry entry sends no
  // event and does not create the entry.
  EXPECT_EQ(events_->events_named("ingestion-status-update").size(), 1u);
  EXPECT_FALSE(context_->job_registry->get("video-2"));
}

// A source lower than the profile's height is encoded at its own height:
// the 320x240 clip stays 320x240 instead of growing to 1440x1080.
TEST_F(ProxyTaskTest, SmallSourceIsNotEnlarged) {
  // Starts from the metadata of SetUp, so the duration stays at 2 s and only the size is added.
  records::VideoMetadata metadata = *context_->outputs->metadata.get();
  metadata.width = 320;
  metadata.height = 240;
  context_->outputs->metadata.set(metadata);
  configure_ffmpeg(system_tool("ffmpeg"));
  Status done = run();
  ASSERT_TRUE(done) << done.error().message();
  nlohmann::json streams = probe_video(output())["streams"];
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0]["height"], 240);
  EXPECT_EQ(streams[0]["width"], 320);
  // Only the height is held to the source. The frame rate still follows the profile, so the clip's
  // 30 becomes 24.
  EXPECT_EQ(streams[0]["r_frame_rate"], "24/1");
}

// A source whose header says pictures of 16000x16000 (366 MiB each) is
// refused before ffmpeg starts, and says why.
TEST_F(ProxyTaskTest, PicturesPastTheBoundAreRefusedBeforeTheEncode) {
  const fs::path huge = scripts_.path() / "huge.y4m";
  // The size stands in the text header, and the single frame has only 4096 bytes behind it, so the
  // file is tiny while it announces 16000 x 16000 x 1.5 bytes, or 366 MiB, per picture.
  write_file(huge, "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(4096, '\x10'));
  context_->video_path = huge.string();
  configure_ffmpeg(copying_ffmpeg(clips().video_only));
  Status done = run();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("The video is refused: pictures of 16000x16000 are larger than the 8192x8192"),
            std::string::npos)
      << done.error().message();
  // The script writes its count file before anything else that matters here, so a missing file
  // shows that it was never started.
  EXPECT_FALSE(fs::exists(scripts_.path() / "ffmpeg.count")) << "ffmpeg ran";
  EXPECT_FALSE(fs::exists(partial()));
}

// Sets the encodes' timings for one test and puts the product's back.
class ScopedProxyRunTimings {
 public:
  // The task's entry point takes no timings, so a test can reach them only through this
  // process-wide setting.
  explicit ScopedProxyRunTimings(const FfmpegRunTimings& timings) { set_proxy_run_timings(timings); }
  // Puts back default timings, not the values that were set before. If two of these were nested,
  // the end of the inner one would also undo the outer one.
  ~ScopedProxyRunTimings() { set_proxy_run_timings({}); }
};

// An encoder that writes its first picture into the partial file and then
// stops advancing while it stays alive: the video fails with the stall's
// one line, without a retry, and the partial file is gone.
TEST_F(ProxyTaskTest, AStalledEncodeFailsTheVideoAndLeavesNoPartialFile) {
  const fs::path ffmpeg = scripts_.path() / "ffmpeg";
  write_file(ffmpeg, "#!/bin/sh\nd=$(dirname \"$0\")\n"
                     "n=$(cat \"$d/ffmpeg.count\" 2>/dev/null || echo 0); echo $((n+1)) > \"$d/ffmpeg.count\"\n"
                     "for a; do last=$a; done\ncp \"" + clips().video_only.string() + "\" \"${last#file:}\"\n"
                     "echo 'Stream #0:1: Audio: aac (LC), 48000 Hz, stereo' >&2\n"
                     "while :; do printf 'out_time_us=500000\\nspeed=0.01x\\nprogress=continue\\n' >&2; sleep 0.1; done\n");
  make_executable(ffmpeg);
  configure_ffmpeg(ffmpeg);
  FfmpegRunTimings timings;
  // Real time on the task's own clock: the position never moves, so the
  // stall is the outcome however long the machine takes to get there.
  timings.stall_limit = 1s;
  ScopedProxyRunTimings scoped(timings);
  Status done = run();
  ASSERT_FALSE(done);
  const std::string& message = done.error().message();
  // The position of 0.5 s is cut to whole seconds and reads 0:00:00; the total of 2 s comes from
  // the metadata.
  EXPECT_TRUE(message.starts_with("FFmpeg failed: The proxy encode stalled at 0:00:00 of 0:00:02 (")) << message;
  EXPECT_TRUE(message.ends_with("): FFmpeg's position did not advance for 1 s, so it was ended")) << message;
  // Other ffmpeg failures add "Stderr:" and the output on new lines. A stall must stay on one
  // line.
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(read_file(scripts_.path() / "ffmpeg.count"), "1\n");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(output()));
  // The script loops without end, so it can be gone only because the task ended it.
  EXPECT_TRUE(child_processes().empty());
}

// A real encode of a generated minute of video on a clock that runs about
// forty times faster than the machine's, at the product's 10 s between
// lines: the log gets lines that say where the encode is of the whole
// length, how fast it goes and how long is left (and, as ffmpeg writes its
// position only every half second of its own, often that it has not moved
// for a while on this clock).
TEST_F(ProxyTaskTest, ALongEncodeLogsItsProgress) {
  TempDir dir;
  const fs::path minute = dir.path() / "minute.mp4";
  make_fixture({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24", "-t", "60", "-c:v", "libx264", "-preset",
                "ultrafast", "-pix_fmt", "yuv420p", minute.string()});
  // This test calls the generator directly and not through the task, so it makes the "proxies"
  // directory itself.
  fs::create_directories(output().parent_path());
  concurrency::ManualClock clock;
  std::atomic<bool> ended{false};
  std::jthread running([&] {
    while (!ended.load()) {
      // One second for every 25 ms of sleep gives a factor of at most 40; the sleep may last
      // longer on a busy machine, which only slows this clock.
      clock.advance(1s);
      std::this_thread::sleep_for(25ms);
    }
  });
  FfmpegRunTimings timings;
  ASSERT_EQ(timings.progress_line_interval, 10s);
  // A busy machine's pause between two positions is no stall on this clock.
  timings.stall_limit = 24h;
  ProxyGenerator generator(system_tool("ffmpeg"), "video-1", context_->app_handle, context_->job_registry,
                           context_->cancel, clock, timings);
  base::ScopedLogCapture logs;
  Status done = generator.generate_proxy(minute, output(), 60.0, {720, 24});
  // The loop watches this flag and no stop token, so it has to be set before the join, which would
  // otherwise wait for ever.
  ended = true;
  running.join();
  ASSERT_TRUE(done) << done.error().message();
  // The full form needs a speed and a time left. The minutes may read 00 or 01, as the position
  // can reach the end at 0:01:00.
  const std::regex full(R"(\[Proxy\]\[\d+\] Encoding: 0:0[01]:\d\d of 0:01:00 \(\d+\.\d%\), speed \d+\.\d\dx, )"
                        R"(about \d+:\d\d:\d\d left(, position unchanged for \d+ s)?)");
  // The looser form accepts lines without a speed, and every progress line has to match at least
  // this one.
  const std::regex any(R"(\[Proxy\]\[\d+\] Encoding: 0:0[01]:\d\d of 0:01:00 \(\d+\.\d%\).*)");
  std::size_t lines = 0;
  std::size_t with_speed = 0;
  std::string seen;
  for (const std::string& m : logs.sink().messages_for("zarvo::ingestion::steps::proxy")) {
    if (m.find("Encoding:") == std::string::npos) continue;
    ++lines;
    seen += m + "\n";
    EXPECT_TRUE(std::regex_match(m, any)) << m;
    if (std::regex_match(m, full)) ++with_speed;
  }
  // How many lines appear depends on how fast the machine encodes, so only a minimum is required:
  // two lines in all, one of them with speed and time left.
  EXPECT_GE(lines, 2u) << seen;
  EXPECT_GE(with_speed, 1u) << seen;
  EXPECT_TRUE(fs::exists(output()));
}

TEST(ProxyEncodeSettingsTest, HeightNeverExceedsTheSource) {
  struct Case {
    std::optional<std::uint64_t> source;
    std::uint32_t expected;
  };
  // The result is the smaller of the two heights, rounded down to an even number: 361 gives 360,
  // and 1081 stays at the profile's 1080. A source height of 1 would round to 0, so it is treated
  // like 0 and an unknown height, and the profile's height is kept.
  const std::vector<Case> cases = {
      {std::nullopt, 1080}, {2160, 1080}, {1080, 1080}, {1081, 1080}, {720, 720},
      {360, 360},           {361, 360},   {2, 2},       {1, 1080},    {0, 1080}};
  for (const Case& c : cases) {
    EXPECT_EQ(cap_proxy_height_to_source({1080, 24}, c.source), (ProxyEncodeSettings{c.expected, 24}))
        << (c.source ? std::to_string(*c.source) : "unknown");
  }
  EXPECT_EQ(cap_proxy_height_to_source({1440, 30}, 1080), (ProxyEncodeSettings{1080, 30}));

  records::VideoMetadata portrait;
  portrait.width = 1080;
  portrait.height = 1920;
  EXPECT_EQ(source_display_height(portrait, 0), 1920u);
  EXPECT_EQ(source_display_height(portrait, 180), 1920u);
  // A turn by 90 or 270 degrees swaps the sides, so the height on display is the stored width,
  // here 1080.
  EXPECT_EQ(source_display_height(portrait, 90), 1080u);
  EXPECT_EQ(source_display_height(portrait, 270), 1080u);
  portrait.width.reset();
  // The turned picture needs the width, which is now gone. The result is unknown rather than the
  // stored height, and an unknown height leaves the profile's height uncapped.
  EXPECT_EQ(source_display_height(portrait, 90), std::nullopt);
}

TEST(ProxyEncodeSettingsTest, Profiles) {
  EXPECT_EQ(proxy_encode_settings(std::nullopt), (ProxyEncodeSettings{1080, 24}));
  EXPECT_EQ(proxy_encode_settings("higher_quality"), (ProxyEncodeSettings{1440, 30}));
  EXPECT_EQ(proxy_encode_settings("faster"), (ProxyEncodeSettings{720, 24}));
  // Names are compared exactly, so "Faster" is not "faster". A name without settings of its own
  // gives the same result as no profile at all, 1080 at 24.
  for (const char* other : {"balanced", "legacy", "Faster", ""}) {
    EXPECT_EQ(proxy_encode_settings(std::string(other)), (ProxyEncodeSettings{1080, 24})) << other;
  }
}

}  // namespace
}  // namespace zarvo::ingestion::steps
