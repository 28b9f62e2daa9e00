// ffmpeg as the scan's decoder: command lines that write downscaled 8-bit
// gray frames back to back on standard output, and the cancellable reader
// that cuts that stream into whole frames.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "platform/process/command.h"
#include "static_scan/sampling.h"

namespace zarvo::static_scan {

// The "-hwaccel" name a hardware-decoded attempt asks for. macOS builds use
// "videotoolbox"; Linux has no hardware decoder we can rely on, so the
// default is empty there and hardware attempts are skipped altogether.
void set_static_scan_hwaccel(std::string name);
std::string static_scan_hwaccel();
// Whether an attempt that asks for hardware decoding can make one.
bool hardware_decode_available();

// width x height in 32 bits, or "Frame buffer size overflow for {}x{}".
Result<std::uint32_t> frame_buffer_len(std::uint32_t width, std::uint32_t height);

// Trimmed; beyond 400 bytes "..." and the last (at most) 400 bytes, cut on a
// character boundary.
std::string truncate_stderr(std::string_view stderr_text);

Result<platform::process::Command> build_scan_ffmpeg_command(std::string_view video_path,
                                                             const ScanSamplingPlan& plan,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             bool use_hardware_decode);
Result<platform::process::Command> build_background_ffmpeg_command(
    std::string_view video_path, const ReferenceSamplingPlan& plan, std::uint32_t width,
    std::uint32_t height, bool use_hardware_decode);

// Gets one whole frame; an error stops the stream (and ffmpeg) at once.
using FrameConsumer = std::function<Status(std::span<const std::uint8_t> frame)>;

// Runs `command` and hands every whole frame of `frame_len` bytes to
// `consumer`, in order, through one reused buffer. Returns the number of
// frames. Cancellation is noticed before the start, during every read and
// while waiting for the exit; the child is killed and reaped on every path.
Result<std::uint32_t> stream_gray_frames(platform::process::Command command, std::uint32_t frame_len,
                                         const concurrency::CancelToken& cancel,
                                         const FrameConsumer& consumer);

}  // namespace zarvo::static_scan
