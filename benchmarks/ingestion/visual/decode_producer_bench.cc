// Throughput of the decode producer against ffmpeg alone: a generated
// 10-minute 720p clip, decoded by ffmpeg through the same scale, fps and
// scene-change filters to a null output, and by the producer with the
// scene-change method (no stage enabled, so only decoding and filtering are
// measured). "vs_ffmpeg" is the producer's frames per second over ffmpeg's
// (the goal is at least 0.9).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ingestion/visual/decode_producer.h"
#include "media/tool_argument.h"
#include "clip_720p.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

using bench::clip;
using bench::kClipSec;
constexpr double kSampledFps = 3;

double g_ffmpeg_fps = 0;

void BM_FfmpegScdetToNull(benchmark::State& state) {
  const std::string input = *media::tool_path_argument(clip().string());
  for (auto _ : state) {
    platform::process::Command command(ZARVO_FFMPEG_PROGRAM);
    command.args({"-v", "error", "-i", input, "-vf", "scale=min(384\\,iw):-2,format=yuv420p,fps=3,scdet=threshold=5.30",
                  "-f", "null", "-"});
    const auto start = std::chrono::steady_clock::now();
    auto out = command.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || !out->status.success()) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(secs);
    g_ffmpeg_fps = kClipSec * kSampledFps / secs;
  }
  state.counters["frames_per_second"] = g_ffmpeg_fps;
}

void BM_DecodeProducer(benchmark::State& state) {
  double fps = 0;
  for (auto _ : state) {
    DecodeProducerConfig config;
    config.video_id = "bench";
    config.proxy_path = clip().string();
    config.seed_method = "ffmpeg";
    config.duration = kClipSec;
    config.face_enabled = false;
    config.vision_enabled = false;
    config.has_application = false;
    DecodeProducerIo io;
    io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
    const auto start = std::chrono::steady_clock::now();
    Status done = decode_producer(std::move(config), std::move(io));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    state.SetIterationTime(secs);
    fps = kClipSec * kSampledFps / secs;
  }
  state.counters["frames_per_second"] = fps;
  if (g_ffmpeg_fps > 0) state.counters["vs_ffmpeg"] = fps / g_ffmpeg_fps;
}

}  // namespace
}  // namespace zarvo::ingestion::visual

int main(int argc, char** argv) {
  using namespace zarvo::ingestion::visual;
  namespace fs = std::filesystem;
  benchmark::RegisterBenchmark("FfmpegScdetToNull", BM_FfmpegScdetToNull)
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DecodeProducer", BM_DecodeProducer)
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  (void)clip();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(clip().parent_path(), ignored);
  return 0;
}
