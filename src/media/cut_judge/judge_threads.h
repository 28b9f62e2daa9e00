// The judge's threads: a clip's pictures judged in runs that threads take
// in turn, each run with a judge of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "concurrency/thread.h"
#include "media/cut_judge/clip.h"
#include "media/cut_judge/cut_judge.h"

namespace zarvo::media::cut_judge {

// Pictures one judge takes in turn: ten seconds of a 25 fps clip. A judge
// works out afresh what its first judgements read around them (the clip's
// level over a second either side, the pictures and shifts the ends read),
// which costs some of its judgements' time; a run much longer would leave
// the threads little to share on a short clip.
inline constexpr std::size_t kJudgedTogether = 256;

// judge(CutJudge&, k) for every picture k of the clip, in its pictures'
// order: the pictures cut into runs of kJudgedTogether, which up to
// `threads` threads (this one among them) take in turn, each run with a
// judge of its own. The judgements are pure, so the results do not depend
// on the threads. A judgement that throws stops the runs not yet taken,
// and its exception is thrown here once every thread is joined.
template <typename T, typename Judge>
std::vector<T> judge_each(const Clip& clip, std::size_t threads, const Judge& judge) {
  std::vector<T> out(clip.n);
  const std::size_t runs = (clip.n + kJudgedTogether - 1) / kJudgedTogether;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written once, by the thread that set `failed`
  auto work = [&] {
    try {
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t run = next.fetch_add(1, std::memory_order_relaxed);
        if (run >= runs) return;
        const std::size_t from = run * kJudgedTogether;
        const std::size_t to = std::min(clip.n, from + kJudgedTogether);
        CutJudge judged(clip, from, to);
        for (std::size_t k = from; k < to; ++k) out[k] = judge(judged, k);
      }
    } catch (...) {
      if (!failed.exchange(true)) failure = std::current_exception();
    }
  };
  {
    // Joined as they go out of scope, before `out` and `failure` are read.
    std::vector<concurrency::Thread> helpers;
    for (std::size_t t = 1; t < std::min(threads, runs); ++t) {
      auto started = concurrency::start_thread({.name = "zarvo-cut-judge"}, work);
      // Where a thread does not start, those started and this one take its
      // runs.
      if (!started) break;
      helpers.push_back(std::move(*started));
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

// The threads find_picture_cuts judges on: the processor's, up to
// kPictureJudgeThreads.
std::size_t picture_judge_threads();

}  // namespace zarvo::media::cut_judge
