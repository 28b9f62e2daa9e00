// Scene vectors per frame: DINOv2 ViT-S/14 and the CLIP ViT-B/32 image tower
// with random full-size weights on the tensor layer, against the same towers
// exported as ONNX by the fixture script and run in ONNX Runtime with the
// same thread count. The goal is at most ONNX Runtime's time. Both sides time
// a whole 1280 x 720 frame: resize and normalisation, then the tower. The
// Paired runs (the harness of paired_timing.h) alternate the two sides frame
// by frame, compare their outputs and report the ratio: the figure to trust
// on a shared machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "../ai/paired_timing.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/tensor/parallel.h"
#include "model_store/hub_client.h"
#include "perception/semantic_scene_engine.h"
#include "platform/system/command_runner.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;

fs::path work_dir() {
  return fs::temp_directory_path() / fmt::format("zarvo-scene-bench-{}", ::getpid());
}

SemanticSceneSettings settings() {
  SemanticSceneSettings s;
  s.cache_dir = work_dir() / "cache";
  s.hub_endpoint = "http://127.0.0.1:9";  // the weights are placed in the cache
  s.choose_device = [] { return ai::hardware::ComputeDevice::kCpu; };
  return s;
}

// Writes the full-size checkpoint into the cache and its ONNX export beside
// it, once per model.
fs::path prepare(bool dinov2) {
  const SemanticSceneSettings s = settings();
  auto client = model_store::HubClient::create({s.cache_dir, s.hub_endpoint});
  auto weights = client->cached_path({dinov2 ? s.dinov2_repository : s.clip_repository, s.revision,
                                      dinov2 ? kDinov2WeightsFile : kClipWeightsFile});
  fs::create_directories(weights->parent_path());
  const fs::path onnx = work_dir() / (dinov2 ? "dinov2.onnx" : "clip.onnx");
  if (fs::exists(onnx)) return onnx;
  platform::system::SystemCommandRunner runner;
  auto run = runner.run({ZARVO_FIXTURE_PYTHON, ZARVO_VISION_FIXTURE_SCRIPT, dinov2 ? "dinov2" : "clip",
                         weights->string(), "--size", "full", "--onnx", onnx.string()},
                        std::chrono::seconds(600));
  if (!run || !run->success()) {
    fmt::print(stderr, "fixture script failed: {}\n", run ? run->stderr_data : run.error().message());
  }
  return onnx;
}

image::Image frame() {
  std::mt19937 rng(5);
  image::Image picture(1280, 720, image::PixelFormat::kRgb8);
  for (auto& v : picture.mutable_data()) v = static_cast<std::uint8_t>(rng());
  return picture;
}

void run_tensor_layer(benchmark::State& state, bool dinov2) {
  prepare(dinov2);
  auto engine = SemanticSceneEngine::create(dinov2, settings());
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  const image::Image picture = frame();
  for (auto _ : state) {
    auto vector = (*engine)->get_embedding(picture);
    if (!vector) {
      state.SkipWithError(vector.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(vector->data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void run_onnx(benchmark::State& state, bool dinov2) {
  const fs::path onnx = prepare(dinov2);
  bench::PairConfig pair;
  pair.threads = ai::tensor::parallel_threads();
  auto session = bench::open_ort_peer(onnx, pair, "bench");
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  const image::Image picture = frame();
  const std::vector<std::string> names{"embedding"};
  for (auto _ : state) {
    // The same preprocessing as the tensor-layer side, so both time a frame.
    auto input = scene_input(picture, dinov2 ? SceneModelKind::kDinov2 : SceneModelKind::kClip);
    if (!input) {
      state.SkipWithError(input.error().message().c_str());
      return;
    }
    const auto tensor = ai::onnx::InputTensor::floats("pixel_values", {1, 3, 224, 224}, input->values());
    auto out = (*session)->run(std::span(&tensor, 1), names);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->front().data.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Both sides time a whole frame: our engine's get_embedding, and the same
// preprocessing followed by the exported tower in ONNX Runtime.
void run_paired(benchmark::State& state, bool dinov2) {
  bench::run_engine_pair(
      state,
      [dinov2](const bench::PairConfig& pair) -> Result<bench::PairSides> {
        const fs::path onnx = prepare(dinov2);
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const SemanticSceneEngine> engine,
                               SemanticSceneEngine::create(dinov2, settings()));
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const ai::onnx::OnnxSession> session,
                               bench::open_ort_peer(onnx, pair, "bench"));
        auto picture = std::make_shared<const image::Image>(frame());
        bench::PairSides sides;
        sides.ours = [engine, picture](std::vector<float>* output) -> std::string {
          auto vector = engine->get_embedding(*picture);
          if (!vector) return vector.error().message();
          bench::keep_output(output, *vector);
          return "";
        };
        sides.theirs = [session, picture, dinov2](std::vector<float>* output) -> std::string {
          auto input = scene_input(*picture, dinov2 ? SceneModelKind::kDinov2 : SceneModelKind::kClip);
          if (!input) return input.error().message();
          const auto tensor = ai::onnx::InputTensor::floats("pixel_values", {1, 3, 224, 224}, input->values());
          const std::string names[] = {"embedding"};
          auto out = session->run(std::span(&tensor, 1), names);
          if (!out) return out.error().message();
          bench::keep_output(output, out->front().data);
          return "";
        };
        return sides;
      },
      // The engine's tolerance for full-size towers of random weights
      // against their float64 reference.
      {1e-2, 0.9999});
}

void BM_Dinov2TensorLayer(benchmark::State& state) { run_tensor_layer(state, true); }
void BM_Dinov2OnnxRuntime(benchmark::State& state) { run_onnx(state, true); }
void BM_ClipTensorLayer(benchmark::State& state) { run_tensor_layer(state, false); }
void BM_ClipOnnxRuntime(benchmark::State& state) { run_onnx(state, false); }
void BM_Dinov2Paired(benchmark::State& state) { run_paired(state, true); }
void BM_ClipPaired(benchmark::State& state) { run_paired(state, false); }
BENCHMARK(BM_Dinov2Paired)->Apply(bench::paired_args)->MinTime(5.0);
BENCHMARK(BM_ClipPaired)->Apply(bench::paired_args)->MinTime(5.0);
BENCHMARK(BM_Dinov2TensorLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Dinov2OnnxRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ClipTensorLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ClipOnnxRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace zarvo::perception

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(zarvo::perception::work_dir(), ignored);
  return 0;
}
