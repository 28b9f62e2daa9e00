// The picture of the scene when nothing happens: the per-pixel mean of gray
// frames sampled from the reference windows, at the scan size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "static_scan/sampling.h"

namespace zarvo::static_scan {

struct BackgroundReference {
  // Immutable once built; the scan passes share it.
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  std::uint32_t frames_used = 0;
};

struct BackgroundBuild {
  BackgroundReference background;
  bool fell_back = false;
};

// Each sum divided by `frames`, rounded half away from zero, clamped to a
// byte; "Cannot build a background reference from zero frames".
Result<std::vector<std::uint8_t>> finalize_mean_background(std::span<const std::uint64_t> sums,
                                                           std::uint32_t frames);

// The windows one after another; "No frames were extracted from the
// reference windows" when none yields a frame.
Result<BackgroundReference> build_background_reference(std::string_view video_path,
                                                       const std::vector<ReferenceSamplingPlan>& plans,
                                                       std::uint32_t width, std::uint32_t height,
                                                       bool use_hardware_decode,
                                                       const concurrency::CancelToken& cancel);

// Hardware decoding first (when asked for and available); one CPU retry
// after any failure that is not a cancellation.
Result<BackgroundBuild> build_background_reference_with_fallback(
    std::string_view video_path, const std::vector<ReferenceSamplingPlan>& plans,
    std::uint32_t width, std::uint32_t height, bool use_hardware_decode,
    const concurrency::CancelToken& cancel);

std::string reference_progress_message(std::span<const ReferenceSamplingPlan> plans);

}  // namespace zarvo::static_scan
