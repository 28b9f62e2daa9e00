// Test scaffolding for the media tools: temporary folders, a bundle whose
// ffmpeg/ffprobe are either the system tools or scripted fakes that record
// their argument lists, and media fixtures made once with the real ffmpeg.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/frame_extract.h"
#include "media/tool_paths.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/tool_time_limits.h"
#include "platform/process/command.h"

namespace zarvo::media::testing {

using ::zarvo::testing::eventually;

namespace fs = std::filesystem;

using zarvo::testing::TempDir;

using zarvo::testing::write_file;

using zarvo::testing::read_file;

using zarvo::testing::child_processes;

using zarvo::testing::children_after_settling;

inline void make_executable(const fs::path& path) { ::chmod(path.c_str(), 0755); }

// `args` after the decoder bounds every child that reads a source gets:
// probes take one thread; frame extractions of a file the in-process read
// cannot open take the threads of an unknown picture size.
inline std::vector<std::string> after_source_bounds(const std::vector<std::string>& args, int threads) {
  std::vector<std::string> out = {"-max_pixels", "67108864", "-threads", std::to_string(threads)};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}
inline std::vector<std::string> probe_args(const std::vector<std::string>& args) {
  return after_source_bounds(args, 1);
}

// The system tool on PATH; fails the test loudly when it is missing.
inline std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) return p.string();
  }
  ADD_FAILURE() << name << " is not installed; the media tests need it";
  return name;
}

// Runs the real ffmpeg to make a fixture; fails the test when it cannot.
inline void make_fixture(const std::vector<std::string>& args) {
  platform::process::Command command(system_tool("ffmpeg"));
  command.args({"-v", "error", "-y"});
  command.args(args);
  auto out = command.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
}

// A scripted stand-in for one tool. Call n (from 1) answers with the files
// <name>.<n>.{out,err,code,hang,pause,progress,progress_pause} when present,
// else <name>.default.*, and records its arguments one per line in
// <name>.args.<n>. With a pause, the output is written a line at a time with
// that many seconds between; progress lines go to standard error first, a
// line at a time, before it answers or hangs.
class FakeTool {
 public:
  FakeTool(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    fs::create_directories(dir_);
    write_file(path(), R"SH(#!/bin/sh
d=$(dirname "$0"); t=$(basename "$0")
n=$(cat "$d/$t.count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$d/$t.count"
: > "$d/$t.args.$n"
for a in "$@"; do printf '%s\n' "$a" >> "$d/$t.args.$n"; done
pick() { if [ -f "$d/$t.$n.$1" ]; then echo "$d/$t.$n.$1"; elif [ -f "$d/$t.default.$1" ]; then echo "$d/$t.default.$1"; fi; }
f=$(pick progress); if [ -n "$f" ]; then
  q=$(cat "$(pick progress_pause)"); while IFS= read -r l; do printf '%s\n' "$l" >&2; sleep "$q"; done < "$f"
fi
f=$(pick hang); [ -n "$f" ] && exec sleep 600
f=$(pick out); p=$(pick pause)
if [ -n "$f" ] && [ -n "$p" ]; then while IFS= read -r l; do printf '%s\n' "$l"; sleep "$(cat "$p")"; done < "$f"
elif [ -n "$f" ]; then cat "$f"; fi
f=$(pick err); [ -n "$f" ] && cat "$f" >&2
f=$(pick code); [ -n "$f" ] && exit "$(cat "$f")"
exit 0
)SH");
    make_executable(path());
  }

  fs::path path() const { return dir_ / name_; }
  // call 0 sets the default answer.
  void answer(int call, std::string_view out, std::string_view err = "", int code = 0) const {
    std::string key = call == 0 ? "default" : std::to_string(call);
    write_file(dir_ / (name_ + "." + key + ".out"), out);
    write_file(dir_ / (name_ + "." + key + ".err"), err);
    write_file(dir_ / (name_ + "." + key + ".code"), std::to_string(code));
  }
  // Like answer(), with `out` written a line at a time, `pause_seconds`
  // apart: a run that takes long but never stops writing.
  void answer_slowly(int call, std::string_view out, std::string_view pause_seconds) const {
    answer(call, out);
    std::string key = call == 0 ? "default" : std::to_string(call);
    write_file(dir_ / (name_ + "." + key + ".pause"), pause_seconds);
  }
  // Before it answers (or hangs), call `call` writes `lines` to standard
  // error a line at a time, `pause_seconds` apart: a tool that reports its
  // progress while it works.
  void report_progress(int call, std::string_view lines, std::string_view pause_seconds) const {
    std::string key = call == 0 ? "default" : std::to_string(call);
    write_file(dir_ / (name_ + "." + key + ".progress"), lines);
    write_file(dir_ / (name_ + "." + key + ".progress_pause"), pause_seconds);
  }
  // The call never ends by itself (the process itself sleeps, so killing
  // it closes its output at once).
  void hang_on(int call) const {
    std::string key = call == 0 ? "default" : std::to_string(call);
    write_file(dir_ / (name_ + "." + key + ".hang"), "");
  }
  int calls() const {
    std::string text = read_file(dir_ / (name_ + ".count"));
    return text.empty() ? 0 : std::stoi(text);
  }
  std::vector<std::string> args(int call) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / (name_ + ".args." + std::to_string(call))));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path dir_;
  std::string name_;
};

