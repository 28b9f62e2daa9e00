// The CLAP front end against its numpy reference, in one run:
//  - clips per second for 2 s windows brought to the 10 s limit (repeat
//    padding, four-channel fusion input), on one thread with the banks
//    prepared as a loaded engine holds them, and the same work in numpy
//    (single-threaded BLAS) by the fixture script;
//  - the engine against the same audio graph in ONNX Runtime, paired
//    (BM_ClapPaired);
//  - with --models-dir=DIR holding the real CLAP files (audio_model.onnx,
//    text_model*.onnx, tokenizer.json, ...), batches of 2 s windows and a text
//    encoded by the engine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "../ai/paired_timing.h"
#include "perception/clap_engine.h"
#include "perception/clap_features.h"
#include "platform/system/command_runner.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;

std::string g_models_dir;

std::vector<float> two_second_window() {
  std::vector<float> clip(96000);
  for (std::size_t i = 0; i < clip.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    clip[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3000 * t));
  }
  return clip;
}

void BM_ClapFrontEndOneThread(benchmark::State& state) {
  const ClapConfig config;
  const std::vector<float> htk = build_mel_filter_bank(config, false);
  const std::vector<float> slaney = build_mel_filter_bank(config, true);
  const std::vector<float> window = hann_window_periodic(config.n_fft);
  const std::vector<float> clip = two_second_window();
  for (auto _ : state) {
    auto features = prepare_clip_features(clip, 48000, config, htk, slaney, window);
    if (!features) {
      state.SkipWithError(features.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(features->tensor.data.data());
  }
  state.counters["clips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClapFrontEndOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NumpyReferenceOneThread(benchmark::State& state) {
  platform::system::SystemCommandRunner runner;
  double rate = 0.0;
  for (auto _ : state) {
    auto run = runner.run({"/usr/bin/env", "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", ZARVO_FIXTURE_PYTHON,
                           ZARVO_CLAP_FIXTURE_SCRIPT, "bench", "40"},
                          std::chrono::seconds(600));
    if (!run || !run->success()) {
      state.SkipWithError("numpy reference failed (python3-numpy installed?)");
      return;
    }
    std::istringstream out(run->stdout_data);
    std::string label;
    out >> label >> rate;
  }
  state.counters["clips_per_s"] = rate;
}
BENCHMARK(BM_NumpyReferenceOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

fs::path fixture_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / fmt::format("zarvo-clap-bench-{}", ::getpid());
    platform::system::SystemCommandRunner runner;
    auto run = runner.run({ZARVO_FIXTURE_PYTHON, ZARVO_CLAP_FIXTURE_SCRIPT, "models", d.string(), ZARVO_CLAP_TOKENIZER},
                          std::chrono::seconds(600));
    if (!run || !run->success()) std::cerr << "fixture script failed" << std::endl;
    return d / "default";
  }();
  return dir;
}

// The engine against the same audio graph in ONNX Runtime through the
// paired harness (paired_timing.h): one 2 s window per side per round, each
// side computing the features with the engine's front end and scaling the
// vector to unit length. The engine's session keeps its own settings
// (optimisation level 3) with the pair's thread count and spinning. The
// fixture's graph is a small stand-in (no published CLAP weights can be
// installed here), so the pair measures what the engine adds around the
// runtime; --models-dir runs the real model in BM_RealClapEncode.
void BM_ClapPaired(benchmark::State& state) {
  bench::run_engine_pair(
      state,
      [](const bench::PairConfig& pair) -> Result<bench::PairSides> {
        const fs::path dir = fixture_dir();
        ClapEngineOptions options;
        options.session_factory = [pair](const fs::path& path, std::string_view label)
            -> Result<std::unique_ptr<ai::onnx::OnnxSession>> {
          ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, bench::ort_peer_builder(pair));
          ZARVO_TRY(builder.set_optimization_level(ai::onnx::GraphOptimization::kLevel3));
          return ai::onnx::create_onnx_session_with_error_handling(std::move(builder), path, label);
        };
        auto engine = std::make_shared<const ClapEngine>(options);
        ZARVO_TRY(engine->load_model((dir / "audio_model.onnx").string()));
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const ai::onnx::OnnxSession> session,
                               bench::open_ort_peer(dir / "audio_model.onnx", pair, "CLAP Audio"));
        auto clips = std::make_shared<const std::vector<std::vector<float>>>(1, two_second_window());
        auto config = std::make_shared<const ClapConfig>(engine->config());
        auto htk = std::make_shared<const std::vector<float>>(build_mel_filter_bank(*config, false));
        auto slaney = std::make_shared<const std::vector<float>>(build_mel_filter_bank(*config, true));
        auto window = std::make_shared<const std::vector<float>>(hann_window_periodic(config->n_fft));
        bench::PairSides sides;
        sides.ours = [engine, clips](std::vector<float>* output) -> std::string {
          auto vectors = engine->encode_audio_batch(*clips, 48000);
          if (!vectors) return vectors.error().message();
          if (vectors->empty()) return "no vector";
          bench::keep_output(output, vectors->front());
          return "";
        };
        sides.theirs = [session, clips, config, htk, slaney, window](std::vector<float>* output) -> std::string {
          auto features = prepare_clip_features(clips->front(), 48000, *config, *htk, *slaney, *window);
          if (!features) return features.error().message();
          const ClipTensor& t = features->tensor;
          const bool longer[] = {features->longer};
          const ai::onnx::InputTensor inputs[] = {
              ai::onnx::InputTensor::floats("input_features",
                                            {1, static_cast<std::int64_t>(t.channels),
                                             static_cast<std::int64_t>(t.frames), static_cast<std::int64_t>(t.n_mels)},
                                            t.data),
              ai::onnx::InputTensor::booleans("is_longer", {1, 1}, longer)};
          const std::string names[] = {"audio_embeds"};
          auto out = session->run(inputs, names);
          if (!out) return out.error().message();
          std::vector<float>& vector = out->front().data;
          double norm = 0;
          for (float v : vector) norm += static_cast<double>(v) * v;
          if (norm > 0) {
            for (float& v : vector) v = static_cast<float>(v / std::sqrt(norm));
          }
          bench::keep_output(output, vector);
          return "";
        };
        return sides;
      },
      {1e-5, 0.99999});
}
BENCHMARK(BM_ClapPaired)->Apply(bench::paired_args)->MinTime(3.0);

