// Cost of the proxy encoder's runner: a generated 60-second 1080p clip with
// a sine track is encoded with the proxy task's own arguments (720p24, AAC)
// once by ffmpeg started directly with its standard error discarded, and
// once through run_ffmpeg_with_progress, which reads and parses every
// progress line. Runs alternate (and swap order each pair) so that machine
// load hits both alike; "overhead_pct" compares the median wall times and
// "overhead_min_pct" the fastest ones (the goal is at most 3).
// "runner_cpu_pct" is the processor time this process spent per run as a
// share of the direct run's wall time: the runner's own work, which machine
// load does not inflate.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "ingestion/steps/proxy_generator.h"
#include "ingestion/steps/proxy_task.h"
#include "media/tool_argument.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;

constexpr int kClipSec = 60;
constexpr int kPairs = 5;

const fs::path& bench_dir() {
  static const bench::ScratchFolder dir("zarvo-proxy-bench");
  return dir.path();
}

const fs::path& clip() {
  static const bench::GeneratedClip clip(
      ZARVO_FFMPEG_PROGRAM, "zarvo-proxy-bench-clip", "clip-1080p.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(kClipSec), "-f", "lavfi",
       "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kClipSec), "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  return clip.path();
}

std::vector<std::string> encode_args(const fs::path& output) {
  const std::vector<std::string> base =
      proxy_base_args(*media::tool_path_argument(clip().string()), proxy_encode_settings("faster"));
  return proxy_first_attempt_args(base, "0:1?", *media::tool_path_argument(output.string()));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double self_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void BM_ProxyRunnerAgainstDirectFfmpeg(benchmark::State& state) {
  const fs::path output = bench_dir() / "proxy.mp4";
  std::vector<double> direct;
  std::vector<double> runner;
  double runner_cpu = 0;
  int reports = 0;
  auto run_direct = [&] {
    platform::process::Command command(ZARVO_FFMPEG_PROGRAM);
    command.args(encode_args(output));
    command.set_stdout(platform::process::Stdio::null());
    command.set_stderr(platform::process::Stdio::null());
    const auto start = std::chrono::steady_clock::now();
    auto child = command.spawn();
    if (!child) return state.SkipWithError(child.error().message().c_str());
    auto exited = child->wait();
    if (!exited || !exited->success()) state.SkipWithError("direct ffmpeg failed");
    direct.push_back(seconds_since(start));
  };
  auto run_runner = [&] {
    concurrency::CancelToken cancel;
    const double cpu_before = self_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    Status done = run_ffmpeg_with_progress(ZARVO_FFMPEG_PROGRAM, encode_args(output), kClipSec,
                                           cancel, [&reports](double) { ++reports; });
    runner.push_back(seconds_since(start));
    runner_cpu += self_cpu_seconds() - cpu_before;
    if (!done) state.SkipWithError(done.error().message().c_str());
  };
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      if (pair % 2 == 0) {
        run_direct();
        run_runner();
      } else {
        run_runner();
        run_direct();
      }
    }
    state.SetIterationTime(median(runner));
  }
  const double fastest_direct = *std::min_element(direct.begin(), direct.end());
  const double fastest_runner = *std::min_element(runner.begin(), runner.end());
  state.counters["direct_s"] = median(direct);
  state.counters["runner_s"] = median(runner);
  state.counters["overhead_pct"] = (median(runner) / median(direct) - 1.0) * 100.0;
  state.counters["overhead_min_pct"] = (fastest_runner / fastest_direct - 1.0) * 100.0;
  state.counters["runner_cpu_pct"] = runner_cpu / kPairs / median(direct) * 100.0;
  state.counters["progress_reports"] = static_cast<double>(reports) / kPairs;
}

BENCHMARK(BM_ProxyRunnerAgainstDirectFfmpeg)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zarvo::ingestion::steps

BENCHMARK_MAIN();
