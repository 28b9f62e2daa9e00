/*
 * Averages sampled gray frames into one background picture. For each sampling window a decoder
 * command is built and its frames are streamed into a shared array of per-pixel sums; after the
 * last window the sums are divided by the total frame count. The fallback variant wraps this whole
 * process and may run it a second time on the CPU. A separate helper words the progress message
 * from the same sampling plans.
 */
#include "static_scan/background.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "static_scan/gray_stream.h"

namespace zarvo::static_scan {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::static_camera_scan";

}  // namespace

// Rounds to the nearest level instead of truncating: a sum of 383 over 3 frames is 127.67 and
// becomes 128. The zero check comes first because the division below would otherwise give NaN or
// infinity.
Result<std::vector<std::uint8_t>> finalize_mean_background(std::span<const std::uint64_t> sums,
                                                           std::uint32_t frames) {
  if (frames == 0) {
    return make_error("Cannot build a background reference from zero frames", ErrorKind::kInvalidInput);
  }
  std::vector<std::uint8_t> pixels(sums.size());
  const double n = frames;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const double mean = std::round(static_cast<double>(sums[i]) / n);
    pixels[i] = static_cast<std::uint8_t>(std::clamp(mean, 0.0, 255.0));
  }
  return pixels;
}

// Every frame has equal weight whichever window it came from, so with 30 frames from one window
// and 10 from another the first supplies three quarters of the mean. An error in one window ends
// the build.
Result<BackgroundReference> build_background_reference(std::string_view video_path,
                                                       const std::vector<ReferenceSamplingPlan>& plans,
                                                       std::uint32_t width, std::uint32_t height,
                                                       bool use_hardware_decode,
                                                       const concurrency::CancelToken& cancel) {
  ZARVO_ASSIGN_OR_RETURN(const std::uint32_t frame_len, frame_buffer_len(width, height));
  std::vector<std::uint64_t> sums(frame_len, 0);
  std::uint32_t frames_used = 0;
  // Indexes sums by the frame's own length, so a frame must not be longer than frame_len, the size
  // passed to the streamer.
  const FrameConsumer accumulate = [&sums](std::span<const std::uint8_t> frame) -> Status {
    for (std::size_t i = 0; i < frame.size(); ++i) sums[i] += frame[i];
    return ok();
  };
  for (const ReferenceSamplingPlan& plan : plans) {
    ZARVO_ASSIGN_OR_RETURN(platform::process::Command command,
                           build_background_ffmpeg_command(video_path, plan, width, height,
                                                           use_hardware_decode));
    ZARVO_ASSIGN_OR_RETURN(const std::uint32_t frames,
                           stream_gray_frames(std::move(command), frame_len, cancel, accumulate));
    frames_used += frames;
  }
  // A window that yields no frames is tolerated as long as another one yields some.
  if (frames_used == 0) {
    return make_error("No frames were extracted from the reference windows", ErrorKind::kNotFound);
  }
  ZARVO_ASSIGN_OR_RETURN(std::vector<std::uint8_t> pixels, finalize_mean_background(sums, frames_used));
  return BackgroundReference{std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)),
                             frames_used};
}

Result<BackgroundBuild> build_background_reference_with_fallback(
    std::string_view video_path, const std::vector<ReferenceSamplingPlan>& plans,
    std::uint32_t width, std::uint32_t height, bool use_hardware_decode,
    const concurrency::CancelToken& cancel) {
  // Without a configured hardware decoder there is nothing to fall back from.
  if (!use_hardware_decode || !hardware_decode_available()) {
    ZARVO_ASSIGN_OR_RETURN(BackgroundReference background,
                           build_background_reference(video_path, plans, width, height, false, cancel));
    // fell_back stays false here because no hardware attempt was made; it is true only after a
    // failed one.
    return BackgroundBuild{std::move(background), false};
  }
  // Each attempt owns its sums, so frames added before a hardware failure cannot leak into the CPU
  // result.
  Result<BackgroundReference> hardware =
      build_background_reference(video_path, plans, width, height, true, cancel);
  if (hardware) return BackgroundBuild{std::move(*hardware), false};
  // A cancelled run must not start over on the CPU, so the first error is handed back as it is.
  if (cancel.is_cancelled()) return std::unexpected(std::move(hardware.error()));
  ZARVO_WARN(kLogTarget,
             "Static camera background sampling failed with hardware decode; retrying CPU decode "
             "error=\"{}\"",
             hardware.error().message());
  ZARVO_ASSIGN_OR_RETURN(BackgroundReference background,
                         build_background_reference(video_path, plans, width, height, false, cancel));
  return BackgroundBuild{std::move(background), true};
}

std::string reference_progress_message(std::span<const ReferenceSamplingPlan> plans) {
  if (plans.empty()) return "Extracting reference frames.";
  if (plans.size() == 1) {
    const ReferenceSamplingPlan& p = plans[0];
    if (p.target_frames) {
      return fmt::format("Extracting {} reference frames from {:.1f}s to {:.1f}s.", *p.target_frames,
                         p.start_sec, p.end_sec);
    }
    return fmt::format("Extracting background sample from {:.1f}s to {:.1f}s at {:.1f} fps.",
                       p.start_sec, p.end_sec, p.fps);
  }
  // NaN seeds let the first real bound replace them, with no need for a special first pass.
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t expected = 0;
  for (const ReferenceSamplingPlan& p : plans) {
    lo = std::fmin(lo, p.start_sec);  // fmin/fmax skip a NaN operand
    hi = std::fmax(hi, p.end_sec);
    if (p.target_frames) {
      expected += *p.target_frames;
    } else {
      // Estimates the frames of a rate-based window, rounding up: 2.1 s at 2 fps is 4.2 and counts
      // as 5.
      const double n = std::ceil(std::max(p.duration_sec, 0.0) * std::max(p.fps, 0.0));
      // Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and
      // the rest is limited to the 32-bit range before the cast. The next line then counts at
      // least one frame per window.
      const double clamped = std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 4294967295.0);
      expected += std::max<std::uint64_t>(1, static_cast<std::uint64_t>(clamped));
    }
  }
  return fmt::format("Extracting reference frames from {} windows between {:.1f}s and {:.1f}s (~{} frames).",
                     plans.size(), lo, hi, expected);
}

}  // namespace zarvo::static_scan
