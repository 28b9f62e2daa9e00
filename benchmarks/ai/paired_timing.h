// The one harness every engine is measured against ONNX Runtime with.
//
// A pair times two implementations of the same work (same graph, weights and
// inputs) in alternation, one run of each per round with the order swapping
// every round, so both see the same machine load. On a shared machine the
// load changes within seconds; ratios of runs made next to each other stay
// meaningful where two separate timings do not.
//
// Every pair runs alike:
//  - both sides get the same number of threads: the tensor layer's
//    (parallel_threads(), OpenBLAS's count: run the benchmark once with
//    OPENBLAS_NUM_THREADS=1 and once without for one thread and all cores;
//    benchmarks/ai/run_paired.sh does both for every engine);
//  - ONNX Runtime runs at full graph optimisation;
//  - each pair runs twice, with ONNX Runtime's default spinning
//    (ort_spin_stop:0: its idle threads keep spinning well past the end of a
//    run, into our next one) and with its spinning stopped when each of its
//    runs ends (ort_spin_stop:1: within a run its threads spin as before);
//  - before timing, one run of each side is compared value by value: the
//    largest absolute difference, the largest difference relative to
//    max(1, |ORT's value|) and the cosine of the two outputs are reported,
//    and a pair whose outputs are outside the engine's tolerance fails
//    rather than report a time.
// Reported: the median time of each side, the 10th, 25th, 50th, 75th and
// 90th percentiles of the per-round ratio ours / ONNX Runtime, and our median
// time split by what ran just before (our own run, or ONNX Runtime's): a gap
// between the two shows one side's idle threads taking cores from the
// other's next run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/tensor/parallel.h"
#include "base/result.h"

namespace zarvo::bench {

// What ONNX Runtime's idle intra-op threads do after a run.
enum class OrtSpinning : int {
  kDefault = 0,          // the runtime's default: they keep spinning for a while
  kStoppedAfterRun = 1,  // "session.force_spinning_stop": they stop when a run ends
};

// How both sides of a pair run.
struct PairConfig {
  std::size_t threads = 1;
  OrtSpinning spinning = OrtSpinning::kDefault;
};

// An ONNX Runtime session builder as every pair's ONNX Runtime side uses it:
// CPU provider, full graph optimisation, `config.threads` intra-op threads
// and the spinning asked for.
inline Result<ai::onnx::SessionBuilder> ort_peer_builder(const PairConfig& config) {
  ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, ai::onnx::SessionBuilder::create());
  ZARVO_TRY(builder.set_optimization_level(ai::onnx::GraphOptimization::kAll));
  ZARVO_TRY(builder.set_intra_op_threads(config.threads));
  if (config.spinning == OrtSpinning::kStoppedAfterRun) {
    try {
      builder.options().AddConfigEntry("session.force_spinning_stop", "1");
    } catch (const Ort::Exception& e) {
      return make_error(e.what());
    }
  }
  return builder;
}

// The ONNX Runtime side's session of `model`, built by ort_peer_builder.
inline Result<std::unique_ptr<ai::onnx::OnnxSession>> open_ort_peer(const std::filesystem::path& model,
                                                                   const PairConfig& config,
                                                                   std::string_view label) {
  ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, ort_peer_builder(config));
  return ai::onnx::create_onnx_session_with_error_handling(std::move(builder), model, label);
}

// One run of one side: returns an empty string or what went wrong; when
// `output` is not null, the run's output is also copied there (only the
// untimed comparison run asks for it).
using Side = std::function<std::string(std::vector<float>* output)>;

struct PairSides {
  Side ours;
  Side theirs;
};

// An engine's tolerance for its output against ONNX Runtime's: every value
// within `tolerance` · max(1, |ORT's value|), and the outputs' cosine at
// least `min_cosine`.
struct OutputTolerance {
  double tolerance = 1e-4;
  double min_cosine = 0.9999;
};

struct OutputComparison {
  std::size_t values = 0;
  double max_abs = 0;     // largest |ours − ort|
  double max_scaled = 0;  // largest |ours − ort| / max(1, |ort|)
  double cosine = 1;
};

inline OutputComparison compare_outputs(const std::vector<float>& ours, const std::vector<float>& theirs) {
  OutputComparison c;
  c.values = std::min(ours.size(), theirs.size());
  double dot = 0, ours_sq = 0, theirs_sq = 0;
  for (std::size_t i = 0; i < c.values; ++i) {
    const double a = ours[i], b = theirs[i];
    const double diff = std::fabs(a - b);
    c.max_abs = std::max(c.max_abs, diff);
    c.max_scaled = std::max(c.max_scaled, diff / std::max(1.0, std::fabs(b)));
    dot += a * b;
    ours_sq += a * a;
    theirs_sq += b * b;
  }
  if (ours_sq > 0 && theirs_sq > 0) {
    c.cosine = dot / std::sqrt(ours_sq * theirs_sq);
  } else if (ours_sq != theirs_sq) {
    c.cosine = 0;  // one side all zeros, the other not
  }
  // NaN anywhere makes every comparison below fail.
  if (std::isnan(dot)) c.cosine = std::nan("");
  return c;
}

