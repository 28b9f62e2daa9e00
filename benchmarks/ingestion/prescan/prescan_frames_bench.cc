// Prescan frame collection side by side, in one run, on proxies of the demo's
// 5-minute 640x360 clip and of a 20-minute clip of the same make: one ffmpeg
// child per point (the collection before the decode pass), the collection as
// it is (one decode pass, per-point extraction only for what it leaves), and
// a plain ffmpeg `select` pass over the same points for reference (goal: the
// collection within 1.5x of it). Wall time, CPU time of this process and its
// children, and the machine load (/proc/loadavg) before each figure.
// ZARVO_BENCH_SKIP_PER_POINT=1 leaves the slow per-point figure out, and
// ZARVO_BENCH_ROUNDS sets the rounds of the prescan comparison (30) and of
// the grid pass (20). The compressed-stream read is measured the same way
// against the two ffprobe listings it replaced, and the whole prescan with
// its cuts decided by the decoded pictures against the same prescan whose
// read keeps no pictures (the cuts then come from the packets alone, as
// they did before; goal: the pictures cost at most 10 %), on the demo's
// clip and on 5 minutes of slow pans over the dependency cache's
// photographs cut every 25 s (every picture of a pan is a candidate of the
// judge's moving judgement).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/log.h"
#include "ingestion/prescan/compressed_cuts.h"
#include "ingestion/prescan/moment_prescan.h"
#include "ingestion/prescan/prescan_sample_points.h"
#include "ingestion/steps/proxy_task.h"
#include "ingestion/visual/optimized_pipeline.h"
#include "media/cut_judge/picture_cuts.h"
#include "media/frame_extract.h"
#include "media/stream_signals.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "platform/process/command.h"
#include "support/generated_clip.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }
std::string bundle_ffmpeg() { return (bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string(); }

// What a benchmark clip shows. The demo's clip is mostly a fixed view, which
// the picture judge lets go of cheaply; footage that pans keeps every
// picture a candidate of its moving judgement.
enum class Footage {
  kDemo,  // testsrc, then 15 s of bars and 15 s of testsrc2, a sine tone
  kPans,  // shots of 25 s, each a slow pan over one photograph, hard cuts
};

// The photographs the dependency cache holds (scripts/setup.sh), for the
// panned footage.
std::vector<fs::path> photographs() {
  const char* prefix = ::getenv("ZARVO_DEPS_PREFIX");
  const fs::path dir = fs::path(prefix != nullptr && *prefix != '\0' ? prefix : "/opt/zarvo-deps") / "photographs" /
                       "mate-backgrounds-1.26.0-1";
  std::vector<fs::path> out;
  if (fs::is_directory(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".jpg") out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A clip of `footage` stretched to `seconds`, and its proxy made with the
// proxy step's own encoder arguments at `lines` (the demo's 360, or the
// 1080 a camera's source gets).
struct DemoProxy {
  explicit DemoProxy(int seconds, int lines = 360, Footage footage = Footage::kDemo)
      : folder("zarvo-prescan-frames-bench") {
    const fs::path source = folder.path() / "source.mp4";
    const std::string size = fmt::format("{}x{}", lines * 16 / 9 / 2 * 2, lines);
    if (footage == Footage::kDemo) {
      run({"-v", "error", "-f", "lavfi", "-i", fmt::format("testsrc=duration={}:size={}:rate=25", seconds - 30, size),
           "-f", "lavfi", "-i", fmt::format("smptebars=duration=15:size={}:rate=25", size), "-f", "lavfi", "-i",
           fmt::format("testsrc2=duration=15:size={}:rate=25", size), "-f", "lavfi", "-i",
           fmt::format("sine=frequency=440:duration={}", seconds), "-filter_complex",
           "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-map", "3:a", "-c:v", "libx264", "-preset",
           "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mp4", "-y", source.string()});
    } else {
      // Each shot crosses its photograph, scaled to twice the frame, by a
      // frame's width in 25 s (a 25th of the width a second), across, then
      // across and down. A photograph is scaled once and its picture looped
      // (a looped image input would decode it again for every frame).
      const std::vector<fs::path> photos = photographs();
      constexpr int kShotSeconds = 25;
      constexpr int kFps = 25;
      const int shots = std::max(1, seconds / kShotSeconds);
      const int width = lines * 16 / 9 / 2 * 2;
      std::vector<std::string> args{"-v", "error"};
      std::string graph;
      for (int i = 0; i < shots; ++i) {
        const fs::path scaled = folder.path() / fmt::format("photo-{}.png", i);
        run({"-v", "error", "-i", photos[static_cast<std::size_t>(i) % photos.size()].string(), "-vf",
             fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}", 2 * width, 2 * lines),
             "-frames:v", "1", "-y", scaled.string()});
        args.insert(args.end(), {"-i", scaled.string()});
        const std::string y = i % 2 == 0 ? "(ih-oh)/2" : fmt::format("(ih-oh)*t/{}", kShotSeconds);
        graph += fmt::format("[{0}:v]loop=loop={1}:size=1:start=0,setpts=N/{2}/TB,"
                             "crop={3}:{4}:x='(iw-ow)*t/{5}':y='{6}',setsar=1,format=yuv420p[s{0}];",
                             i, kShotSeconds * kFps - 1, kFps, width, lines, kShotSeconds, y);
      }
      for (int i = 0; i < shots; ++i) graph += fmt::format("[s{}]", i);
      graph += fmt::format("concat=n={}:v=1:a=0[v]", shots);
      args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds),
                               "-filter_complex", graph, "-map", "[v]", "-map", fmt::format("{}:a", shots), "-r",
                               std::to_string(kFps), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                               "-c:a", "aac", "-shortest", "-f", "mp4", "-y", source.string()});
      run(args);
    }
    path = folder.path() / "proxy.mp4";
    const auto settings = steps::cap_proxy_height_to_source(steps::proxy_encode_settings(std::nullopt), lines);
    run(steps::proxy_first_attempt_args(steps::proxy_base_args(source.string(), settings), "0:a:0",
                                        path.string()));
    source_size = fs::file_size(source);
    fs::remove(source);
  }

  static void run(const std::vector<std::string>& args) {
    platform::process::Command command(bundle_ffmpeg());
    command.args(args);
    auto made = command.run();
    if (!made || !made->status.success()) {
      std::fprintf(stderr, "cannot make the benchmark clip: %s\n",
                   made ? made->stderr_data.c_str() : made.error().message().c_str());
      std::exit(1);
    }
  }

  bench::ScratchFolder folder;
  fs::path path;
  std::uint64_t source_size = 0;
};

