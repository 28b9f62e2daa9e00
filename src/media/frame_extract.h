// One video frame as JPEG bytes from an ffmpeg child (two-stage seek, a retry
// without audio, a back-seek fallback), and frames for many times in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::media {

inline constexpr std::string_view kNativeNullPtrFailure = "Failed to extract frame (null ptr)";

Result<std::string> extract_frame_bytes(std::string_view video_path, double timestamp);
Result<std::string> extract_frame_bytes_ffmpeg_with_path(std::string_view video_path,
                                                         const std::string& ffmpeg_path,
                                                         double timestamp);

// Seconds with six decimals; anything not finite and positive is 0.000000.
std::string media_timestamp_arg(double seconds);
// The filter chain with the MJPEG-compatible pixel format as its last step.
std::string append_mjpeg_compat_filter(std::optional<std::string_view> filter);
// A short fingerprint of output bytes for log lines.
std::string frame_signature_preview(std::string_view bytes);

// The process-wide set of files whose in-process extraction crashed.
std::string normalize_native_skip_cache_key(std::string_view video_path);
bool should_skip_native_extraction(std::string_view video_path);
bool record_native_extraction_failure(std::string_view video_path, std::string_view error);

// How far before a time the fallback seeks when the primary run gets no
// frame there (a time past the last frame).
inline constexpr double kBackSeekSeconds = 0.35;

// The seek part of the back-seek fallback: "-v error -i <input> -ss <t>" for
// a time of at most one second, otherwise the primary run's two-stage seek
// (to one second before, then forward) so that no attempt decodes from the
// start of the file.
std::vector<std::string> fallback_seek_args(const std::string& input, double backseek);

// A time's slot on the frame cache's microsecond grid.
std::int64_t frame_time_key(double seconds);

// Receives each frame (time as requested, JPEG bytes); an error stops the batch.
using FrameConsumer = std::function<Status(double, std::string)>;

// Frames for the distinct times (by key) in ascending order, one ffmpeg
// child at a time; the first error ends the batch and is returned.
Status extract_frames_batch_streaming(std::string_view video_path,
                                      const std::vector<double>& timestamps,
                                      const FrameConsumer& consumer);

}  // namespace zarvo::media
