/*
 * Resolves a requested mode, a sampling plan and a window length into an execution plan, and
 * carries such a plan out to return time-ordered, de-duplicated hits. The plan must be resolved
 * before a run, since it travels inside ScanExecutionInput; run_scan_execution_with_fallback then
 * sets the decode flag and the resolved mode picks the pass. Both passes stream gray frames from
 * ffmpeg into a detector and turn frame indexes into timestamps. In the parallel pass the calling
 * thread starts chunk threads as permits come free, pops their results from a CompletionQueue and
 * merges the hits. Progress is reported from that calling thread, not from the chunks.
 */
#include "static_scan/execution.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "concurrency/fair_semaphore.h"
#include "concurrency/thread.h"
#include "static_scan/gray_stream.h"

namespace zarvo::static_scan {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::static_camera_scan";
// In kAuto a 1200 s window goes parallel and a 1199 s one stays a single pass; an explicit
// kParallelChunks ignores this limit.
constexpr double kAutoParallelWindowSec = 1200.0;
// Target chunk length before overlap: a 4000 s window gives ceil(6.67) = 7 chunks of about 571 s.
constexpr double kChunkSpanSec = 600.0;
constexpr std::uint32_t kMaxDecoders = 8;
// At 600 s a chunk the cap is reached at 57600 s, which is 16 hours; longer windows get longer
// chunks, not more of them.
constexpr std::uint32_t kMaxChunks = 96;

using Phase = StaticCameraScanProgressPhase;

// Counts stop at the maximum instead of wrapping, so 4294967296 becomes 4294967295 and not 0.
std::uint32_t saturating_u32(std::uint64_t x) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max()));
}

// The sorting and de-duplication happen on a copy, so the caller's list stays in decode order and
// can keep growing.
std::vector<StaticCameraScanEvent> partial_events(const std::vector<FrameHit>& hits,
                                                  const ScanExecutionInput& input) {
  return events_from_partial_hits(hits, input.merge_gap_sec, input.plan.sample_interval_sec());
}

// What a finished chunk thread hands to the driver.
struct ChunkResult {
  Result<ScanChunkOutput> output;
};

// Finished chunks in completion order.
class CompletionQueue {
 public:
  void push(ChunkResult result) {
    std::lock_guard<std::mutex> lock(mu_);
    done_.push_back(std::move(result));
    ready_.notify_one();
  }
  // Blocks until a result is there; the predicate also covers results pushed before the wait
  // began. There is no closing signal, so a caller may pop only as many times as results will be
  // pushed.
  ChunkResult pop() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return !done_.empty(); });
    ChunkResult r = std::move(done_.front());
    done_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<ChunkResult> done_;  // guarded by mu_
};

}  // namespace

// Counts the CPUs in the calling thread's affinity mask, not those installed: pinned to 2 of 16
// cores, it returns 2. A failed call or an empty mask gives none, and resolve_scan_execution then
// stays at its base of 2 decoders.
std::optional<std::uint32_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Starts from the default single-pass plan and overwrites it only when chunking is possible and
// the mode wants it, so a key-frame plan or an empty window yields kSinglePass even for
// kParallelChunks. With kAuto, 4000 s and 8 processors, decoders are min(8 / 2, 4) = 4 and chunks
// 7. With 1200 s the 2 chunks due by length are raised to 4, so that no decoder is left without
// work.
ScanExecutionPlan resolve_scan_execution(StaticCameraScanExecutionMode requested_mode,
                                         const ScanSamplingPlan& plan,
                                         std::optional<std::uint32_t> requested_decoders,
                                         double window_sec,
                                         std::optional<std::uint32_t> processors) {
  ScanExecutionPlan out;
  out.requested_mode = requested_mode;
  const bool chunkable = plan.uniform() != nullptr && window_sec > 0;
  bool parallel = false;
  switch (requested_mode) {
    case StaticCameraScanExecutionMode::kSinglePass:
      break;
    case StaticCameraScanExecutionMode::kParallelChunks:
      parallel = chunkable;
      break;
    case StaticCameraScanExecutionMode::kAuto:
      parallel = chunkable && window_sec >= kAutoParallelWindowSec;
      break;
  }
  if (!parallel) return out;
  std::uint32_t decoders = 2;
  if (processors && *processors >= 4) decoders = std::min<std::uint32_t>(*processors / 2, 4);
  // A request replaces the processor-based figure, and the clamp below still applies to it: 0
  // becomes 1 and 20 becomes 8.
  if (requested_decoders) decoders = *requested_decoders;
  decoders = std::clamp<std::uint32_t>(decoders, 1, kMaxDecoders);
  double chunks = std::ceil(window_sec / kChunkSpanSec);
  chunks = std::max(chunks, static_cast<double>(decoders));
  // Even one decoder gets 2 chunks, which it then works through in turn. Clamping while the value
  // is still a double keeps the integer conversion in range for a huge window.
  chunks = std::clamp(chunks, 2.0, static_cast<double>(kMaxChunks));
  out.decoder_count = decoders;
  out.chunk_count = static_cast<std::uint32_t>(chunks);
  out.resolved_mode = StaticCameraScanExecutionMode::kParallelChunks;
  return out;
}