// The points a prescan of the proxy inspects: its compressed-domain cuts and
// the grid at the keep interval the job's prefilter profile gives the source.
std::vector<double> sample_points(const fs::path& proxy, std::uint64_t source_size) {
  auto duration_text = media::ffprobe_strict(
      proxy.string(), {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"});
  const double duration = duration_text ? std::stod(*duration_text) : 0;
  PolicEngine engine(false, 0.35f, 0.85f);
  auto cuts = engine.analyze_compressed_domain(proxy.string());
  const double interval =
      visual::resolve_visual_prefilter_profile_for_bench(source_size, std::nullopt).keep_interval_secs;
  return build_moment_prescan_sample_points(cuts ? *cuts : std::vector<CompressedDomainCut>{}, duration, interval);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Figure {
  double wall_s = 0;
  double cpu_s = 0;
  std::size_t frames = 0;
  std::string load;
};

Figure measure(const std::function<std::size_t()>& work) {
  Figure f;
  f.load = load_average();
  const double cpu = cpu_seconds();
  const auto start = SteadyClock::now();
  f.frames = work();
  f.wall_s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  f.cpu_s = cpu_seconds() - cpu;
  return f;
}

// The reference: one ffmpeg child keeping the frames within one frame time
// after each point, as a balanced sum of `between` terms, encoded as the
// collection encodes them.
std::size_t ffmpeg_select_pass(const fs::path& proxy, const std::vector<double>& points, double fps) {
  std::function<std::string(std::size_t, std::size_t)> sum = [&](std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return fmt::format("between(t,{:.6f},{:.6f})", points[lo], points[lo] + 1 / fps);
    const std::size_t mid = lo + (hi - lo) / 2;
    return fmt::format("({}+{})", sum(lo, mid), sum(mid, hi));
  };
  platform::process::Command command(bundle_ffmpeg());
  media::configure_background_process(command);
  command.args({"-v", "error", "-i", proxy.string(), "-vf", fmt::format("select='{}',format=yuvj420p", sum(0, points.size())),
                "-fps_mode", "passthrough", "-q:v", "2", "-f", "image2pipe", "-vcodec", "mjpeg", "-"});
  auto out = command.run();
  if (!out || !out->status.success()) return 0;
  std::size_t images = 0;
  for (std::size_t at = out->stdout_data.find("\xFF\xD8"); at != std::string::npos;
       at = out->stdout_data.find("\xFF\xD8", at + 2)) {
    ++images;
  }
  return images;
}

std::size_t collect(const fs::path& proxy, const std::vector<double>& points, bool per_point_only) {
  auto context = std::make_shared<scheduler::IngestionContext>();
  context->video_id = "bench";
  MomentPrescanServices services;
  // Scripting the one-point extraction (here: the real one) leaves out the
  // decode pass, which is how the collection ran before it.
  if (per_point_only) services.extract_frame = media::extract_frame_bytes;
  auto collected = collect_prescan_frames(*context, proxy.string(), points, services);
  return collected ? collected->frames.size() : 0;
}

void report(benchmark::State& state, const std::string& name, const Figure& f) {
  state.counters[name + "_wall_s"] = f.wall_s;
  state.counters[name + "_cpu_s"] = f.cpu_s;
  state.counters[name + "_frames"] = static_cast<double>(f.frames);
  std::printf("  %-12s wall %7.2f s  cpu %8.2f s  frames %5zu  load before %s\n", name.c_str(), f.wall_s, f.cpu_s,
              f.frames, f.load.c_str());
}

void BM_PrescanFrames(benchmark::State& state, int seconds) {
  base::set_log_level(spdlog::level::warn);
  media::set_ffmpeg_bundle_root(bundle_resources());
  const DemoProxy proxy(seconds);
  const std::vector<double> points = sample_points(proxy.path, proxy.source_size);
  const bool skip_per_point = ::getenv("ZARVO_BENCH_SKIP_PER_POINT") != nullptr;
  for (auto _ : state) {
    std::printf("%d-minute proxy, %zu points\n", seconds / 60, points.size());
    const Figure reference = measure([&] { return ffmpeg_select_pass(proxy.path, points, 24.0); });
    report(state, "ffmpeg_pass", reference);
    const Figure pass = measure([&] { return collect(proxy.path, points, false); });
    report(state, "collection", pass);
    if (!skip_per_point) report(state, "per_point", measure([&] { return collect(proxy.path, points, true); }));
    state.counters["collection_over_ffmpeg"] = pass.wall_s / reference.wall_s;
    state.counters["points"] = static_cast<double>(points.size());
    std::printf("  collection / ffmpeg pass: %.2fx wall (goal <= 1.5x); load after %s\n",
                pass.wall_s / reference.wall_s, load_average().c_str());
  }
}
std::string bundle_ffprobe() { return (bundle_resources() / "binaries" / "ffmpeg" / "ffprobe").string(); }

// The listings the compressed-domain cut pass reads, as they were taken
// before: ffprobe's packet listing and its frame listing with motion vectors,
// both as JSON, read back by the JSON readers.
std::size_t ffprobe_listings(const fs::path& proxy) {
  std::size_t entries = 0;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-show_packets", "-show_entries", "packet=pts_time,dts_time,duration_time,size,flags,stream_index"},
           {"-show_frames", "-export_side_data", "+mvs", "-show_entries",
            "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time,pkt_duration_time,key_frame,pict_type,"
            "coded_picture_number,display_picture_number,side_data_list"}}) {
    platform::process::Command command(bundle_ffprobe());
    command.args({"-v", "error", "-select_streams", "v:0"});
    command.args(args);
    command.args({"-of", "json", proxy.string()});
    auto out = command.run();
    if (!out || !out->status.success()) return 0;
    if (args.front() == "-show_packets") {
      auto packets = media::parse_packet_signals_from_json(out->stdout_data);
      entries += packets ? packets->size() : 0;
    } else {
      auto frames = media::parse_frame_signals_from_json(out->stdout_data);
      entries += frames ? frames->size() : 0;
    }
  }
  return entries;
}

// The compressed-stream read side by side with the two ffprobe listings it
// replaced, rounds alternated; "frames" counts packets plus frames.
void BM_CompressedStreamRead(benchmark::State& state, int seconds) {
  base::set_log_level(spdlog::level::warn);
  media::set_ffmpeg_bundle_root(bundle_resources());
  const DemoProxy proxy(seconds);
  for (auto _ : state) {
    std::printf("%d-minute proxy\n", seconds / 60);
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
      const Figure listed = measure([&] { return ffprobe_listings(proxy.path); });
      report(state, "ffprobe", listed);
      const Figure read = measure([&] {
        auto probe = media::probe_compressed_stream_signals(proxy.path.string());
        return probe ? probe->packets.size() + probe->frames.size() : 0;
      });
      report(state, "in_process", read);
      ratios.push_back(listed.wall_s / read.wall_s);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ffprobe_over_in_process"] = ratios[1];
    std::printf("  ffprobe listings / in-process read: %.2fx wall [%.2f-%.2f]; load after %s\n", ratios[1],
                ratios.front(), ratios.back(), load_average().c_str());
  }
}
// The value at quantile q (0..1) of `values`, the nearest rank.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// How the prescan's time with pictures compares with its time without, at
// the quantile q of each side's times: the ratio of the two quantiles, and
// the 5th and 95th percentiles of that ratio over rounds drawn again with
// replacement (a fixed seed, so a run reports the same interval for the same
// times). A claim holds where that interval does.
struct QuantileRatio {
  double ratio = 0;
  double low = 0;
  double high = 0;
};

QuantileRatio quantile_ratio(const std::vector<double>& with, const std::vector<double>& without, double q) {
  QuantileRatio out;
  out.ratio = quantile(with, q) / quantile(without, q);
  std::mt19937 draw(20261228);
  std::uniform_int_distribution<std::size_t> pick(0, with.size() - 1);
  std::vector<double> ratios;
  std::vector<double> a(with.size()), b(without.size());
  for (int i = 0; i < 2000; ++i) {
    // Rounds are drawn whole: a round's two times saw the same machine.
    for (std::size_t k = 0; k < a.size(); ++k) {
      const std::size_t r = pick(draw);
      a[k] = with[r];
      b[k] = without[r];
    }
    ratios.push_back(quantile(a, q) / quantile(b, q));
  }
  out.low = quantile(ratios, 0.05);
  out.high = quantile(ratios, 0.95);
  return out;
}

// Times `work(true)` against `work(false)` in `rounds` alternated rounds
// (the order swaps every round: the second run of a round finds the machine
// as the first left it), after one untimed run of each (the first run in a
// process also pays for opening the decoders' libraries and warming the
// file's pages), and prints both sides' wall and processor time compared
// quantile by quantile: a round's own ratio moves with whatever the machine
// did during that round, the sides' distributions much less. Counters
// `<key>` and `<key>_p90` (wall) and `<key>_cpu`, `<key>_cpu_p90`.
void compare_alternated(benchmark::State& state, const std::string& key, int rounds, const char* with_name,
                        const char* without_name, const std::function<std::size_t(bool)>& work) {
  work(false);
  work(true);
  std::vector<double> with_wall, without_wall, with_cpu, without_cpu, round_ratios;
  for (int round = 0; round < rounds; ++round) {
    Figure with, without;
    for (bool side : {round % 2 == 0, round % 2 != 0}) {
      (side ? with : without) = measure([&] { return work(side); });
      report(state, side ? with_name : without_name, side ? with : without);
    }
    with_wall.push_back(with.wall_s);
    without_wall.push_back(without.wall_s);
    with_cpu.push_back(with.cpu_s);
    without_cpu.push_back(without.cpu_s);
    round_ratios.push_back(with.wall_s / without.wall_s);
  }
  for (const auto& [name, suffix, a, b] : {std::tuple{"wall", "", &with_wall, &without_wall},
                                           std::tuple{"processor time", "_cpu", &with_cpu, &without_cpu}}) {
    const QuantileRatio median = quantile_ratio(*a, *b, 0.5);
    const QuantileRatio p90 = quantile_ratio(*a, *b, 0.9);
    std::printf("  %s, %s / %s: median %.3fx [%.3f-%.3f], p90 %.3fx [%.3f-%.3f] "
                "(ratio of the sides' quantiles; 5th-95th percentile over redrawn rounds)\n",
                name, with_name, without_name, median.ratio, median.low, median.high, p90.ratio, p90.low, p90.high);
    state.counters[key + suffix] = median.ratio;
    state.counters[key + suffix + "_p90"] = p90.ratio;
  }
  std::printf("  a round's own wall ratio: median %.3fx, p90 %.3fx [%.3f-%.3f]; load after %s\n",
              quantile(round_ratios, 0.5), quantile(round_ratios, 0.9), quantile(round_ratios, 0),
              quantile(round_ratios, 1), load_average().c_str());
}

// The stream read alone, keeping the pictures' grids or not, rounds
// alternated: the grid pass's share of the read, without the frame
// collection's children (whose timing is most of a prescan round's spread).
// At 1080 lines the decoder runs frame threads, and the grids are made on
// the thread that receives their pictures.
void BM_PictureGridPass(benchmark::State& state, int seconds, int lines) {
  base::set_log_level(spdlog::level::warn);
  media::set_ffmpeg_bundle_root(bundle_resources());
  const DemoProxy proxy(seconds, lines);
  auto read = [&](bool grids) {
    auto probe = grids ? media::probe_compressed_stream_signals(proxy.path.string())
                       : media::probe_compressed_stream_signals_without_grids(proxy.path.string());
    return probe ? probe->frames.size() : 0;
  };
  // Twenty rounds; ZARVO_BENCH_ROUNDS asks for more, as for the prescan.
  const char* asked = ::getenv("ZARVO_BENCH_ROUNDS");
  const int rounds = asked != nullptr ? std::max(2, std::atoi(asked)) : 20;
  for (auto _ : state) {
    compare_alternated(state, "grids_over_without", rounds, "with_grids", "without",
                       [&](bool grids) { return read(grids); });
  }
}
BENCHMARK_CAPTURE(BM_PictureGridPass, demo_5min, 300, 360)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PictureGridPass, proxy_1080p_1min, 60, 1080)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The whole moment prescan of the proxy, its stream read keeping the
// pictures' luma grids or not.
std::size_t prescan_of(const fs::path& proxy, std::uint64_t source_size, bool pictures) {
  auto context = std::make_shared<scheduler::IngestionContext>();
  context->video_id = "bench";
  context->video_path = proxy.string();
  auto staged = context->try_stage_ready_proxy_path(proxy);
  if (!staged || !*staged) return 0;
  MomentPrescanServices services;
  services.probe = [pictures](std::string_view path, media::DecodedPictureObserver* observer) {
    return media::read_compressed_stream(path, {.grids = pictures, .observer = observer});
  };
  services.prefilter_profile = [source_size](std::optional<std::uint64_t>, const std::string&,
                                             const std::optional<records::VisualSearchBenchOverrides>&) {
    const auto profile = visual::resolve_visual_prefilter_profile_for_bench(source_size, std::nullopt);
    return PrescanPrefilterProfile{profile.keep_interval_secs, profile.similarity_threshold, profile.low_variance};
  };
  services.rare_event_pipeline = [](scheduler::IngestionContext&, const records::IngestionOptions&, const std::string&,
                                    double, const records::SceneMapRouteDiagnostics&) -> Status { return ok(); };
  if (!run_moment_prescan_inner(*context, context->options, services)) return 0;
  const auto prescan = context->outputs->visual_moment_prescan.get();
  return prescan ? static_cast<std::size_t>(prescan->cut_count) : 0;
}

