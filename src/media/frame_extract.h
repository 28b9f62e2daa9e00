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

// The seek part of the back-seek fallback, whose messages are read at the
// error level: "-i <input> -ss <t>" for a time of at most one second,
// otherwise the primary run's two-stage seek (to one second before, then
// forward) so that no attempt decodes from the start of the file.
std::vector<std::string> fallback_seek_args(const std::string& input, double backseek);

// The arguments every frame attempt's ffmpeg gets first, so that its
// standard error shows progress while it works: "-dump" reports each packet
// it reads, also while it decodes from a keyframe toward the seek point and
// discards what it decodes (ffmpeg's "-progress" and "-stats" say nothing
// until the first picture has been encoded, which on a long GOP can be
// minutes away on a busy machine), and "-loglevel level+info" lets those
// reports through and tags each message with its level.
std::vector<std::string> frame_attempt_report_args();

// The ffmpeg levels an attempt's messages are read at: "-v error" and
// ffmpeg's default.
enum class FfmpegMessageLevel { kError, kInfo };

// An attempt's standard error as ffmpeg writes it at `level` without the
// report arguments: the packet reports and the messages below `level` are
// left out and the level tags taken off. A line without a tag continues
// the message before it; lines before any tag are kept.
std::string ffmpeg_messages_at(std::string_view stderr_text, FfmpegMessageLevel level);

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