// A temporary application package: Contents/Resources is the bundle root and
// binaries/ffmpeg holds the tools. Settings are reset around each use.
class ToolBundle {
 public:
  ToolBundle() { reset_ffmpeg_tool_settings(); }
  ~ToolBundle() { reset_ffmpeg_tool_settings(); }

  fs::path resources() const { return dir_.path() / "App" / "Contents" / "Resources"; }
  fs::path tool_dir() const { return resources() / "binaries" / "ffmpeg"; }

  // Links the system ffmpeg and ffprobe in, as the build's bundle does.
  // Tests on the real tools judge what they produce, so the tools' time
  // limits are out of their way (a loaded machine can take longer than the
  // product's limits on even a small clip).
  void use_system_tools() {
    fs::create_directories(tool_dir());
    fs::create_symlink(system_tool("ffmpeg"), tool_dir() / "ffmpeg");
    fs::create_symlink(system_tool("ffprobe"), tool_dir() / "ffprobe");
    set_ffmpeg_bundle_root(resources());
    limits_.emplace(zarvo::testing::kGenerousToolTimeLimits);
  }
  // Scripted ffmpeg and ffprobe in the bundle.
  void use_fakes() {
    ffmpeg_.emplace(tool_dir(), "ffmpeg");
    ffprobe_.emplace(tool_dir(), "ffprobe");
    set_ffmpeg_bundle_root(resources());
  }
  const FakeTool& ffmpeg() const { return *ffmpeg_; }
  const FakeTool& ffprobe() const { return *ffprobe_; }
  const fs::path& scratch() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<FakeTool> ffmpeg_;
  std::optional<FakeTool> ffprobe_;
  std::optional<zarvo::testing::ScopedToolTimeLimits> limits_;
};

// Media files made once per test program with the real ffmpeg.
struct MediaFixtures {
  fs::path clip;        // 3 s, 160x120 H.264 + AAC
  fs::path video_only;  // 1 s H.264, no audio
  fs::path multi_audio; // mkv: video, opus (stream 1), aac (stream 2)
  fs::path rotated;     // clip remuxed with a 90 degree display rotation
  fs::path sine_wav;    // 2 s, 44.1 kHz mono sine
  fs::path empty_file;  // zero bytes, named .mp4
  fs::path text_file;   // text named .mp4
  fs::path missing;     // does not exist
};

inline const MediaFixtures& media_fixtures() {
  static TempDir dir_owner;  // removed at exit
  static auto* const dir = &dir_owner;
  static MediaFixtures* fixtures = [] {
    auto* f = new MediaFixtures();
    fs::path d = dir->path();
    f->clip = d / "clip.mp4";
    f->video_only = d / "video_only.mp4";
    f->multi_audio = d / "multi.mkv";
    f->rotated = d / "rotated.mp4";
    f->sine_wav = d / "sine.wav";
    f->empty_file = d / "empty.mp4";
    f->text_file = d / "notes.mp4";
    f->missing = d / "missing.mp4";
    make_fixture({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                  "yuv420p", "-c:a", "aac", f->clip.string()});
    make_fixture({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", f->video_only.string()});
    make_fixture({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=48000", "-f", "lavfi", "-i",
                  "sine=frequency=880:sample_rate=48000", "-t", "1", "-map", "0", "-map", "1", "-map",
                  "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a:0", "libopus", "-c:a:1", "aac",
                  f->multi_audio.string()});
    make_fixture({"-i", f->video_only.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                  f->rotated.string()});
    make_fixture({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-ac", "1",
                  f->sine_wav.string()});
    write_file(f->empty_file, "");
    write_file(f->text_file, "these are notes, not a video\n");
    return f;
  }();
  return *fixtures;
}

// The one-point extraction at each of `times`, a few at once: each is an
// ffmpeg run of its own, and dozens of them one after another outlast a
// test's time on a loaded machine.
inline std::vector<Result<std::string>> frames_at_once(std::string_view clip, const std::vector<double>& times) {
  std::vector<std::optional<Result<std::string>>> frames(times.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> runners;
    for (int k = 0; k < 8; ++k) {
      runners.emplace_back([&] {
        for (std::size_t i = next++; i < times.size(); i = next++) frames[i] = extract_frame_bytes(clip, times[i]);
      });
    }
  }  // joined here
  std::vector<Result<std::string>> out;
  for (auto& frame : frames) out.push_back(std::move(*frame));
  return out;
}

// The batch extraction's promise (each distinct time once, in time order,
// stopping at the first failure) kept with the one-point extractions run a
// few at once.
inline Status frames_batch_at_once(std::string_view clip, const std::vector<double>& times,
                                   const FrameConsumer& consumer) {
  std::vector<double> distinct = times;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end(),
                             [](double a, double b) { return frame_time_key(a) == frame_time_key(b); }),
                 distinct.end());
  std::vector<Result<std::string>> frames = frames_at_once(clip, distinct);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (!frames[i]) return std::unexpected(std::move(frames[i]).error());
    if (Status taken = consumer(distinct[i], std::move(*frames[i])); !taken) return taken;
  }
  return ok();
}

}  // namespace zarvo::media::testing