void BM_PrescanCutDecision(benchmark::State& state, int seconds, Footage footage) {
  base::set_log_level(spdlog::level::warn);
  media::set_ffmpeg_bundle_root(bundle_resources());
  if (footage == Footage::kPans && photographs().empty()) {
    state.SkipWithError("no photographs in the dependency cache: run scripts/setup.sh");
    return;
  }
  const DemoProxy proxy(seconds, 360, footage);
  for (auto _ : state) {
    std::printf("%d-minute proxy (\"frames\" counts the cuts), goal: pictures <= 1.10x packets only\n",
                seconds / 60);
    // Thirty rounds, so that the 90th percentile is not the worst of a few.
    // ZARVO_BENCH_ROUNDS asks for more (each round costs some 5 s).
    const char* asked = ::getenv("ZARVO_BENCH_ROUNDS");
    const int rounds = asked != nullptr ? std::max(2, std::atoi(asked)) : 30;
    compare_alternated(state, "pictures_over_packets", rounds, "pictures", "packets_only",
                       [&](bool pictures) { return prescan_of(proxy.path, proxy.source_size, pictures); });
  }
}
// The picture judge alone on the proxy's grids, read once: its share of
// the prescan above, in ms, median and 90th percentile of ten runs, on the
// threads it takes and on one.
void BM_PictureCutJudgement(benchmark::State& state, int seconds, Footage footage) {
  base::set_log_level(spdlog::level::warn);
  media::set_ffmpeg_bundle_root(bundle_resources());
  if (footage == Footage::kPans && photographs().empty()) {
    state.SkipWithError("no photographs in the dependency cache: run scripts/setup.sh");
    return;
  }
  const DemoProxy proxy(seconds, 360, footage);
  auto probe = media::probe_compressed_stream_signals(proxy.path.string());
  if (!probe) {
    state.SkipWithError("cannot read the proxy");
    return;
  }
  std::vector<media::TimedPictureGrid> pictures;
  for (const auto& frame : probe->frames) {
    if (frame.picture_grid) pictures.push_back({frame.timestamp, *frame.picture_grid, frame.fine_luma});
  }
  std::sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  // The fine grids the read made, where a step left the grid in doubt: what
  // they add to the pictures' memory.
  const auto fine = static_cast<std::size_t>(
      std::count_if(pictures.begin(), pictures.end(), [](const auto& p) { return p.fine != nullptr; }));
  state.counters["fine_grids"] = static_cast<double>(fine);
  std::printf("%zu of %zu pictures with a fine grid (%zu KB)\n", fine, pictures.size(),
              fine * sizeof(media::FineLumaGrid) / 1024);
  for (auto _ : state) {
    std::vector<double> ms;
    std::vector<double> alone_ms;
    std::size_t cuts = 0;
    for (int round = 0; round < 10; ++round) {
      const auto start = SteadyClock::now();
      cuts = media::find_picture_cuts(pictures).size();
      const auto judged = SteadyClock::now();
      media::find_picture_cuts(pictures, 1);
      ms.push_back(std::chrono::duration<double, std::milli>(judged - start).count());
      alone_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - judged).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(alone_ms.begin(), alone_ms.end());
    state.counters["judge_ms"] = 0.5 * (ms[4] + ms[5]);
    state.counters["judge_ms_p90"] = ms[8];
    state.counters["judge_one_thread_ms"] = 0.5 * (alone_ms[4] + alone_ms[5]);
    std::printf("%d-minute proxy, %zu pictures, %zu cuts: judge %.1f ms median, %.1f ms p90 (%zu threads; %.1f ms "
                "median on one); load after %s\n",
                seconds / 60, pictures.size(), cuts, 0.5 * (ms[4] + ms[5]), ms[8],
                std::min<std::size_t>(std::thread::hardware_concurrency(), media::kPictureJudgeThreads),
                0.5 * (alone_ms[4] + alone_ms[5]), load_average().c_str());
  }
}
BENCHMARK_CAPTURE(BM_PictureCutJudgement, demo_5min, 300, Footage::kDemo)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PictureCutJudgement, pans_5min, 300, Footage::kPans)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_CAPTURE(BM_PrescanCutDecision, demo_5min, 300, Footage::kDemo)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrescanCutDecision, pans_5min, 300, Footage::kPans)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_CAPTURE(BM_CompressedStreamRead, demo_5min, 300)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CompressedStreamRead, clip_20min, 1200)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_CAPTURE(BM_PrescanFrames, demo_5min, 300)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrescanFrames, clip_20min, 1200)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zarvo::ingestion::prescan
BENCHMARK_MAIN();
