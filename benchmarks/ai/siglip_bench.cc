// The image-text engine's image path:
//  - images per second through a ViT-B/16-sized vision graph with random
//    weights (12 layers, width 768, 256 x 256 input), batch 1 against batch
//    16, on 1280 x 720 frames, with the share of the time spent in our own
//    preprocessing (conversion, resize, normalisation into the batch tensor);
//    the goal is under 10% at batch 16;
//  - the engine against the same graph in ONNX Runtime, paired
//    (BM_SiglipVitPaired);
//  - with --models-dir=DIR, the real SigLIP 2 export placed there
//    (vision_model.onnx, text_model_fp16.onnx, tokenizer.json,
//    preprocessor_config.json): the same image measure plus texts per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "ai/siglip_engine.h"
#include "paired_timing.h"
#include "platform/system/command_runner.h"

namespace zarvo::ai {
namespace {

namespace fs = std::filesystem;

std::string g_models_dir;

fs::path work_dir() {
  return fs::temp_directory_path() / fmt::format("zarvo-siglip-bench-{}", ::getpid());
}

// Writes the random ViT graph, a tiny text graph and the tokenizer once.
const fs::path& fixture_dir() {
  static const fs::path dir = [] {
    const fs::path d = work_dir();
    fs::create_directories(d);
    platform::system::SystemCommandRunner runner;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"vit", (d / "vision_model.onnx").string(), "--size", "256"},
          std::vector<std::string>{"text", (d / "text_model_fp16.onnx").string(), "--outputs", "text_embeds",
                                   "--width", "768"}}) {
      std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, ZARVO_SIGLIP_FIXTURE_SCRIPT};
      argv.insert(argv.end(), args.begin(), args.end());
      auto run = runner.run(argv, std::chrono::seconds(600));
      if (!run || !run->success()) {
        fmt::print(stderr, "fixture script failed: {}\n", run ? run->stderr_data : run.error().message());
      }
    }
    fs::copy_file(ZARVO_SIGLIP_TOKENIZER, d / "tokenizer.json", fs::copy_options::overwrite_existing);
    std::ofstream(d / "preprocessor_config.json") << R"({"size": {"height": 256, "width": 256}})";
    return d;
  }();
  return dir;
}

std::vector<image::Image> frames(std::size_t n) {
  std::mt19937 rng(5);
  std::vector<image::Image> out;
  for (std::size_t i = 0; i < n; ++i) {
    image::Image frame(1280, 720, image::PixelFormat::kRgb8);
    for (auto& v : frame.mutable_data()) v = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(frame));
  }
  return out;
}

