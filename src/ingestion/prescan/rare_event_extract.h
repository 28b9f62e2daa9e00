// The dense rare-event detector's decoder: ffmpeg writing 96x54 gray frames
// to standard output, cut into whole frames as they arrive. The child is
// watched for the job's cancellation and for a stalled stream, and killed
// and reaped on every path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"

namespace zarvo::ingestion::prescan {

inline constexpr std::uint32_t kDenseFrameWidth = 96;
inline constexpr std::uint32_t kDenseFrameHeight = 54;
inline constexpr std::size_t kDenseFrameBytes = kDenseFrameWidth * kDenseFrameHeight;  // 5184

using GrayFrame = std::vector<std::uint8_t>;

// How long an extraction may go without a byte of output before it is
// killed; the product's value, shortened by tests.
inline constexpr std::chrono::milliseconds kDenseStallLimit{120'000};

// What the dense extractions of one run answer to.
struct DenseScanControl {
  // The job's cancellation flag; a fresh token is never cancelled.
  concurrency::CancelToken cancel;
  std::chrono::milliseconds stall_limit = kDenseStallLimit;
};

// The arguments after the program: "-ss" only for a start above 0, "-t"
// only for a given length above 0, then the gray 96x54 filter and raw output.
std::vector<std::string> dense_gray_ffmpeg_args(const std::string& video_path, bool has_length,
                                                double fps, double start, double length);

// Hands each whole frame to `consumer` as soon as it has arrived, through
// one reused buffer; bytes after the last whole frame are dropped. Returns
// the number of frames. Errors: the ffmpeg resolution's text, "rare-event
// ffmpeg scan failed to start: {}", "rare-event ffmpeg scan failed: {}"
// (standard error), "rare-event ffmpeg scan stalled: no output for {} s",
// and "Canceled by user".
Result<std::uint64_t> stream_dense_gray_frames(
    const std::string& video_path, bool has_length, double fps, double start, double length,
    const DenseScanControl& control,
    const std::function<void(std::span<const std::uint8_t>)>& consumer);

// The same, collecting the frames (short windows: refinements and tests).
Result<std::vector<GrayFrame>> extract_dense_gray_frames(const std::string& video_path,
                                                         bool has_length, double fps, double start,
                                                         double length,
                                                         const DenseScanControl& control);

}  // namespace zarvo::ingestion::prescan
