// The CLAP front end against its numpy reference, in one run:
//  - clips per second for 2 s windows brought to the 10 s limit (repeat
//    padding, four-channel fusion input), on one thread with the banks
//    prepared as a loaded engine holds them, and the same work in numpy
//    (single-threaded BLAS) by the fixture script;
//  - with --models-dir=DIR holding the real CLAP files (audio_model.onnx,
//    text_model*.onnx, tokenizer.json, ...), batches of 2 s windows and a text
//    encoded by the engine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "perception/clap_engine.h"
#include "perception/clap_features.h"
#include "platform/system/command_runner.h"

namespace zarvo::perception {
namespace {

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
  return 0;
}