// An empty string when `c` is within `t`, else what is wrong.
inline std::string check_outputs(const OutputComparison& c, std::size_t ours_size, std::size_t theirs_size,
                                 const OutputTolerance& t) {
  if (ours_size != theirs_size || ours_size == 0) {
    return fmt::format("outputs of {} and {} values", ours_size, theirs_size);
  }
  if (!(c.max_scaled <= t.tolerance) || !(c.cosine >= t.min_cosine)) {
    return fmt::format("outputs differ: max |ours-ort| {:.3g} (scaled {:.3g}, tolerance {:.3g}), cosine {:.9f} (at least {})",
                       c.max_abs, c.max_scaled, t.tolerance, c.cosine, t.min_cosine);
  }
  return "";
}

// Times `ours` and `theirs` in alternation (see the top of this file) and
// sets the timing counters.
template <typename Ours, typename Theirs>
void run_paired(benchmark::State& state, const Ours& ours, const Theirs& theirs) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_ms, theirs_ms, ratios, ours_after_ours_ms, ours_after_theirs_ms;
  bool ours_first = true;
  for (auto _ : state) {
    double ms[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      const auto start = Clock::now();
      const std::string failed = run_ours ? ours() : theirs();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
      }
      ms[run_ours ? 0 : 1] = took;
    }
    // Rounds alternate the order, so a round where ours runs first follows
    // one where it ran last (the first round excepted).
    if (!ours_first) {
      ours_after_theirs_ms.push_back(ms[0]);
    } else if (!ours_ms.empty()) {
      ours_after_ours_ms.push_back(ms[0]);
    }
    ours_first = !ours_first;
    ours_ms.push_back(ms[0]);
    theirs_ms.push_back(ms[1]);
    ratios.push_back(ms[0] / ms[1]);
  }
  auto quantile = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  state.counters["ours_ms"] = quantile(ours_ms, 0.5);
  state.counters["ort_ms"] = quantile(theirs_ms, 0.5);
  state.counters["ratio"] = quantile(ratios, 0.5);
  state.counters["ratio_p10"] = quantile(ratios, 0.1);
  state.counters["ratio_p25"] = quantile(ratios, 0.25);
  state.counters["ratio_p75"] = quantile(ratios, 0.75);
  state.counters["ratio_p90"] = quantile(ratios, 0.9);
  state.counters["ours_ms_after_ours"] = quantile(ours_after_ours_ms, 0.5);
  state.counters["ours_ms_after_ort"] = quantile(ours_after_theirs_ms, 0.5);
}

// The whole pair for one engine: `make` builds both sides for the config
// (its ONNX Runtime side opened with ort_peer_builder or open_ort_peer),
// one run of each is compared against `tolerance`, then both are timed.
// Register with ->Apply(paired_args).
inline void run_engine_pair(benchmark::State& state, const std::function<Result<PairSides>(const PairConfig&)>& make,
                            const OutputTolerance& tolerance) {
  PairConfig config;
  config.threads = ai::tensor::parallel_threads();
  config.spinning = static_cast<OrtSpinning>(state.range(0));
  auto sides = make(config);
  if (!sides) {
    state.SkipWithError(sides.error().message().c_str());
    return;
  }
  std::vector<float> ours_out, theirs_out;
  for (const auto& [side, out] : {std::pair{&sides->ours, &ours_out}, std::pair{&sides->theirs, &theirs_out}}) {
    if (const std::string failed = (*side)(out); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  const OutputComparison c = compare_outputs(ours_out, theirs_out);
  state.counters["threads"] = static_cast<double>(config.threads);
  state.counters["max|ours-ort|"] = c.max_abs;
  state.counters["max_scaled_diff"] = c.max_scaled;
  state.counters["cosine"] = c.cosine;
  // Counters print three digits: the cosine's distance from 1 shows more.
  state.counters["1-cosine"] = 1.0 - c.cosine;
  if (const std::string wrong = check_outputs(c, ours_out.size(), theirs_out.size(), tolerance); !wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  run_paired(
      state, [&] { return sides->ours(nullptr); }, [&] { return sides->theirs(nullptr); });
}

// Both spinning settings, in milliseconds of real time.
inline void paired_args(benchmark::internal::Benchmark* b) {
  b->ArgName("ort_spin_stop")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Copies `values` into `output` when it is asked for.
template <typename Values>
void keep_output(std::vector<float>* output, const Values& values) {
  if (output != nullptr) output->assign(std::begin(values), std::end(values));
}

}  // namespace zarvo::bench
