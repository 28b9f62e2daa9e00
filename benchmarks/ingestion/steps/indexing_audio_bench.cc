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
#include "audio_bench_support.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::steps {
namespace {


using bench::clip;
using bench::die;
using bench::kClipSec;
using bench::kFfmpeg;

double g_bare_seconds = 0;

void BM_BareDecode48k(benchmark::State& state) { bench::bare_decode(state, "48000", g_bare_seconds); }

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
