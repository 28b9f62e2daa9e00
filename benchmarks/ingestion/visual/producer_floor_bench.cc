// The decode producer against the bare decode of the same proxy: the demo's
// 5-minute 640x360 clip (a test pattern with two other shots from 270 s to
// 300 s, and a tone), made into a proxy with the proxy task's own encoder
// arguments, then per round (the order swapping every round) decoded by
// `ffmpeg -i proxy -an -f null -`, by ffmpeg through the producer's filter
// chain in the order that scales every frame, and by the producer with the
// scene-change method and no stage enabled. Reports the medians and the
// median of the per-round ratio producer / bare decode (goal: at most 1.3),
// with /proc/loadavg before and after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ingestion/steps/proxy_task.h"
#include "ingestion/visual/decode_producer.h"
#include "media/tool_argument.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kClipSec = 300;

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The demo clip and its proxy, made once.
struct Media {
  Media() : folder("zarvo-producer-floor-bench") {
    source = folder.path() / "sample-5min.mp4";
    proxy = folder.path() / "proxy.mp4";
    run({"-f", "lavfi", "-i", "testsrc=duration=270:size=640x360:rate=25", "-f", "lavfi", "-i",
         "smptebars=duration=15:size=640x360:rate=25", "-f", "lavfi", "-i",
         "testsrc2=duration=15:size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:duration=300",
         "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-map", "3:a", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mp4", "-y",
         source.string()});
    const auto base = steps::proxy_base_args(*media::tool_path_argument(source.string()),
                                             steps::ProxyEncodeSettings{.height = 360, .frame_rate = 24});
    run(steps::proxy_first_attempt_args(base, std::string("0:1?"), *media::tool_path_argument(proxy.string())));
  }
  static void run(const std::vector<std::string>& args) {
    platform::process::Command command(ZARVO_FFMPEG_PROGRAM);
    command.args({"-v", "error"});
    command.args(args);
    auto out = command.run();
    if (!out || !out->status.success()) {
      std::fprintf(stderr, "cannot make the benchmark media: %s\n",
                   out ? out->stderr_data.c_str() : out.error().message().c_str());
      std::exit(1);
    }
  }
  bench::ScratchFolder folder;
  fs::path source;
  fs::path proxy;
};

const Media& media_files() {
  static const Media made;
  return made;
}

double ffmpeg_seconds(const std::vector<std::string>& args) {
  platform::process::Command command(ZARVO_FFMPEG_PROGRAM);
  command.args({"-v", "error", "-i", *media::tool_path_argument(media_files().proxy.string()), "-an"});
  command.args(args);
  command.args({"-f", "null", "-"});
  const auto start = Clock::now();
  auto out = command.run();
  if (!out || !out->status.success()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double producer_seconds() {
  DecodeProducerConfig config;
  config.video_id = "bench";
  config.proxy_path = media_files().proxy.string();
  config.seed_method = "ffmpeg";
  config.duration = kClipSec;
  config.face_enabled = false;
  config.vision_enabled = false;
  config.has_application = false;
  DecodeProducerIo io;
  io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  const auto start = Clock::now();
  if (!decode_producer(std::move(config), std::move(io))) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ProducerAgainstBareDecode(benchmark::State& state) {
  std::vector<double> floor, scale_first, producer, ratio;
  bool producer_first = true;
  std::printf("loadavg before: %s\n", loadavg().c_str());
  for (auto _ : state) {
    double p = 0;
    double f = 0;
    double s = 0;
    if (producer_first) p = producer_seconds();
    f = ffmpeg_seconds({});
    s = ffmpeg_seconds({"-vf", "scale=min(384\\,iw):-2,format=yuv420p,fps=3,scdet=threshold=5.30"});
    if (!producer_first) p = producer_seconds();
    if (p < 0 || f < 0 || s < 0) {
      state.SkipWithError("a decode failed");
      return;
    }
    producer_first = !producer_first;
    floor.push_back(f);
    scale_first.push_back(s);
    producer.push_back(p);
    ratio.push_back(p / f);
    state.SetIterationTime(p);
    std::printf("round: producer %.2f s, bare decode %.2f s, scale-first chain %.2f s, ratio %.2f (loadavg %s)\n", p,
                f, s, p / f, loadavg().c_str());
  }
  std::printf("loadavg after: %s\n", loadavg().c_str());
  state.counters["producer_s"] = median(producer);
  state.counters["bare_decode_s"] = median(floor);
  state.counters["scale_first_chain_s"] = median(scale_first);
  state.counters["producer_vs_bare"] = median(ratio);
}

}  // namespace
}  // namespace zarvo::ingestion::visual

int main(int argc, char** argv) {
  using namespace zarvo::ingestion::visual;
  benchmark::RegisterBenchmark("ProducerAgainstBareDecode", BM_ProducerAgainstBareDecode)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  (void)media_files();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