void run_images(benchmark::State& state, const fs::path& dir) {
  SiglipEngine engine;
  if (auto loaded = engine.load_model((dir / "vision_model.onnx").string()); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  const auto batch = frames(static_cast<std::size_t>(state.range(0)));
  const std::uint32_t size = engine.settings().image_size;
  std::vector<float> tensor(batch.size() * 3 * std::size_t{size} * size);
  using Clock = std::chrono::steady_clock;
  Clock::duration total{}, preprocessing{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto vectors = engine.encode_image_batch(batch);
    const auto encoded = Clock::now();
    if (!vectors) {
      state.SkipWithError(vectors.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(vectors->data());
    // The same preprocessing the call above did, timed on its own.
    if (!write_siglip_batch(SiglipResizer{}, size, batch, tensor)) {
      state.SkipWithError("preprocessing failed");
      return;
    }
    benchmark::DoNotOptimize(tensor.data());
    total += encoded - start;
    preprocessing += Clock::now() - encoded;
  }
  const double images = static_cast<double>(state.iterations() * state.range(0));
  const double seconds = std::chrono::duration<double>(total).count();
  state.counters["images/s"] = images / seconds;
  state.counters["ms/image"] = 1000.0 * seconds / images;
  state.counters["preprocess_share"] =
      std::chrono::duration<double>(preprocessing).count() / seconds;
}

void BM_SiglipVitImages(benchmark::State& state) { run_images(state, fixture_dir()); }
BENCHMARK(BM_SiglipVitImages)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Our preprocessing alone, per 1280 x 720 frame into a 256 x 256 slot.
void BM_SiglipPreprocess(benchmark::State& state) {
  const auto batch = frames(static_cast<std::size_t>(state.range(0)));
  std::vector<float> tensor(batch.size() * 3 * 256 * 256);
  for (auto _ : state) {
    if (!write_siglip_batch(SiglipResizer{}, 256, batch, tensor)) {
      state.SkipWithError("preprocessing failed");
      return;
    }
    benchmark::DoNotOptimize(tensor.data());
  }
  state.counters["images/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SiglipPreprocess)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine on the tensor layer's thread count against the same vision
// graph in ONNX Runtime through the paired harness (paired_timing.h): one
// 1280 x 720 frame per side per round, each side resizing and normalising it
// and scaling the vector to unit length. The engine's sessions keep their
// own settings (optimisation level 3) with the pair's thread count and
// spinning.
void BM_SiglipVitPaired(benchmark::State& state) {
  bench::run_engine_pair(
      state,
      [](const bench::PairConfig& pair) -> Result<bench::PairSides> {
        const fs::path dir = fixture_dir();
        SiglipEngineOptions options;
        options.session_factory = [pair](const fs::path& path, std::string_view label)
            -> Result<std::unique_ptr<onnx::OnnxSession>> {
          ZARVO_ASSIGN_OR_RETURN(onnx::SessionBuilder builder, bench::ort_peer_builder(pair));
          ZARVO_TRY(builder.set_optimization_level(onnx::GraphOptimization::kLevel3));
          return onnx::create_onnx_session_with_error_handling(std::move(builder), path, label);
        };
        std::ostringstream quiet;
        options.out = &quiet;
        auto engine = std::make_shared<const SiglipEngine>(options);
        ZARVO_TRY(engine->load_model((dir / "vision_model.onnx").string()));
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const onnx::OnnxSession> session,
                               bench::open_ort_peer(dir / "vision_model.onnx", pair, "SigLIP Vision"));
        auto batch = std::make_shared<const std::vector<image::Image>>(frames(1));
        const std::uint32_t size = engine->settings().image_size;
        bench::PairSides sides;
        sides.ours = [engine, batch](std::vector<float>* output) -> std::string {
          auto vectors = engine->encode_image_batch(*batch);
          if (!vectors) return vectors.error().message();
          if (vectors->empty()) return "no vector";
          bench::keep_output(output, vectors->front());
          return "";
        };
        sides.theirs = [session, batch, size](std::vector<float>* output) -> std::string {
          std::vector<float> tensor(3 * std::size_t{size} * size);
          if (auto written = write_siglip_batch(SiglipResizer{}, size, *batch, tensor); !written) {
            return written.error().message();
          }
          const onnx::InputTensor input = onnx::InputTensor::floats("pixel_values", {1, 3, size, size}, tensor);
          const std::string names[] = {"image_embeds"};
          auto out = session->run(std::span(&input, 1), names);
          if (!out) return out.error().message();
          std::vector<float>& vector = out->front().data;
          normalize_embedding(vector);
          bench::keep_output(output, vector);
          return "";
        };
        return sides;
      },
      {1e-5, 0.99999});
}
// A round takes most of a second: the longer minimum gives the ratio's
// percentiles some twenty rounds.
BENCHMARK(BM_SiglipVitPaired)->Apply(bench::paired_args)->MinTime(15.0);

void BM_RealSiglipImages(benchmark::State& state) {
  if (g_models_dir.empty()) {
    state.SkipWithError("no --models-dir given");
    return;
  }
  run_images(state, g_models_dir);
}
BENCHMARK(BM_RealSiglipImages)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_RealSiglipText(benchmark::State& state) {
  if (g_models_dir.empty()) {
    state.SkipWithError("no --models-dir given");
    return;
  }
  SiglipEngine engine;
  if (auto loaded = engine.load_model((fs::path(g_models_dir) / "vision_model.onnx").string()); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto vector = engine.encode_text("a dog running on the beach at sunset");
    if (!vector) {
      state.SkipWithError(vector.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(vector->data());
  }
  state.counters["texts/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealSiglipText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace zarvo::ai

int main(int argc, char** argv) {
  // --models-dir=DIR is ours; the rest go to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--models-dir=", 0) == 0) {
      zarvo::ai::g_models_dir = arg.substr(13);
    } else if (arg == "--models-dir" && i + 1 < argc) {
      zarvo::ai::g_models_dir = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(zarvo::ai::work_dir(), ignored);
  return 0;
}
