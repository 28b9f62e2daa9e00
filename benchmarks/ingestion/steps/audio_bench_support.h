// The generated hour of audio both audio benchmarks of the steps read, and
// the bare ffmpeg decode they are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "media/tool_argument.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"

namespace zarvo::ingestion::steps::bench {

inline constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
inline constexpr int kClipSec = 3600;

[[noreturn]] inline void die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  ::exit(1);
}

// One scratch folder per benchmark program, removed when it exits.
inline const std::filesystem::path& scratch() {
  static const zarvo::bench::ScratchFolder dir("zarvo-audio-bench");
  return dir.path();
}

// Speech-like bursts (2.5 s of tone every 4 s) in stereo AAC, as a camera or
// phone would record them.
inline const std::filesystem::path& clip() {
  static const zarvo::bench::GeneratedClip clip(
      kFfmpeg, "zarvo-audio-bench-clip", "clip-60min.m4a",
      {"-f", "lavfi", "-i", fmt::format("sine=frequency=330:sample_rate=44100:duration={}", kClipSec), "-af",
       "volume='if(lt(mod(t,4),2.5),1,0)':eval=frame", "-ac", "2", "-c:a", "aac", "-b:a", "96k"});
  return clip.path();
}

// `ffmpeg -i clip -f f32le -ar {rate} -ac 1 -`, timed per iteration; the last
// iteration's seconds go to `seconds`.
inline void bare_decode(benchmark::State& state, const char* rate, double& seconds) {
  const std::string input = *media::tool_path_argument(clip().string());
  for (auto _ : state) {
    platform::process::Command command(kFfmpeg);
    command.args({"-v", "error", "-i", input, "-f", "f32le", "-ar", rate, "-ac", "1", "-"});
    const auto start = std::chrono::steady_clock::now();
    auto out = command.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || !out->status.success()) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(secs);
    seconds = secs;
  }
}

}  // namespace zarvo::ingestion::steps::bench
