// Times two implementations of the same work in alternation, one run of each
// per round (the order swapping every round), so both see the same machine
// load. On a shared machine the load changes within seconds; ratios of runs
// made next to each other stay meaningful where two separate timings do not.
// Reports the median time of each side and the median and the 10th and 90th
// percentiles of the per-round ratio ours / theirs, and our median time split
// by what ran just before (our own run, or theirs): a gap between the two
// shows one side's idle threads taking cores from the other's next run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zarvo::bench {

// `ours` and `theirs` run the work once each and return an empty string, or
// what went wrong.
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
  state.counters["ratio_p90"] = quantile(ratios, 0.9);
  state.counters["ours_ms_after_ours"] = quantile(ours_after_ours_ms, 0.5);
  state.counters["ours_ms_after_ort"] = quantile(ours_after_theirs_ms, 0.5);
}

}  // namespace zarvo::bench
