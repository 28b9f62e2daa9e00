// The tensor layer against the references it must keep up with:
//  - GEMM GFLOP/s at BERT-base feed-forward shapes (768×3072) against
//    numpy.dot on the same OpenBLAS (run once through Debian's python3);
//  - texts per second through a MiniLM-shaped encoder (6 layers, 384 wide,
//    128 tokens, random weights) against the same weights exported as ONNX
//    and run in ONNX Runtime;
//    (BM_MiniLmPaired, the paired harness of paired_timing.h: the figure
//    to trust on a shared machine);
//  - one row through a vocabulary-sized weight (a decoding step's output
//    layer) in GB/s, against a plain read of as many bytes;
//  - the cost of handing a loop to the workers;
//  - with --models-dir=DIR, a real MiniLM placed there (model.safetensors,
//    config.json).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ai/bert_encoder.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/tensor/blas.h"
#include "ai/tensor/ops.h"
#include "ai/tensor/packed_gemv.h"
#include "ai/tensor/parallel.h"
#include "ai/tensor/safetensors.h"
#include "paired_timing.h"
#include "platform/system/command_runner.h"

namespace zarvo::ai {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTokens = 128;

std::string g_models_dir;

std::vector<float> random_values(std::size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void BM_Gemm(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const std::size_t n = 3072, k = 768;
  const auto a = random_values(m * k), b = random_values(n * k);
  std::vector<float> c(m * n);
  for (auto _ : state) {
    tensor::sgemm(tensor::Transpose::kNo, tensor::Transpose::kYes, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f,
                  c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * n * k * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gemm)->Arg(128)->Arg(768)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same product through a weight packed once (what the BERT encoder
// runs), on the tensor layer's workers.
void BM_PackedLinear(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const std::size_t n = 3072, k = 768;
  auto x = tensor::Tensor::from_values({m, k}, random_values(m * k));
  auto w = tensor::Tensor::from_values({n, k}, random_values(n * k));
  auto packed = w ? tensor::PackedWeight::pack(*w) : Result<tensor::PackedWeight>(std::unexpected(w.error()));
  if (!x || !packed) {
    state.SkipWithError("cannot make the operands");
    return;
  }
  for (auto _ : state) {
    auto y = tensor::linear(*x, *packed, tensor::LinearEpilogue{});
    benchmark::DoNotOptimize(y->data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * n * k * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackedLinear)->Arg(128)->Arg(768)->Unit(benchmark::kMillisecond)->UseRealTime();

// A decoding step's output layer: one row through a vocabulary-sized weight
// (whisper-base's, 51,865 × 512, 106 MB), on the tensor layer's threads. It
// is bound by memory: BM_ReadFloor reads as many bytes with nothing to
// compute, as the floor to compare it with.
void BM_FewRowLinear(benchmark::State& state) {
  const std::size_t n = 51865, k = 512;
  auto x = tensor::Tensor::from_values({1, k}, random_values(k));
  auto w = tensor::Tensor::from_values({n, k}, random_values(n * k));
  auto packed = w ? tensor::PackedWeight::pack(*w) : Result<tensor::PackedWeight>(std::unexpected(w.error()));
  if (!x || !packed) {
    state.SkipWithError("cannot make the operands");
    return;
  }
  tensor::KeepWorkersAwake awake;
  for (auto _ : state) {
    auto y = tensor::linear_few_rows(*x, *packed, tensor::LinearEpilogue{});
    benchmark::DoNotOptimize(y->data());
  }
  state.counters["GB/s"] = benchmark::Counter(4.0 * n * k * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FewRowLinear)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same 106 MB summed in one contiguous range per thread, four vectors
// at a time.
void BM_ReadFloor(benchmark::State& state) {
  typedef float Vec __attribute__((vector_size(64)));
  constexpr std::size_t kStep = 4 * sizeof(Vec) / sizeof(float);
  const std::size_t n = std::size_t{51865} * 512;
  const std::vector<float> data = random_values(n);
  const std::size_t threads = tensor::parallel_threads();
  const std::size_t per = (n / kStep + threads - 1) / threads * kStep;
  std::vector<float> out(threads * 16);  // a cache line per thread
  tensor::KeepWorkersAwake awake;
  for (auto _ : state) {
    tensor::parallel_for(threads, [&](std::size_t t) {
      const std::size_t begin = std::min(n, t * per), end = std::min(n, begin + per);
      Vec sums[4] = {};
      for (std::size_t i = begin; i + kStep <= end; i += kStep) {
        for (std::size_t v = 0; v < 4; ++v) {
          Vec x;
          std::memcpy(&x, data.data() + i + v * 16, sizeof x);
          sums[v] += x;
        }
      }
      const Vec total = sums[0] + sums[1] + sums[2] + sums[3];
      std::memcpy(out.data() + t * 16, &total, sizeof total);
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GB/s"] = benchmark::Counter(4.0 * n * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_NumpyDot(benchmark::State& state) {
  const auto m = state.range(0);
  const std::string script = fmt::format(
      "import numpy as np, time\n"
      "a=np.random.rand({0},768).astype(np.float32); b=np.random.rand(3072,768).astype(np.float32)\n"
      "np.dot(a,b.T); n=0; t=time.perf_counter()\n"
      "while time.perf_counter()-t<2: np.dot(a,b.T); n+=1\n"
      "print(2.0*{0}*3072*768*n/(time.perf_counter()-t)/1e9)\n",
      m);
  double gflops = 0;
  for (auto _ : state) {
    platform::system::SystemCommandRunner runner;
    auto run = runner.run({ZARVO_FIXTURE_PYTHON, "-c", script}, std::chrono::seconds(120));
    if (!run || !run->success()) {
      state.SkipWithError("numpy run failed");
      return;
    }
    gflops = std::strtod(run->stdout_data.c_str(), nullptr);
  }
  state.counters["GFLOP/s"] = gflops;
}
BENCHMARK(BM_NumpyDot)->Arg(128)->Arg(768)->Iterations(1)->Unit(benchmark::kMillisecond);

// The MiniLM-shaped checkpoint and its ONNX export, written once.
const fs::path& minilm_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("zarvo-minilm-bench-{}", ::getpid());
    platform::system::SystemCommandRunner runner;
    auto run = runner.run({ZARVO_FIXTURE_PYTHON, ZARVO_BERT_FIXTURE_SCRIPT, d.string(), "--shape", "minilm", "--onnx"},
                          std::chrono::seconds(600));
    if (!run || !run->success()) {
      std::fprintf(stderr, "fixture script failed: %s\n", run ? run->stderr_data.c_str() : run.error().message().c_str());
      std::exit(1);
    }
    return d;
  }();
  return dir;
}

void run_encoder(benchmark::State& state, const fs::path& dir) {
  auto config = BertConfig::read_file((dir / "config.json").string());
  auto weights = config ? tensor::SafetensorsFile::open((dir / "model.safetensors").string())
                        : Result<std::shared_ptr<const tensor::SafetensorsFile>>(std::unexpected(config.error()));
  if (!weights) {
    state.SkipWithError(weights.error().message().c_str());
    return;
  }
  auto encoder = BertEncoder::load(**weights, *config);
  if (!encoder) {
    state.SkipWithError(encoder.error().message().c_str());
    return;
  }
  std::vector<std::uint32_t> ids(kTokens), types(kTokens, 0);
  for (std::size_t i = 0; i < kTokens; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919) % config->vocab_size);
  for (auto _ : state) {
    auto out = encoder->forward(ids, types);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The cost of handing one loop to the workers: range(0) tasks summing
// range(1) floats each, back to back, with the workers kept awake as in a
// forward pass. With 16 floats a task is nothing, so the time is the
// hand-off alone; with 8192 (32 KB, some 7 µs on one core) the floor is the
// one-thread time (OPENBLAS_NUM_THREADS=1) divided by the threads.
void BM_ParallelLoop(benchmark::State& state) {
  const std::size_t tasks = static_cast<std::size_t>(state.range(0));
  const std::size_t n = static_cast<std::size_t>(state.range(1));
  std::vector<float> data(tasks * n, 1.0f);
  std::vector<float> sums(tasks * 16);  // a cache line per task
  tensor::KeepWorkersAwake awake;
  for (auto _ : state) {
    tensor::parallel_for(tasks, [&](std::size_t t) {
      float s = 0;
      const float* p = data.data() + t * n;
      for (std::size_t i = 0; i < n; ++i) s += p[i];
      sums[t * 16] = s;
    });
    benchmark::DoNotOptimize(sums.data());
  }
  state.counters["threads"] = static_cast<double>(tensor::parallel_threads());
}
BENCHMARK(BM_ParallelLoop)
    ->Args({16, 16})
    ->Args({16, 8192})
    ->Args({64, 16})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_MiniLmEncoder(benchmark::State& state) { run_encoder(state, minilm_dir()); }
BENCHMARK(BM_MiniLmEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The encoder and the same weights' ONNX export in ONNX Runtime, through
// the paired harness (paired_timing.h): one 128-token text per side per round.
void BM_MiniLmPaired(benchmark::State& state) {
  bench::run_engine_pair(
      state,
      [](const bench::PairConfig& pair) -> Result<bench::PairSides> {
        ZARVO_ASSIGN_OR_RETURN(BertConfig config, BertConfig::read_file((minilm_dir() / "config.json").string()));
        ZARVO_ASSIGN_OR_RETURN(auto weights,
                               tensor::SafetensorsFile::open((minilm_dir() / "model.safetensors").string()));
        ZARVO_ASSIGN_OR_RETURN(BertEncoder loaded, BertEncoder::load(*weights, config));
        auto encoder = std::make_shared<const BertEncoder>(std::move(loaded));
        ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<const onnx::OnnxSession> session,
                               bench::open_ort_peer(minilm_dir() / "model.onnx", pair, "MiniLM"));
        auto ids = std::make_shared<std::vector<std::uint32_t>>(kTokens);
        auto ids64 = std::make_shared<std::vector<std::int64_t>>(kTokens);
        auto types64 = std::make_shared<std::vector<std::int64_t>>(kTokens, 0);
        for (std::size_t i = 0; i < kTokens; ++i) {
          (*ids)[i] = static_cast<std::uint32_t>((i * 7919) % config.vocab_size);
          (*ids64)[i] = (*ids)[i];
        }
        bench::PairSides sides;
        sides.ours = [encoder, ids](std::vector<float>* output) -> std::string {
          const std::vector<std::uint32_t> types(ids->size(), 0);
          auto out = encoder->forward(*ids, types);
          if (!out) return out.error().message();
          bench::keep_output(output, out->values());
          return "";
        };
        sides.theirs = [session, ids64, types64](std::vector<float>* output) -> std::string {
          const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(ids64->size())};
          const onnx::InputTensor inputs[] = {onnx::InputTensor::int64s("input_ids", shape, *ids64),
                                              onnx::InputTensor::int64s("token_type_ids", shape, *types64)};
          const std::string outputs[] = {"last_hidden_state"};
          auto out = session->run(inputs, outputs);
          if (!out) return out.error().message();
          bench::keep_output(output, out->front().data);
          return "";
        };
        return sides;
      },
      // The encoder's tolerance against its numpy reference.
      {1e-5, 0.99999});
}
BENCHMARK(BM_MiniLmPaired)->Apply(bench::paired_args)->MinTime(5.0);

void BM_RealMiniLm(benchmark::State& state) {
  if (g_models_dir.empty()) {
    state.SkipWithError("no --models-dir given");
    return;
  }
  run_encoder(state, g_models_dir);
}
BENCHMARK(BM_RealMiniLm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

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
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / fmt::format("zarvo-minilm-bench-{}", ::getpid()), ignored);
  return 0;
}