ScanExecutionPlan resolve_scan_execution(StaticCameraScanExecutionMode requested_mode,
                                         const ScanSamplingPlan& plan,
                                         std::optional<std::uint32_t> requested_decoders,
                                         double window_sec) {
  return resolve_scan_execution(requested_mode, plan, requested_decoders, window_sec,
                                available_processors());
}

// 50 of 200 frames give 0.2 + 0.75 * 0.25 = 0.3875. The total is an estimate, so the share is
// capped at 1 for streams that deliver more frames than expected.
float scan_progress_value(std::uint32_t frames_done, std::uint32_t frames_total) {
  const float t = static_cast<float>(std::max<std::uint32_t>(frames_total, 1));
  const float share = std::min(1.0f, static_cast<float>(frames_done) / t);
  return std::min(0.95f, std::max(0.2f, 0.2f + 0.75f * share));
}

// Frame numbers count from 1. With a total of 95 and an interval of 10, frames 1, 10, 20 and so on
// to 90 report, then 95 and those after it. An interval of 0 is raised to 1, which avoids a
// division by zero.
bool should_emit_scan_progress(std::uint32_t frame_number, std::uint32_t frames_total,
                               std::uint32_t interval_frames) {
  return frame_number < 2 || frame_number >= std::max<std::uint32_t>(frames_total, 1) ||
         frame_number % std::max<std::uint32_t>(interval_frames, 1) == 0;
}

// A window of 0 to 1200 s in 2 chunks, with a 5 s merge gap at 1 fps, has a span of 600 s and an
// overlap of 5 + 1 = 6 s, giving 0 to 606 and 594 to 1200. Hits in the shared stretch turn up
// twice and must be de-duplicated by the caller.
std::vector<ScanSamplingPlan> build_parallel_scan_chunks(const ScanSamplingPlan& plan,
                                                         std::uint32_t chunk_count,
                                                         double merge_gap_sec) {
  const UniformFps* u = plan.uniform();
  if (u == nullptr) return {plan};
  const std::uint32_t n = std::max<std::uint32_t>(chunk_count, 1);
  const double s = u->start_sec;
  const double span = u->duration_sec / n;
  const double e = s + u->duration_sec;
  // A negative gap counts as 0, and the floor of 0.25 fps limits the second term to 4 s and keeps
  // a zero rate from dividing by zero.
  const double overlap = std::max(merge_gap_sec, 0.0) + 1.0 / std::max(u->fps, 0.25);
  std::vector<ScanSamplingPlan> chunks;
  for (std::uint32_t k = 0; k < n; ++k) {
    const double a = k == 0 ? s : std::max(s, s + k * span - overlap);
    // The last chunk ends at e itself, so rounding in the span arithmetic cannot trim the end of
    // the window.
    const double b = k + 1 < n ? std::min(e, s + (k + 1) * span + overlap) : e;
    // A zero-length window leaves b equal to a, so the returned list can be empty.
    if (b > a) chunks.emplace_back(UniformFps{a, b - a, u->fps});
  }
  return chunks;
}

