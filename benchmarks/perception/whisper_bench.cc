// Whisper on the tensor layer against ONNX Runtime, at two models' shapes
// with random weights (ours and the same weights exported as ONNX by the
// fixture script):
//  - base: 512 wide, 8 heads, 6 encoder and 6 decoder layers, 80 mel bins;
//  - turbo: large-v3-turbo's widths (1280 wide, 20 heads, feed-forward 5120,
//    128 mel bins, 4 decoder layers) with 4 of its 32 encoder layers, so a
//    one-thread round stays within seconds; every layer has the same shapes,
//    so the per-layer work is the real model's;
//  - one 30 s window (mels × 3000 frames) through the encoder, the decoder
//    layers' cross-attention keys and values included on both sides
//    (BM_WhisperEncoderPaired/base and /turbo, the paired harness of
//    paired_timing.h: the figure to trust on a shared machine), and one
//    decoding step (BM_WhisperDecoderStepPaired);
//  - with --models-dir=DIR and --wav=FILE, a real checkpoint placed in DIR
//    transcribes the file (any format ffmpeg reads; the system ffmpeg is used).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../ai/paired_timing.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/tensor/parallel.h"
#include "media/audio_extract.h"
#include "media/tool_paths.h"
#include "perception/native_whisper_engine.h"
#include "platform/system/command_runner.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;

std::string g_models_dir;
std::string g_wav;

// The shapes of one model (see the top of this file).
struct ModelShape {
  std::string_view name;
  std::size_t width, heads, ffn, encoder_layers, decoder_layers, mels;
  // Tokens past the fixture tokenizer's, for the real vocabulary's size
  // (the decoder step's output layer).
  std::size_t vocab_pad;
};

// whisper-base's vocabulary of 51,865 tokens.
constexpr ModelShape kBase{"base", 512, 8, 2048, 6, 6, 80, 50093};
// large-v3-turbo's 51,866.
constexpr ModelShape kTurbo{"turbo", 1280, 20, 5120, 4, 4, 128, 50094};

fs::path bench_dir() { return fs::temp_directory_path() / fmt::format("zarvo-whisper-bench-{}", ::getpid()); }

// A model of `shape` is generated the first time it is asked for and kept
// for the program's run.
struct BenchModel {
  fs::path dir;
  std::unique_ptr<NativeWhisperEngine> engine;
};

BenchModel make_model(const ModelShape& shape) {
  BenchModel m;
  m.dir = bench_dir() / std::string(shape.name);
  fs::create_directories(m.dir);
  platform::system::SystemCommandRunner runner;
  auto text = [](std::size_t v) { return std::to_string(v); };
  auto run = runner.run({ZARVO_FIXTURE_PYTHON, ZARVO_WHISPER_FIXTURE_SCRIPT, "model", m.dir.string(), "--d-model",
                         text(shape.width), "--layers", text(shape.encoder_layers), "--decoder-layers",
                         text(shape.decoder_layers), "--heads", text(shape.heads), "--ffn", text(shape.ffn), "--mels",
                         text(shape.mels), "--max-target", "448", "--vocab-pad", text(shape.vocab_pad), "--onnx",
                         "--no-refs"},
                        std::chrono::seconds(900));
  if (!run || !run->success()) {
    std::cerr << "fixture script failed for " << shape.name << std::endl;
    return m;
  }
  std::ostringstream quiet;
  auto made = NativeWhisperEngine::create(m.dir, {&quiet, ai::hardware::ComputeDevice::kCpu});
  if (!made) {
    std::cerr << made.error().message() << std::endl;
  } else {
    m.engine = std::move(*made);
  }
  return m;
}

const BenchModel& model_of(const ModelShape& shape) {
  static const BenchModel base = make_model(kBase);
  if (shape.name == kBase.name) return base;
  static const BenchModel turbo = make_model(kTurbo);
  return turbo;
}

