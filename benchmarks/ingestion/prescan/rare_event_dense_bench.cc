// Throughput and memory of the dense rare-event scan: a generated 1-hour
// 640x360 clip decoded at 2 fps into 96x54 gray frames, once by ffmpeg alone
// writing the same gray stream to /dev/null and once by the scan, which
// scores every frame as it arrives. "vs_ffmpeg" is the scan's frames per
// second over ffmpeg's (goal: at least 0.9); "peak_above_start_mb" is the
// peak resident memory of the scan above its start (goal: under 50 MB, and
// not growing with the clip).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ingestion/prescan/rare_event_detection.h"
#include "ingestion/prescan/rare_event_extract.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace fs = std::filesystem;

constexpr double kClipSec = 3600;
constexpr double kScanFps = 2;

fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }
std::string ffmpeg_program() { return (bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string(); }

double g_ffmpeg_fps = 0;

const fs::path& clip() {
  static const bench::GeneratedClip clip(ffmpeg_program(), "zarvo-rare-event-bench", "clip-360p-1h.mp4",
                                         bench::testsrc2_h264_args("640x360", static_cast<int>(kClipSec), 50));
  return clip.path();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts a new peak from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FfmpegGrayStreamToNull(benchmark::State& state) {
  std::vector<std::string> args = dense_gray_ffmpeg_args(clip().string(), false, kScanFps, 0, 0);
  args.back() = "/dev/null";
  args.insert(args.begin(), {"-v", "error"});
  args.insert(args.end() - 1, "-y");
  for (auto _ : state) {
    platform::process::Command command(ffmpeg_program());
    command.args(args);
    const auto start = std::chrono::steady_clock::now();
    auto out = command.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || !out->status.success()) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(secs);
    g_ffmpeg_fps = kClipSec * kScanFps / secs;
  }
  state.counters["frames_per_second"] = g_ffmpeg_fps;
}

void BM_DenseScan(benchmark::State& state) {
  const RareEventDenseThresholds row = dense_thresholds_for(records::RareEventSensitivity::kBalanced);
  double fps = 0;
  double peak_above_start = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const double rss_start = status_kb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    std::vector<DenseFrameMetric> metrics;
    DenseMetricAccumulator acc(row, kScanFps, 0);
    auto frames = stream_dense_gray_frames(clip().string(), false, kScanFps, 0, 0, {},
                                           [&](std::span<const std::uint8_t> frame) {
                                             if (auto m = acc.push(frame)) metrics.push_back(*m);
                                           });
    if (!frames) {
      state.SkipWithError(frames.error().message().c_str());
      break;
    }
    const auto candidates = build_candidates("bench", metrics, row, kClipSec);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    fps = static_cast<double>(*frames) / secs;
    peak_above_start = std::max(0.0, status_kb("VmHWM") - rss_start) / 1024.0;
    state.counters["frames"] = static_cast<double>(*frames);
    state.counters["candidates"] = static_cast<double>(candidates.size());
  }
  state.counters["frames_per_second"] = fps;
  state.counters["peak_above_start_mb"] = peak_above_start;
  if (g_ffmpeg_fps > 0) state.counters["vs_ffmpeg"] = fps / g_ffmpeg_fps;
}

}  // namespace
}  // namespace zarvo::ingestion::prescan

int main(int argc, char** argv) {
  using namespace zarvo::ingestion::prescan;
  namespace fs = std::filesystem;
  zarvo::media::set_ffmpeg_bundle_root(bundle_resources());
  benchmark::RegisterBenchmark("FfmpegGrayStreamToNull", BM_FfmpegGrayStreamToNull)
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DenseRareEventScan", BM_DenseScan)
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  (void)clip();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(clip().parent_path(), ignored);
  return 0;
}
