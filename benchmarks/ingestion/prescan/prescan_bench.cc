// The compressed-domain cut pass over a synthetic 500,000-packet stream
// (a keyframe every 48 packets, half as many frames as packets so the
// surplus packets look their frame up by time; goal under 0.5 s on one
// core), the same work packet by packet through the per-packet GOP test on
// 20,000 packets for comparison, and a whole moment prescan of a generated
// 10-minute clip with its time split by step (taken from the run's own log
// lines).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "base/log.h"
#include "ingestion/prescan/compressed_cuts.h"
#include "ingestion/prescan/moment_prescan.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace fs = std::filesystem;

// Measures the cut analysis at three levels: the engine on a made-up packet stream, the
// single-packet test called in a loop, and a complete prescan of a real clip. The first two take
// their input from synthetic_probe and need no media file. The third generates its clip with the
// bundled ffmpeg, stages it as a ready proxy in a new context and runs the prescan with two
// services replaced. Its step times are not measured here but read back from log lines captured
// during the run, so they depend on the wording of those messages.
constexpr std::size_t kPackets = 500'000;
constexpr double kClipSec = 600;

fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }

media::CompressedStreamProbe synthetic_probe(std::size_t packets) {
  media::CompressedStreamProbe probe;
  probe.packets.reserve(packets);
  for (std::size_t i = 0; i < packets; ++i) {
    media::CompressedPacketSignal p;
    // At 25 packets a second, 500,000 packets span 20,000 s, while the frames made below stop at
    // 10,000 s.
    p.pts_time = static_cast<double>(i) / 25.0;
    // Keyframes are 40,000 bytes and other packets 3,000 to 4,999, so packet 1 gets 3,000 + 7,919
    // % 2,000 = 4,919. The sizes vary, yet are the same in every run.
    p.size = i % 48 == 0 ? 40'000 : 3'000 + (i * 7919) % 2'000;
    p.is_keyframe = i % 48 == 0;
    probe.packets.push_back(p);
  }
  for (std::size_t i = 0; i < packets / 2; ++i) {
    media::CompressedFrameSignal f;
    f.timestamp = static_cast<double>(i) / 25.0;
    f.pict_type = i % 48 == 0 ? "I" : "P";
    probe.frames.push_back(f);
  }
  return probe;
}