ai::tensor::Tensor random_mel(std::size_t mels) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  std::vector<float> v(mels * 3000);
  for (float& x : v) x = dist(rng);
  return *ai::tensor::Tensor::from_values({1, mels, 3000}, std::move(v));
}

const NativeWhisperEngine* base_engine() { return model_of(kBase).engine.get(); }
const fs::path& base_dir() { return model_of(kBase).dir; }

void BM_WhisperBaseEncoder(benchmark::State& state) {
  const NativeWhisperEngine* engine = base_engine();
  if (engine == nullptr) {
    state.SkipWithError("whisper-base fixture did not load");
    return;
  }
  const ai::tensor::Tensor mel = random_mel(kBase.mels);
  for (auto _ : state) {
    auto audio = engine->model().encode(mel);
    if (!audio) {
      state.SkipWithError(audio.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(audio->hidden.data());
  }
}
BENCHMARK(BM_WhisperBaseEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_WhisperBaseEncoderOnnxRuntime(benchmark::State& state) {
  bench::PairConfig pair;
  pair.threads = ai::tensor::parallel_threads();
  auto session = bench::open_ort_peer(base_dir() / "encoder.onnx", pair, "Whisper encoder");
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  const ai::tensor::Tensor mel = random_mel(kBase.mels);
  const ai::onnx::InputTensor inputs[] = {ai::onnx::InputTensor::floats("mel", {1, 80, 3000}, mel.values())};
  const std::string outputs[] = {"hidden"};
  for (auto _ : state) {
    auto out = (*session)->run(inputs, outputs);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_WhisperBaseEncoderOnnxRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The encoder's outputs in one list: the hidden states, then each decoder
// layer's cross-attention keys and values.
std::vector<std::string> encoder_output_names(const ModelShape& shape) {
  std::vector<std::string> names{"hidden"};
  for (std::size_t l = 0; l < shape.decoder_layers; ++l) {
    names.push_back(fmt::format("cross_key_{}", l));
    names.push_back(fmt::format("cross_value_{}", l));
  }
  return names;
}

// One 30 s window per side per round through the paired harness
// (paired_timing.h); both sides' outputs, compared, are the hidden states
// and every cross-attention key and value.
void BM_WhisperEncoderPaired(benchmark::State& state, const ModelShape& shape) {
  bench::run_engine_pair(
      state,
      [&shape](const bench::PairConfig& pair) -> Result<bench::PairSides> {
        const BenchModel& model = model_of(shape);
        const NativeWhisperEngine* engine = model.engine.get();
        if (engine == nullptr) return make_error(fmt::format("whisper-{} fixture did not load", shape.name));
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const ai::onnx::OnnxSession> session,
                               bench::open_ort_peer(model.dir / "encoder.onnx", pair, "Whisper encoder"));
        auto mel = std::make_shared<const ai::tensor::Tensor>(random_mel(shape.mels));
        bench::PairSides sides;
        sides.ours = [engine, mel](std::vector<float>* output) -> std::string {
          auto audio = engine->model().encode(*mel);
          if (!audio) return audio.error().message();
          if (output != nullptr) {
            bench::keep_output(output, audio->hidden.values());
            for (std::size_t l = 0; l < audio->cross_keys.size(); ++l) {
              for (const auto* t : {&audio->cross_keys[l], &audio->cross_values[l]}) {
                output->insert(output->end(), t->values().begin(), t->values().end());
              }
            }
          }
          return "";
        };
        auto names = std::make_shared<const std::vector<std::string>>(encoder_output_names(shape));
        const auto mels = static_cast<std::int64_t>(shape.mels);
        sides.theirs = [session, mel, names, mels](std::vector<float>* output) -> std::string {
          const ai::onnx::InputTensor inputs[] = {ai::onnx::InputTensor::floats("mel", {1, mels, 3000}, mel->values())};
          auto out = session->run(inputs, *names);
          if (!out) return out.error().message();
          if (output != nullptr) {
            output->clear();
            for (const auto& t : *out) output->insert(output->end(), t.data.begin(), t.data.end());
          }
          return "";
        };
        return sides;
      },
      // The model's tolerance against its numpy reference.
      {1e-4, 0.99999});
}
BENCHMARK_CAPTURE(BM_WhisperEncoderPaired, base, kBase)->Apply(bench::paired_args)->MinTime(10.0);
BENCHMARK_CAPTURE(BM_WhisperEncoderPaired, turbo, kTurbo)->Apply(bench::paired_args)->MinTime(20.0);

// One decoding step over a cached past of `range(1)` tokens: ours through the
// model's decoder state, ONNX Runtime through decoder_step.onnx fed the past
// keys and values it returned for the same tokens. Output: the step's logits.
void BM_WhisperDecoderStepPaired(benchmark::State& state, const ModelShape& shape) {
  const std::size_t past = static_cast<std::size_t>(state.range(1));
  bench::run_engine_pair(
      state,
      [past, &shape](const bench::PairConfig& pair) -> Result<bench::PairSides> {
        const std::size_t layers = shape.decoder_layers;
        const auto width = static_cast<std::int64_t>(shape.width);
        const BenchModel& model = model_of(shape);
        const NativeWhisperEngine* engine = model.engine.get();
        if (engine == nullptr) return make_error(fmt::format("whisper-{} fixture did not load", shape.name));
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const ai::onnx::OnnxSession> session,
                               bench::open_ort_peer(model.dir / "decoder_step.onnx", pair, "Whisper decoder step"));
        auto audio = engine->model().encode(random_mel(shape.mels));
        if (!audio) return std::unexpected(audio.error());
        auto shared_audio = std::make_shared<const EncodedAudio>(std::move(*audio));
        auto tokens = std::make_shared<std::vector<std::uint32_t>>();
        std::mt19937 rng(3);
        for (std::size_t i = 0; i <= past; ++i) tokens->push_back(rng() % 1700);

        // ONNX Runtime's past keys and values, built step by step.
        auto kv = std::make_shared<std::vector<std::vector<float>>>(2 * layers);
        auto ort_step = [session, shared_audio, tokens, kv, layers, width](std::size_t pos, bool keep,
                                                                          std::vector<float>* logits) -> std::string {
          const std::int64_t token[] = {(*tokens)[pos]};
          const std::int64_t position[] = {static_cast<std::int64_t>(pos)};
          const auto rows = static_cast<std::int64_t>(pos);
          std::vector<ai::onnx::InputTensor> in;
          in.push_back(ai::onnx::InputTensor::int64s("token", {1}, token));
          in.push_back(ai::onnx::InputTensor::int64s("position", {1}, position));
          for (std::size_t l = 0; l < layers; ++l) {
            in.push_back(ai::onnx::InputTensor::floats(fmt::format("past_key_{}", l), {rows, width}, (*kv)[2 * l]));
            in.push_back(
                ai::onnx::InputTensor::floats(fmt::format("past_value_{}", l), {rows, width}, (*kv)[2 * l + 1]));
            in.push_back(ai::onnx::InputTensor::floats(fmt::format("cross_key_{}", l), {1500, width},
                                                       shared_audio->cross_keys[l].values()));
            in.push_back(ai::onnx::InputTensor::floats(fmt::format("cross_value_{}", l), {1500, width},
                                                       shared_audio->cross_values[l].values()));
          }
          std::vector<std::string> names{"logits"};
          if (keep) {
            for (std::size_t l = 0; l < layers; ++l) {
              names.push_back(fmt::format("present_key_{}", l));
              names.push_back(fmt::format("present_value_{}", l));
            }
          }
          auto out = session->run(in, names);
          if (!out) return out.error().message();
          bench::keep_output(logits, (*out)[0].data);
          if (keep) {
            for (std::size_t i = 0; i < 2 * layers; ++i) (*kv)[i] = std::move((*out)[1 + i].data);
          }
          return "";
        };
        for (std::size_t pos = 0; pos < past; ++pos) {
          if (auto failed = ort_step(pos, true, nullptr); !failed.empty()) return make_error(failed);
        }

        // Ours: a decoder state holding the same past.
        std::shared_ptr<DecoderState> cache(engine->model().new_decoder_state());
        if (cache == nullptr) return make_error("the model keeps no decoder state");
        auto warm = engine->model().next_logits(*shared_audio, std::span(*tokens).first(past), cache.get());
        if (past > 0 && !warm) return std::unexpected(warm.error());

        bench::PairSides sides;
        sides.ours = [engine, shared_audio, tokens, cache](std::vector<float>* output) -> std::string {
          auto logits = engine->model().next_logits(*shared_audio, *tokens, cache.get());
          if (!logits) return logits.error().message();
          bench::keep_output(output, *logits);
          return "";
        };
        sides.theirs = [ort_step, past](std::vector<float>* output) -> std::string {
          return ort_step(past, false, output);
        };
        return sides;
      },
      // The cached step against the whole sequence's logits.
      {1e-4, 0.99999});
  // What our step's tuner settled on by the end.
  if (const NativeWhisperEngine* engine = model_of(shape).engine.get(); engine != nullptr) {
    state.counters["step_threads"] = static_cast<double>(engine->model().step_threads());
  }
}

void decoder_step_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ort_spin_stop", "past"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int spin : {0, 1}) {
    for (int past : {4, 64, 200}) b->Args({spin, past});
  }
}
BENCHMARK_CAPTURE(BM_WhisperDecoderStepPaired, base, kBase)->Apply(decoder_step_args)->MinTime(5.0);
BENCHMARK_CAPTURE(BM_WhisperDecoderStepPaired, turbo, kTurbo)->Apply(decoder_step_args)->MinTime(5.0);

void BM_RealWhisperTranscription(benchmark::State& state) {
  if (g_models_dir.empty() || g_wav.empty()) {
    state.SkipWithError("no --models-dir and --wav given");
    return;
  }
  media::set_ffmpeg_path("/usr/bin/ffmpeg");
  auto samples = media::extract_audio_pcm(g_wav);
  if (!samples) {
    state.SkipWithError(samples.error().message().c_str());
    return;
  }
  auto engine = NativeWhisperEngine::create(g_models_dir);
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  std::string text;
  for (auto _ : state) {
    auto segments = (*engine)->transcribe(*samples, nullptr, samples->size() / 16000.0, 0, nullptr,
                                          std::pair{std::size_t{1}, DecodingMode::kFullContextGreedy}, std::nullopt,
                                          false);
    if (!segments) {
      state.SkipWithError(segments.error().message().c_str());
      return;
    }
    text.clear();
    for (const auto& s : *segments) text += fmt::format("[{:.2f} → {:.2f}] {}\n", s.start, s.end, s.text);
  }
  std::cout << text;
  state.counters["audio_s"] = samples->size() / 16000.0;
}
BENCHMARK(BM_RealWhisperTranscription)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace zarvo::perception

int main(int argc, char** argv) {
  // --models-dir=DIR and --wav=FILE are ours; the rest go to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--models-dir=", 0) == 0) {
      zarvo::perception::g_models_dir = arg.substr(13);
    } else if (arg == "--models-dir" && i + 1 < argc) {
      zarvo::perception::g_models_dir = argv[++i];
    } else if (arg.rfind("--wav=", 0) == 0) {
      zarvo::perception::g_wav = arg.substr(6);
    } else if (arg == "--wav" && i + 1 < argc) {
      zarvo::perception::g_wav = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(zarvo::perception::bench_dir(), ignored);
  return 0;
}
