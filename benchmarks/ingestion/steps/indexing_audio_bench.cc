// The audio search preparation of the indexing step on a generated 60-minute
// clip: the whole-track decode, the resampling to 48 kHz, the candidate
// windows and the silence test of every window, against ffmpeg decoding the
// same file straight to 48 kHz (`ffmpeg -i clip -f f32le -ar 48000 -ac 1 -`).
// "vs_bare_decode" is the preparation's time over the bare decode's; the goal
// is at most 1.5.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/console.h"
#include "ingestion/steps/audio_windows.h"
#include "ingestion/steps/indexing_audio_search.h"
#include "ingestion/steps/indexing_helpers.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "perception/clap_engine.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kClipSec = 3600;

double g_bare_seconds = 0;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  ::exit(1);
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "zarvo-indexing-audio-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// Sound with pauses (2.5 s of tone every 4 s) in stereo AAC.
const fs::path& clip() {
  static const fs::path path = [] {
    fs::path out = scratch() / "clip-60min.m4a";
    platform::process::Command command(kFfmpeg);
    command.args({"-v", "error", "-f", "lavfi", "-i",
                  fmt::format("sine=frequency=330:sample_rate=44100:duration={}", kClipSec), "-af",
                  "volume='if(lt(mod(t,4),2.5),1,0)':eval=frame", "-ac", "2", "-c:a", "aac", "-b:a", "96k", "-y",
                  out.string()});
    auto made = command.run();
    if (!made || !made->status.success()) die("cannot make the benchmark clip");
    return out;
  }();
  return path;
}

void BM_BareDecode48k(benchmark::State& state) {
  const std::string input = *media::tool_path_argument(clip().string());
  for (auto _ : state) {
    platform::process::Command command(kFfmpeg);
    command.args({"-v", "error", "-i", input, "-f", "f32le", "-ar", "48000", "-ac", "1", "-"});
    const auto start = std::chrono::steady_clock::now();
    auto out = command.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || !out->status.success()) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(secs);
    g_bare_seconds = secs;
  }
}

void BM_AudioSearchPreparation(benchmark::State& state) {
  base::ScopedConsoleCapture quiet;
  media::set_ffmpeg_path(kFfmpeg);
  double seconds = 0;
  std::size_t candidates = 0;
  std::size_t usable = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto decoded = decode_audio_for_search(clip().string());
    if (!decoded) die(decoded.error().message());
    auto prepared = prepare_audio_search_windows(std::move(*decoded), kClipSec, {});
    usable = 0;
    for (const auto& [from, to] : prepared.candidates) {
      auto window = slice_audio_window(prepared.samples, kAudioSearchSampleRate, from, to);
      if (!window.empty() && !perception::is_near_silent(window)) ++usable;
    }
    candidates = prepared.candidates.size();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["usable"] = static_cast<double>(usable);
  if (g_bare_seconds > 0) state.counters["vs_bare_decode"] = seconds / g_bare_seconds;
}

BENCHMARK(BM_BareDecode48k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AudioSearchPreparation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zarvo::ingestion::steps

BENCHMARK_MAIN();
