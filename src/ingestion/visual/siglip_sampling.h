// Where the image-text model embeds frames of one video, and the collectors
// that extract those frames as JPEG samples. The plan functions are pure;
// the collectors block while one in-process decode of the video serves the
// times (the frames a one-frame ffmpeg extraction gives for each).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingestion/visual/frame_sharing.h"
#include "records/records.h"

namespace zarvo::ingestion::visual {

// Ordered by value: sorting and merging of plan points rely on it.
using SiglipAnchorKind = records::VisualSearchAnchorKind;

struct SiglipSamplingPoint {
  double timestamp_secs = 0;
  SiglipAnchorKind anchor_kind = SiglipAnchorKind::kDenseRefinement;
  bool shot_anchor = false;
  friend bool operator==(const SiglipSamplingPoint&, const SiglipSamplingPoint&) = default;
};

struct ExactSiglipFrameSample {
  SharedJpeg frame_jpeg;
  double timestamp_secs = 0;
  SiglipAnchorKind anchor_kind = SiglipAnchorKind::kDenseRefinement;
};

inline constexpr std::size_t kSparsePlanMaxPoints = 96;
inline constexpr std::size_t kSparseMaxOtherCandidates = 16;

double resolve_siglip_sampling_interval_secs(std::optional<std::uint64_t> known_size,
                                             std::string_view video_path);
double sampling_interval_for_size(std::uint64_t size_bytes);

std::vector<SiglipSamplingPoint> select_uniform_points(std::span<const SiglipSamplingPoint> points,
                                                       std::size_t n);
std::vector<double> select_uniform_times(std::span<const double> times, std::size_t n);

bool is_short_shot(const records::VisualMomentCandidate& candidate);

std::vector<SiglipSamplingPoint> build_siglip_sampling_plan(
    double duration_secs, double range_start, std::optional<double> range_end,
    std::span<const records::VisualMomentCandidate> candidates, bool dense, double interval_secs);
std::vector<double> build_siglip_sampling_timestamps(
    double duration_secs, double range_start, std::optional<double> range_end,
    std::span<const records::VisualMomentCandidate> candidates, bool dense, double interval_secs);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using ProgressCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Frames at the points' times in ascending order. The filtered form drops
// black and undecodable frames (the first frame is always kept).
[[nodiscard]] Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_points(
    std::string_view video_path, std::span<const SiglipSamplingPoint> points, const CancelFlag& cancel,
    const ProgressCell& progress);
[[nodiscard]] Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_points_unfiltered(
    std::string_view video_path, std::span<const SiglipSamplingPoint> points, const CancelFlag& cancel,
    const ProgressCell& progress);
[[nodiscard]] Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_timestamps(
    std::string_view video_path, std::span<const double> timestamps, const CancelFlag& cancel,
    const ProgressCell& progress);
[[nodiscard]] Result<std::vector<ExactSiglipFrameSample>> collect_siglip_samples_at_timestamps_unfiltered(
    std::string_view video_path, std::span<const double> timestamps, const CancelFlag& cancel,
    const ProgressCell& progress);

}  // namespace zarvo::ingestion::visual
