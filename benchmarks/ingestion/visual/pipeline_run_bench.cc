// A whole visual pipeline run against the decode producer alone, on a
// generated 10-minute 720p clip. The run has every stage on (descriptions,
// faces, image-text vectors, scene titles) with engines that answer at once,
// so what is measured is the pipeline's own cost around the decode: the
// stages, the coordinator, the image-text sampler and the completion. The
// producer alone dispatches the same frames to channels drained by a bare
// thread. "vs_producer" is the run's time over the producer's (goal: at most 1.1).
// PairedVsProducer alternates the producer alone, a full run and a full run
// without image-text vectors in one process, so a loaded machine slows them
// alike; it also reports CPU time (this process and its ffmpeg children). Arg 1: the image-text sampler takes
// its frames from the producer's decode; arg 2: it extracts them from the
// file itself, one ffmpeg child per time (the path of runs the decode cannot
// serve, e.g. a resumed run).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "image/jpeg.h"
#include "ingestion/visual/optimized_pipeline.h"
#include "media/tool_paths.h"
#include "clip_720p.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

using bench::clip;
using bench::kClipSec;

double g_producer_secs = 0;

struct InstantSiglip final : ImageEmbedder {
  bool is_loaded() const override { return true; }
  Result<std::vector<std::vector<float>>> encode_image_batch(std::span<const image::Image> images) override {
    return std::vector<std::vector<float>>(images.size(), std::vector<float>(8, 0.1F));
  }
};
struct InstantFaces final : FaceFinder {
  Result<std::vector<perception::FaceDetection>> detect_faces(const image::Image&) override {
    return std::vector<perception::FaceDetection>{{{0.5F, 0.5F, 0.3F, 0.3F}, std::vector<float>(8, 0.2F), 0.9F}};
  }
};
struct InstantClusters final : FaceClusterer {
  perception::FaceAssignment add_face(std::vector<float>, const std::string&, const std::string& id, double t,
                                      std::optional<float>) override {
    return {"c", perception::ClusterUpdate{"c", "updated", perception::ClusterMember{id, "", t}, 1}};
  }
};
struct InstantText final : TextEmbedder {
  Result<std::vector<float>> generate_embedding(const std::string&) override { return std::vector<float>(8, 0.3F); }
};
struct InstantVision final : VisionDescriber {
  Result<std::vector<std::string>> describe_images_from_memory(std::vector<std::vector<std::uint8_t>>,
                                                               std::string_view,
                                                               std::optional<llm::VisionRequestOptions>) override {
    return std::vector<std::string>{"{\"title\": \"Test card\", \"description\": \"A colourful test pattern\"}"};
  }
};
struct InstantTitles final : TextCompleter {
  Result<std::string> completion(std::string_view) override { return std::string("1. Test"); }
};

records::IngestionOptions run_options(bool siglip) {
  records::IngestionOptions o;
  o.scene_detection = true;
  o.scene_description = true;
  o.face_detection = true;
  o.siglip = siglip;
  o.scene_detection_method = "ffmpeg";
  o.performance_profile = records::PerformanceProfile::kBalanced;
  return o;
}

// Seconds of CPU used so far by this process and its waited-for children.
double cpu_seconds() {
  timespec self{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(self.tv_sec) + static_cast<double>(self.tv_nsec) / 1e9 +
         static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
         static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  Status status = ok();
  double secs = 0;
  double cpu_secs = 0;
};

Timed producer_alone_once() {
  {
    auto [v_tx, v_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(16);
    auto [f_tx, f_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(16);
    // One bare reader per channel, as the stages' own threads would be.
    std::thread drain_vision([&v_rx] {
      while (v_rx.recv()) {
      }
    });
    std::thread drain_faces([&f_rx] {
      while (f_rx.recv()) {
      }
    });
    DecodeProducerConfig config;
    config.video_id = "bench";
    config.proxy_path = clip().string();
    config.seed_method = "ffmpeg";
    config.selected_method = "ffmpeg";
    config.duration = kClipSec;
    config.has_application = false;
    DecodeProducerIo io;
    io.abort_flag = std::make_shared<std::atomic<bool>>(false);
    io.decode_position_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    io.prefilter = std::make_shared<SharedVisualPrefilter>(VisualPrefilterRuntime(2.0, 0.65, false));
    io.shared_frames = std::make_shared<SharedDecodedFrames>();
    io.vision_input = std::move(v_tx);
    io.face_input = std::move(f_tx);
    io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    Status done = decode_producer(std::move(config), std::move(io));
    drain_vision.join();
    drain_faces.join();
    return Timed{std::move(done), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 cpu_seconds() - cpu_start};
  }
}

void BM_ProducerAlone(benchmark::State& state) {
  for (auto _ : state) {
    const Timed run = producer_alone_once();
    if (!run.status) {
      state.SkipWithError(run.status.error().message().c_str());
      break;
    }
    state.SetIterationTime(run.secs);
    g_producer_secs = run.secs;
  }
}

// The image-text sampler on its own: it reads the clip a second time, in
// parallel with the producer during a run.
void BM_SamplerAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = concurrency::BoundedChannel<PipelineSiglipInput>::make(16);
    std::thread drain([&rx] {
      while (rx.recv()) {
      }
    });
    SparseSamplerInput input{clip().string(), std::nullopt, kClipSec, 0.0, std::nullopt, {}};
    SparseSamplerIo io{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<SiglipPipelineDiagnostics>(), std::move(tx),
                       PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000}), nullptr};
    const auto start = std::chrono::steady_clock::now();
    Status done = sparse_siglip_sampler(input, std::move(io));
    drain.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    state.SetIterationTime(secs);
  }
}

