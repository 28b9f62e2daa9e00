// Throughput of the static scan against ffmpeg alone: a generated 10-minute
// 1080p clip sampled at 2 fps and 256 px wide, once by ffmpeg writing the
// same gray stream to /dev/null and once by the scan with 1 and with 4
// decoders. "vs_ffmpeg" is the scan's frames per second over ffmpeg's (the
// goal is at least 0.9 for both decoder counts).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"
#include "platform/shell/app_handle.h"
#include "static_scan/execution.h"
#include "static_scan/gray_stream.h"
#include "static_scan/planning.h"

namespace zarvo::static_scan {
namespace {

namespace fs = std::filesystem;

constexpr double kClipSec = 600;
constexpr double kScanFps = 2;
constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;  // 1920x1080 at 256 wide

fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }
std::string ffmpeg_program() { return (bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string(); }

double g_ffmpeg_fps = 0;

const fs::path& clip() {
  static const bench::GeneratedClip clip(ffmpeg_program(), "zarvo-scan-bench", "clip-1080p.mp4",
                                         bench::testsrc2_h264_args("1920x1080", static_cast<int>(kClipSec), 50));
  return clip.path();
}

void BM_FfmpegGrayStreamToNull(benchmark::State& state) {
  const std::string input = *media::tool_path_argument(clip().string());
  double frames = kClipSec * kScanFps;
  for (auto _ : state) {
    platform::process::Command command(ffmpeg_program());
    command.args({"-v", "error", "-ss", "0.000000", "-i", input, "-an", "-sn", "-dn", "-t", "600.000000", "-vf",
                  "fps=2.000,scale=256:144:flags=area,format=gray", "-pix_fmt", "gray", "-f", "rawvideo", "-y",
                  "/dev/null"});
    const auto start = std::chrono::steady_clock::now();
    auto out = command.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || !out->status.success()) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(secs);
    g_ffmpeg_fps = frames / secs;
  }
  state.counters["frames_per_second"] = g_ffmpeg_fps;
}

void BM_StaticScan(benchmark::State& state) {
  const std::uint32_t decoders = static_cast<std::uint32_t>(state.range(0));
  platform::shell::AppHandle app;  // events dropped
  StaticCameraScanProgressReporter reporter(app, "bench", clip().string());
  ScanExecutionInput input;
  input.plan = UniformFps{0, kClipSec, kScanFps};
  input.video_path = clip().string();
  input.background = std::make_shared<const std::vector<std::uint8_t>>(kWidth * kHeight, 128);
  input.reporter = &reporter;
  input.frame_len = kWidth * kHeight;
  input.merge_gap_sec = 1.5;
  input.execution = decoders == 1 ? ScanExecutionPlan{1, 1, StaticCameraScanExecutionMode::kSinglePass,
                                                      StaticCameraScanExecutionMode::kSinglePass}
                                  : ScanExecutionPlan{decoders, decoders, StaticCameraScanExecutionMode::kParallelChunks,
                                                      StaticCameraScanExecutionMode::kParallelChunks};
  input.width = kWidth;
  input.height = kHeight;
  input.background_frames_used = 10;
  double fps = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<ScanExecutionOutput> out = run_scan_execution(input);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    state.SetIterationTime(secs);
    // Frames of the window, not the overlap re-reads, so both runs are
    // measured on the same work.
    fps = kClipSec * kScanFps / secs;
    state.counters["frames_sampled"] = out->frames_sampled;
    state.counters["hits"] = static_cast<double>(out->hits.size());
  }
  state.counters["frames_per_second"] = fps;
  if (g_ffmpeg_fps > 0) state.counters["vs_ffmpeg"] = fps / g_ffmpeg_fps;
}

}  // namespace
}  // namespace zarvo::static_scan

int main(int argc, char** argv) {
  using namespace zarvo::static_scan;
  namespace fs = std::filesystem;
  zarvo::media::set_ffmpeg_bundle_root(bundle_resources());
  benchmark::RegisterBenchmark("FfmpegGrayStreamToNull", BM_FfmpegGrayStreamToNull)
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StaticScan", BM_StaticScan)
      ->Arg(1)->Arg(4)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  (void)clip();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(clip().parent_path(), ignored);  // the clip is about a gigabyte of scratch
  return 0;
}