// One ffmpeg process and one detector cover the window on the calling thread, with consume called
// from inside stream_gray_frames. An error or a cancellation returns early and drops the hits
// gathered so far.
Result<ScanExecutionOutput> run_single_pass_scan(const ScanExecutionInput& input) {
  ZARVO_ASSIGN_OR_RETURN(FrameDiffDetector detector,
                         FrameDiffDetector::create(input.width, input.height, input.detector));
  const ScanSamplingPlan& plan = input.plan;
  const std::uint32_t total = plan.estimated_frames_total(plan.span_sec());
  const std::uint32_t interval = std::min(plan.progress_emit_interval_frames(plan.span_sec()), total);
  const double sample_interval = plan.sample_interval_sec();
  const StaticCameraScanExecutionMode mode = input.execution.resolved_mode;
  StaticCameraScanProgressReporter& reporter = *input.reporter;

  ProgressDetails first;
  first.background_frames_used = input.background_frames_used;
  first.frames_processed = 0;
  first.frames_total = total;
  first.hits_found = 0;
  first.execution_mode = mode;
  reporter.emit_detailed(Phase::kScanning, plan.progress_message(total), 0.2f, std::move(first));

  ZARVO_ASSIGN_OR_RETURN(platform::process::Command command,
                         build_scan_ffmpeg_command(input.video_path, plan, input.width, input.height,
                                                   input.use_hardware_decode));
  std::vector<FrameHit> hits;
  std::uint32_t counted = 0;
  const std::vector<std::uint8_t>& background = *input.background;
  const FrameConsumer consume = [&](std::span<const std::uint8_t> frame) -> Status {
    // n is the one-based number for messages, while counted is still the zero-based index that
    // timestamp_for_frame takes. counted advances only once the frame is fully handled.
    const std::uint32_t n = counted + 1;
    ZARVO_ASSIGN_OR_RETURN(const double timestamp, plan.timestamp_for_frame(counted));
    if (std::optional<FrameHit> hit = detector.compute_hit(frame, background, timestamp)) {
      hits.push_back(*hit);
    }
    if (should_emit_scan_progress(n, total, interval)) {
      ProgressDetails details;
      details.background_frames_used = input.background_frames_used;
      details.frames_processed = n;
      details.frames_total = total;
      details.hits_found = saturating_u32(hits.size());
      details.execution_mode = mode;
      // Building events copies and sorts the hits so far, so it is done only for frames that
      // report.
      if (input.emit_partial_events) {
        std::vector<StaticCameraScanEvent> events = partial_events(hits, input);
        details.events_found = saturating_u32(events.size());
        details.partial_events = std::move(events);
      }
      reporter.emit_detailed(Phase::kScanning,
                             fmt::format("Scanning frame {} of approximately {}.", n, total),
                             scan_progress_value(n, total), std::move(details));
    }
    counted = n;
    return ok();
  };
  ZARVO_TRY(stream_gray_frames(std::move(command), input.frame_len, input.cancel, consume));
  // Until here hits_found counted raw hits, so the returned list can be shorter than the last
  // count reported.
  sort_and_dedupe_hits(hits, sample_interval);
  return ScanExecutionOutput{std::move(hits), counted, total};
}

// Each chunk needs its own detector because compute_hit changes the per-cell counters. The cancel
// argument is used instead of input.cancel, so a failure in a sibling chunk can stop this one too.
Result<ScanChunkOutput> run_scan_chunk(const ScanSamplingPlan& chunk, const ScanExecutionInput& input,
                                       const concurrency::CancelToken& cancel) {
  ZARVO_ASSIGN_OR_RETURN(FrameDiffDetector detector,
                         FrameDiffDetector::create(input.width, input.height, input.detector));
  ZARVO_ASSIGN_OR_RETURN(platform::process::Command command,
                         build_scan_ffmpeg_command(input.video_path, chunk, input.width, input.height,
                                                   input.use_hardware_decode));
  ScanChunkOutput out;
  const std::vector<std::uint8_t>& background = *input.background;
  const FrameConsumer consume = [&](std::span<const std::uint8_t> frame) -> Status {
    // frames_sampled doubles as the zero-based index within the chunk, whose own plan starts at
    // the chunk's start. Raising it before this line would shift the timestamps by one sample.
    ZARVO_ASSIGN_OR_RETURN(const double timestamp, chunk.timestamp_for_frame(out.frames_sampled));
    if (std::optional<FrameHit> hit = detector.compute_hit(frame, background, timestamp)) {
      out.hits.push_back(*hit);
    }
    ++out.frames_sampled;
    return ok();
  };
  ZARVO_TRY(stream_gray_frames(std::move(command), input.frame_len, cancel, consume));
  return out;
}

