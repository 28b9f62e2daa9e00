// Scene candidates from the video's keyframes: ffprobe lists the keyframe
// times, a window and a least spacing thin them, and each kept time becomes a JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/worker_protocol.h"

namespace zarvo::media_worker::core {

// Keyframe times of ffprobe's "-show_entries frame=..." JSON, ascending;
// elements without a usable, finite, non-negative time are left out.
// Fails only when the text is not JSON (the reader's description).
Result<std::vector<double>> keyframe_times_from_json(std::string_view text);

// The kept times: inside [start, end] (both inclusive), at least `min_gap`
// after the previous kept one, at most `max_frames` (0 counts as 1). Never
// empty: without a kept time, max(start, 0) stands in.
std::vector<double> select_scene_times(const std::vector<double>& sorted_times, double start_seconds,
                                       std::optional<double> end_seconds, double min_gap_seconds,
                                       std::uint64_t max_frames);

// "scene_00000.jpg": the position zero-padded to five digits.
std::string scene_file_name(std::size_t position);

// The whole operation; JPEGs go to a fresh "scene-extraction-<uuid>" folder
// below QUORREL_SCRATCH_ROOT and stay there.
Result<std::vector<media::WorkerFrameCandidate>> extract_scene_candidates(
    std::string_view video_path, double start_seconds, std::optional<double> end_seconds,
    double min_gap_seconds, std::uint64_t max_frames, std::uint32_t width);

}  // namespace zarvo::media_worker::core