void BM_RealClapEncode(benchmark::State& state) {
  if (g_models_dir.empty()) {
    state.SkipWithError("give --models-dir=DIR with the real CLAP files");
    return;
  }
  const ClapEngine engine;
  if (auto loaded = engine.load_model((std::filesystem::path(g_models_dir) / "audio_model.onnx").string()); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  const std::vector<std::vector<float>> clips(8, two_second_window());
  for (auto _ : state) {
    auto embeddings = engine.encode_audio_batch(clips, 48000);
    if (!embeddings) {
      state.SkipWithError(embeddings.error().message().c_str());
      return;
    }
  }
  auto text = engine.encode_text("a dog barking in the distance");
  if (!text) {
    state.SkipWithError(text.error().message().c_str());
    return;
  }
  state.counters["clips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * clips.size()), benchmark::Counter::kIsRate);
  state.counters["text_dim"] = static_cast<double>(text->size());
}
BENCHMARK(BM_RealClapEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarvo::perception

int main(int argc, char** argv) {
  // --models-dir=DIR is ours; the rest go to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--models-dir=", 0) == 0) {
      zarvo::perception::g_models_dir = arg.substr(13);
    } else if (arg == "--models-dir" && i + 1 < argc) {
      zarvo::perception::g_models_dir = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(
      std::filesystem::temp_directory_path() / fmt::format("zarvo-clap-bench-{}", ::getpid()), ignored);
  return 0;
}