Result<ScanExecutionOutput> run_parallel_chunk_scan(const ScanExecutionInput& input) {
  const std::vector<ScanSamplingPlan> chunks =
      build_parallel_scan_chunks(input.plan, input.execution.chunk_count, input.merge_gap_sec);
  std::uint64_t estimated_sum = 0;
  // Overlap frames are counted for both neighbours here and again in processed, so the progress
  // ratio compares like with like.
  for (const ScanSamplingPlan& chunk : chunks) estimated_sum += chunk.estimated_frames_total(chunk.span_sec());
  const std::uint32_t estimated = std::max<std::uint32_t>(1, saturating_u32(estimated_sum));
  const std::uint32_t decoders = std::max<std::uint32_t>(input.execution.decoder_count, 1);
  const std::uint32_t chunk_total = saturating_u32(chunks.size());
  const StaticCameraScanExecutionMode mode = input.execution.resolved_mode;
  const double sample_interval = input.plan.sample_interval_sec();
  StaticCameraScanProgressReporter& reporter = *input.reporter;

  ProgressDetails first;
  first.background_frames_used = input.background_frames_used;
  first.frames_processed = 0;
  first.frames_total = estimated;
  first.hits_found = 0;
  first.execution_mode = mode;
  first.chunk_progress = StaticCameraScanChunkProgress{0, chunk_total, std::min(chunk_total, input.execution.decoder_count)};
  reporter.emit_detailed(Phase::kScanning,
                         fmt::format("Scanning {} chunks with up to {} decoders.", chunks.size(),
                                     input.execution.decoder_count),
                         0.2f, std::move(first));

  // Chunks stop together: a failed chunk or an abandoned scan cancels this
  // token (never the scan's own, which would suppress the CPU retry).
  const concurrency::CancelToken abort = input.cancel.child();
  concurrency::FairSemaphore decoders_free(decoders);
  // The threads hold references to this queue and to abort, so both must stay declared before
  // joiner: locals are destroyed in reverse order, and the threads have then ended before either
  // goes away.
  CompletionQueue completed;
  std::vector<concurrency::Thread> threads;
  // Joins every started chunk on every way out, stopping them first.
  struct Joiner {
    const concurrency::CancelToken& abort;
    std::vector<concurrency::Thread>& threads;
    ~Joiner() {
      // Cancelling has to come before joining, or an early return would wait for the running
      // chunks to decode to their end.
      abort.cancel();
      for (concurrency::Thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{abort, threads};

  std::size_t started = 0;
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    // Holds the driver back while the permits are taken: with 7 chunks and 4 decoders, the fifth
    // starts when one of the first four finishes. Results that arrive meanwhile wait in the queue
    // until this loop ends.
    Result<concurrency::SemaphorePermit> permit = decoders_free.acquire();
    if (!permit) return make_error("Static scan semaphore closed", ErrorKind::kUnavailable);
    auto body = [&input, &completed, &abort, chunk = chunks[index],
                 permit = std::move(*permit)]() mutable {
      // Preset to an error, so that a caught exception still leaves a result to push. The driver
      // pops once per started thread and would wait for good on one that pushed nothing.
      ChunkResult result{make_error("Static scan chunk task failed", ErrorKind::kInternal)};
      try {
        result.output = run_scan_chunk(chunk, input, abort);
      } catch (const std::exception& e) {
        ZARVO_ERROR(kLogTarget, "Static scan chunk task failed error=\"{}\"", e.what());
      }
      // Given back once decoding is over, so the next chunk need not wait for the closure to be
      // destroyed.
      permit.release();
      completed.push(std::move(result));
    };
    Result<concurrency::Thread> thread =
        concurrency::start_thread({fmt::format("static-scan-chunk-{}", index), 0}, std::move(body));
    if (!thread) {
      ZARVO_ERROR(kLogTarget, "Static scan chunk task failed error=\"{}\"", thread.error().message());
      return make_error("Static scan chunk task failed", ErrorKind::kInternal);
    }
    threads.push_back(std::move(*thread));
    ++started;
  }

  std::vector<FrameHit> hits;
  std::uint32_t processed = 0;
  std::uint32_t done = 0;
  for (std::size_t i = 0; i < started; ++i) {
    ChunkResult result = completed.pop();
    // Returning on the first failure keeps its error: the cancellations that joiner then causes in
    // sibling chunks stay unread in the queue.
    if (!result.output) return std::unexpected(std::move(result.output.error()));
    processed = saturating_u32(static_cast<std::uint64_t>(processed) + result.output->frames_sampled);
    ++done;
    hits.insert(hits.end(), result.output->hits.begin(), result.output->hits.end());
    // Chunks finish in any order and overlap, while merge_frame_hits needs time order. With a 1 s
    // sample interval, hits at 600.0 and 600.3 s from two chunks lie within 0.5 s and collapse
    // into the stronger.
    sort_and_dedupe_hits(hits, sample_interval);
    const std::uint32_t total_chunks = std::max<std::uint32_t>(input.execution.chunk_count, 1);
    ProgressDetails details;
    details.background_frames_used = input.background_frames_used;
    details.frames_processed = processed;
    details.frames_total = estimated;
    details.hits_found = saturating_u32(hits.size());
    details.execution_mode = mode;
    if (input.emit_partial_events) {
      std::vector<StaticCameraScanEvent> events =
          merge_frame_hits(hits, input.merge_gap_sec, sample_interval);
      details.events_found = saturating_u32(events.size());
      details.partial_events = std::move(events);
    }
    const std::uint32_t remaining = total_chunks > done ? total_chunks - done : 0;
    // The last figure shrinks with the work left: 4 decoders and 7 chunks with 5 done give min(4,
    // 2) = 2.
    details.chunk_progress =
        StaticCameraScanChunkProgress{done, total_chunks, std::min(input.execution.decoder_count, remaining)};
    reporter.emit_detailed(Phase::kScanning,
                           fmt::format("Completed {} of {} scan chunks.", done, total_chunks),
                           scan_progress_value(processed, estimated), std::move(details));
  }
  sort_and_dedupe_hits(hits, sample_interval);
  return ScanExecutionOutput{std::move(hits), processed, estimated};
}

// Follows the resolved mode, not the requested one, so kParallelChunks asked for on a key-frame
// plan runs as a single pass.
Result<ScanExecutionOutput> run_scan_execution(const ScanExecutionInput& input) {
  if (input.execution.resolved_mode == StaticCameraScanExecutionMode::kParallelChunks) {
    return run_parallel_chunk_scan(input);
  }
  return run_single_pass_scan(input);
}

// Takes the input by value because it rewrites the decode flag between attempts. The retry scans
// the whole window again and uses nothing from the failed attempt; fell_back is true once it was
// made, even if it fails as well.
ScanExecutionAttempt run_scan_execution_with_fallback(ScanExecutionInput input,
                                                      bool use_hardware_decode) {
  if (!use_hardware_decode || !hardware_decode_available()) {
    input.use_hardware_decode = false;
    return {run_scan_execution(input), false};
  }
  input.use_hardware_decode = true;
  Result<ScanExecutionOutput> hardware = run_scan_execution(input);
  // A cancelled scan also arrives as an error, and retrying it would start work the user has just
  // stopped.
  if (hardware || input.cancel.is_cancelled()) return {std::move(hardware), false};
  ZARVO_WARN(kLogTarget, "Static camera scan failed with hardware decode; retrying CPU decode error=\"{}\"",
             hardware.error().message());
  ProgressDetails notice;
  notice.background_frames_used = input.background_frames_used;
  notice.execution_mode = input.execution.resolved_mode;
  // Uses the last reported progress, so the notice itself does not move the bar backwards.
  input.reporter->emit_detailed(Phase::kScanning,
                                "Hardware decode failed while scanning; retrying with CPU decode.",
                                std::max(0.2f, input.reporter->last_progress()), std::move(notice));
  input.use_hardware_decode = false;
  return {run_scan_execution(input), true};
}

}  // namespace zarvo::static_scan
