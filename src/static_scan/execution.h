// Running a planned scan: the choice between one decoder over the whole
// window and overlapping chunks on several decoders, the passes themselves,
// and the CPU retry after a failed hardware-decoded attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "static_scan/detector.h"
#include "static_scan/progress.h"
#include "static_scan/records.h"
#include "static_scan/sampling.h"

namespace zarvo::static_scan {

struct ScanExecutionPlan {
  std::uint32_t decoder_count = 1;
  std::uint32_t chunk_count = 1;
  StaticCameraScanExecutionMode requested_mode = StaticCameraScanExecutionMode::kAuto;
  StaticCameraScanExecutionMode resolved_mode = StaticCameraScanExecutionMode::kSinglePass;
  friend bool operator==(const ScanExecutionPlan&, const ScanExecutionPlan&) = default;
};

// Logical processors this process may run on; none when unknown.
std::optional<std::uint32_t> available_processors();

// `processors` stands in for available_processors() (tests inject it).
ScanExecutionPlan resolve_scan_execution(StaticCameraScanExecutionMode requested_mode,
                                         const ScanSamplingPlan& plan,
                                         std::optional<std::uint32_t> requested_decoders,
                                         double window_sec,
                                         std::optional<std::uint32_t> processors);
ScanExecutionPlan resolve_scan_execution(StaticCameraScanExecutionMode requested_mode,
                                         const ScanSamplingPlan& plan,
                                         std::optional<std::uint32_t> requested_decoders,
                                         double window_sec);

// 0.2 + 0.75 * done / max(total, 1), kept within 0.2..0.95.
float scan_progress_value(std::uint32_t frames_done, std::uint32_t frames_total);
// The first frame, every interval-th frame, and every frame past the total.
bool should_emit_scan_progress(std::uint32_t frame_number, std::uint32_t frames_total,
                               std::uint32_t interval_frames);

// Overlapping chunks of a uniform plan (each widened by the merge gap plus
// one sample interval); a key-frame plan stays whole.
std::vector<ScanSamplingPlan> build_parallel_scan_chunks(const ScanSamplingPlan& plan,
                                                         std::uint32_t chunk_count,
                                                         double merge_gap_sec);

struct ScanExecutionInput {
  ScanSamplingPlan plan = UniformFps{};
  std::string video_path;
  std::shared_ptr<const std::vector<std::uint8_t>> background;
  // Borrowed from the orchestration for the call.
  StaticCameraScanProgressReporter* reporter = nullptr;
  concurrency::CancelToken cancel;
  std::uint32_t frame_len = 0;
  FrameDiffDetectorConfig detector;
  double merge_gap_sec = 0;
  ScanExecutionPlan execution;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t background_frames_used = 0;
  bool use_hardware_decode = false;
  bool emit_partial_events = false;
};

struct ScanExecutionOutput {
  std::vector<FrameHit> hits;  // time order, de-duplicated
  std::uint32_t frames_sampled = 0;
  std::uint32_t frames_estimated = 0;
};

struct ScanChunkOutput {
  std::vector<FrameHit> hits;  // decode order
  std::uint32_t frames_sampled = 0;
};

Result<ScanExecutionOutput> run_single_pass_scan(const ScanExecutionInput& input);
Result<ScanExecutionOutput> run_parallel_chunk_scan(const ScanExecutionInput& input);
// One chunk's pass; sends no progress.
Result<ScanChunkOutput> run_scan_chunk(const ScanSamplingPlan& chunk, const ScanExecutionInput& input,
                                       const concurrency::CancelToken& cancel);
Result<ScanExecutionOutput> run_scan_execution(const ScanExecutionInput& input);

struct ScanExecutionAttempt {
  Result<ScanExecutionOutput> output;
  bool fell_back = false;
};

// Hardware decoding first when asked for and available, then once on the
// CPU after any failure that is not a cancellation.
ScanExecutionAttempt run_scan_execution_with_fallback(ScanExecutionInput input,
                                                      bool use_hardware_decode);

}  // namespace zarvo::static_scan