std::shared_ptr<OptimizedPipelineServices> instant_services() {
  auto services = std::make_shared<OptimizedPipelineServices>();
  services->siglip = std::make_shared<InstantSiglip>();
  services->face_detector = std::make_shared<InstantFaces>();
  services->text_embedder = std::make_shared<InstantText>();
  services->orchestrator = std::make_shared<ModelOrchestrator>(std::make_shared<InstantVision>(), nullptr,
                                                               std::make_shared<InstantTitles>());
  services->clusterer = std::make_shared<InstantClusters>();
  services->safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  services->face_writer = [](std::string_view, std::span<const records::FaceAppearance>) { return ok(); };
  services->store = [](std::span<const std::uint8_t>) -> Result<std::string> { return std::string("/bench/t.jpg"); };
  services->ram_gb = 16;
  services->budget_enforcement = true;
  return services;
}

struct FullRun : Timed {
  std::size_t scenes = 0;
  std::size_t vectors = 0;
};

FullRun full_run_once(const OptimizedPipelineServices& services, bool siglip) {
  FullRun out;
  auto ctx = std::make_shared<scheduler::IngestionContext>();
  ctx->video_id = "bench";
  ctx->video_path = clip().string();
  records::VideoMetadata metadata;
  metadata.duration = kClipSec;
  ctx->outputs->metadata.set(metadata);
  if (!ctx->outputs->stage_proxy_artifact(clip())) {
    out.status = make_error("cannot stage the clip");
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  out.status = run_optimized_pipeline_inner(*ctx, run_options(siglip), services);
  out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_secs = cpu_seconds() - cpu_start;
  out.scenes = ctx->outputs->scenes.snapshot().size();
  out.vectors = ctx->outputs->siglip_embeddings.snapshot().size();
  return out;
}

// state.range(0): 1 with the image-text sampler and stage, 0 without them.
void BM_FullPipelineRun(benchmark::State& state) {
  const auto services = instant_services();
  std::size_t scenes = 0;
  for (auto _ : state) {
    const FullRun run = full_run_once(*services, state.range(0) != 0);
    if (!run.status) {
      state.SkipWithError(run.status.error().message().c_str());
      break;
    }
    state.SetIterationTime(run.secs);
    scenes = run.scenes;
    if (g_producer_secs > 0) state.counters["vs_producer"] = run.secs / g_producer_secs;
  }
  state.counters["scenes"] = static_cast<double>(scenes);
}

void BM_PairedVsProducer(benchmark::State& state) {
  auto services = instant_services();
  // A sampler of its own makes the run extract every time from the file.
  if (state.range(0) == 2) services->sampler = SamplerFn(sparse_siglip_sampler);
  const auto plain = instant_services();
  double producer_secs = 0, producer_cpu = 0, run_secs = 0, run_cpu = 0, plain_secs = 0, plain_cpu = 0;
  std::size_t vectors = 0;
  for (auto _ : state) {
    // Each round measures all three back to back, so they share the load.
    const Timed alone = producer_alone_once();
    const FullRun run = full_run_once(*services, /*siglip=*/true);
    const FullRun without = full_run_once(*plain, /*siglip=*/false);
    for (const Status* s : {&alone.status, &run.status, &without.status}) {
      if (!*s) state.SkipWithError(s->error().message().c_str());
    }
    if (state.error_occurred()) break;
    state.SetIterationTime(run.secs);
    producer_secs += alone.secs;
    producer_cpu += alone.cpu_secs;
    run_secs += run.secs;
    run_cpu += run.cpu_secs;
    plain_secs += without.secs;
    plain_cpu += without.cpu_secs;
    vectors = run.vectors;
  }
  if (producer_secs > 0) {
    state.counters["vs_producer"] = run_secs / producer_secs;
    state.counters["no_siglip_vs_producer"] = plain_secs / producer_secs;
  }
  if (producer_cpu > 0) {
    state.counters["cpu_vs_producer"] = run_cpu / producer_cpu;
    state.counters["no_siglip_cpu_vs_producer"] = plain_cpu / producer_cpu;
  }
  state.counters["producer_s"] = producer_secs / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["vectors"] = static_cast<double>(vectors);
}

}  // namespace
}  // namespace zarvo::ingestion::visual

int main(int argc, char** argv) {
  using namespace zarvo::ingestion::visual;
  namespace fs = std::filesystem;
  zarvo::media::set_ffmpeg_path(ZARVO_FFMPEG_PROGRAM);
  benchmark::RegisterBenchmark("ProducerAlone", BM_ProducerAlone)
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SamplerAlone", BM_SamplerAlone)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FullPipelineRun", BM_FullPipelineRun)
      ->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PairedVsProducer", BM_PairedVsProducer)
      ->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  (void)clip();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(clip().parent_path(), ignored);
  return 0;
}