void BM_PolicEngineSyntheticStream(benchmark::State& state) {
  const auto shared = std::make_shared<const media::CompressedStreamProbe>(synthetic_probe(kPackets));
  base::set_log_level(spdlog::level::warn);
  std::size_t cuts = 0;
  for (auto _ : state) {
    // A new engine per iteration keeps anything an earlier analysis left in it out of the next
    // one. The injected probe function stands in for reading a file, so the path passed below is
    // only a label. It returns the probe by value, which puts a copy of the packets and frames
    // inside the timed part.
    PolicEngine engine(false, 0.35f, 0.85f,
                       [shared](std::string_view) -> Result<media::CompressedStreamProbe> { return *shared; });
    auto found = engine.analyze_compressed_domain("/synthetic.mp4");
    if (!found) state.SkipWithError(found.error().message().c_str());
    cuts = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["packets"] = static_cast<double>(kPackets);
  state.counters["cuts"] = static_cast<double>(cuts);
  // Reported beside the time for the reader; nothing here compares the two or fails when the goal
  // is missed.
  state.counters["goal_s"] = 0.5;
}
BENCHMARK(BM_PolicEngineSyntheticStream)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each packet's GOP test walks every earlier packet: quadratic.
void BM_PerPacketGopWalk20k(benchmark::State& state) {
  const auto probe = synthetic_probe(20'000);
  std::vector<PacketMetadata> packets;
  const FrameTimeIndex index(probe.frames);
  for (std::size_t i = 0; i < probe.packets.size(); ++i) {
    // Parsing happens before the loop, with one time index shared by all packets, so only the cut
    // tests are timed.
    packets.push_back(PolicEngine::parse_packet_metadata(i, probe.packets[i], probe.frames, index));
  }
  base::set_log_level(spdlog::level::warn);
  PolicEngine engine(false, 0.35f, 0.85f);
  for (auto _ : state) {
    std::size_t cuts = 0;
    // With a walk over all earlier packets, 20,000 packets add up to 19,999 * 20,000 / 2, about
    // 200 million steps, which is why this run uses a shorter stream and a single iteration.
    for (std::size_t i = 0; i < packets.size(); ++i) cuts += engine.detect_packet_cut(i, packets) ? 1 : 0;
    benchmark::DoNotOptimize(cuts);
  }
}
BENCHMARK(BM_PerPacketGopWalk20k)->Unit(benchmark::kMillisecond)->Iterations(1);

const fs::path& clip() {
  // Generated on the first call and kept until the program exits. The caller asks for it before
  // its timed loop, so encoding is not measured.
  static const bench::GeneratedClip clip((bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string(),
                                         "zarvo-prescan-bench", "clip-360p.mp4",
                                         bench::testsrc2_h264_args("640x360", static_cast<int>(kClipSec)));
  return clip.path();
}

// The elapsed_ms of the first captured line starting with `message`.
double elapsed_of(base::RecordingSink& sink, const std::string& message) {
  static const std::regex kElapsed("elapsed_ms=([0-9]+)");
  for (const auto& line : sink.messages()) {
    // A match at position 0 is a prefix test. A line with the right start but no elapsed_ms is
    // passed over too, and -1 marks a step that was not found, which a real time of 0 could not.
    if (line.rfind(message, 0) != 0) continue;
    std::smatch m;
    if (std::regex_search(line, m, kElapsed)) return std::stod(m[1].str());
  }
  return -1;
}

void BM_MomentPrescanTenMinuteClip(benchmark::State& state) {
  media::set_ffmpeg_bundle_root(bundle_resources());
  const fs::path video = clip();
  MomentPrescanServices services;
  services.prefilter_profile = [](std::optional<std::uint64_t>, const std::string&,
                                  const std::optional<records::VisualSearchBenchOverrides>&) {
    // A fixed profile, with a keep interval of 2 s and a similarity threshold of 0.65, stops the
    // sampling from depending on the clip's file size. The 600 s clip then has about 300 grid
    // points besides its cuts.
    return PrescanPrefilterProfile{2.0, 0.65, false};
  };
  // The follow-up pipeline is replaced by an immediate success, so its work stays out of the
  // measured total.
  services.rare_event_pipeline = [](scheduler::IngestionContext&, const records::IngestionOptions&, const std::string&,
                                    double, const records::SceneMapRouteDiagnostics&) -> Status { return ok(); };
  for (auto _ : state) {
    state.PauseTiming();
    // The prescan leaves its results in the context, so each iteration starts with an empty one.
    auto context = std::make_shared<scheduler::IngestionContext>();
    context->video_id = "bench";
    context->video_path = video.string();
    auto staged = context->try_stage_ready_proxy_path(video);
    if (!staged || !*staged) state.SkipWithError("the clip was not staged");
    // The capture must be open before the run and at info level: the benchmarks above set the
    // level to warn, and the elapsed_ms lines are read from this sink.
    base::ScopedLogCapture logs(spdlog::level::info);
    state.ResumeTiming();
    Status done = run_moment_prescan_inner(*context, context->options, services);
    state.PauseTiming();
    if (!done) state.SkipWithError(done.error().message().c_str());
    auto& sink = logs.sink();
    state.counters["probe_ms"] = elapsed_of(sink, "Compressed stream probe finished");
    state.counters["cuts_ms"] = elapsed_of(sink, "Compressed-domain cut analysis finished");
    state.counters["frames_ms"] = elapsed_of(sink, "Prescan frame collection finished");
    state.counters["scoring_ms"] = elapsed_of(sink, "Prescan frame scoring finished");
    state.counters["clustering_ms"] = elapsed_of(sink, "Prescan candidate clustering finished");
    state.counters["total_ms"] = elapsed_of(sink, "Moment prescan completed");
    // A missing result or atlas shows up as zero counters instead of being dereferenced.
    const auto prescan = context->outputs->visual_moment_prescan.get();
    const auto atlas = context->visual_moment_atlas();
    state.counters["packets"] = prescan ? static_cast<double>(prescan->packet_count) : 0;
    state.counters["cuts"] = prescan ? static_cast<double>(prescan->cut_count) : 0;
    state.counters["frames"] = atlas ? static_cast<double>(atlas->frame_proxies.size()) : 0;
    state.counters["candidates"] = prescan ? static_cast<double>(prescan->candidate_count) : 0;
    state.ResumeTiming();
  }
}
// Wall time also covers what the prescan waits for outside this thread, such as child processes.
BENCHMARK(BM_MomentPrescanTenMinuteClip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zarvo::ingestion::prescan

BENCHMARK_MAIN();
