/*
 * Runs ffmpeg as a child process and cuts its raw gray output into frames of fixed size.
 * stream_dense_gray_frames builds the command with dense_gray_ffmpeg_args, then polls both output
 * pipes in one loop, handing complete frames to a callback while watching for cancellation and
 * stalls. The loop ends once both pipes are closed and the exit status is known, and only then is
 * success judged. extract_dense_gray_frames wraps it and collects the frames in memory.
 */
#include "ingestion/prescan/rare_event_extract.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "ingestion/scheduler/context.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::prescan {
namespace {

using Clock = std::chrono::steady_clock;

// Only the tail of standard error reaches the failure message; a chatty
// ffmpeg over an hour of video must not grow memory with it.
constexpr std::size_t kStderrKeepBytes = 64 * 1024;
// How often a quiet child is looked at for cancellation.
constexpr std::chrono::milliseconds kCancelPoll{50};

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void kill_and_reap(platform::process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

Error canceled() { return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled); }

Error stalled(std::chrono::milliseconds limit) {
  return Error(fmt::format("rare-event ffmpeg scan stalled: no output for {} s",
                           static_cast<double>(limit.count()) / 1000.0),
               ErrorKind::kTimeout);
}

// Polls the given descriptors (negative ones skipped) for input or hang-up.
std::vector<bool> wait_readable(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  const int ms = static_cast<int>(std::max<std::int64_t>(0, timeout.count()));
  // An interrupted poll starts again with the full timeout. After other failures no events are
  // set, so nothing is reported ready.
  while (::poll(polled.data(), polled.size(), ms) < 0 && errno == EINTR) {
  }
  std::vector<bool> ready;
  // Hang-up and error count as ready so that the caller reads and sees the end of the stream. The
  // results keep the order of `fds`, skipped entries included.
  for (const pollfd& p : polled) ready.push_back(p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  return ready;
}

}  // namespace

std::vector<std::string> dense_gray_ffmpeg_args(const std::string& video_path, bool has_length,
                                                double fps, double start, double length) {
  std::vector<std::string> args;
  // Placed before -i, -ss seeks in the input instead of decoding and discarding everything up to
  // the start.
  if (start > 0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", start)});
  args.insert(args.end(), {"-i", video_path});
  if (has_length && length > 0) args.insert(args.end(), {"-t", fmt::format("{:.3f}", length)});
  args.insert(args.end(),
              {"-vf",
               fmt::format("fps={:.3f},scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:"
                           "(oh-ih)/2:black,format=gray",
                           fps, kDenseFrameWidth, kDenseFrameHeight, kDenseFrameWidth, kDenseFrameHeight),
               "-f", "rawvideo", "-pix_fmt", "gray", "-vsync", "vfr", "-"});
  return args;
}

Result<std::uint64_t> stream_dense_gray_frames(
    const std::string& video_path, bool has_length, double fps, double start, double length,
    const DenseScanControl& control,
    const std::function<void(std::span<const std::uint8_t>)>& consumer) {
  using platform::process::Stdio;
  if (control.cancel.is_cancelled()) return std::unexpected(canceled());
  ZARVO_ASSIGN_OR_RETURN(std::string ffmpeg, media::resolve_ffmpeg_path_string_internal(false));
  platform::process::Command command(ffmpeg);
  command.args(dense_gray_ffmpeg_args(video_path, has_length, fps, start, length));
  // With no standard input, ffmpeg cannot take keys from the parent's terminal. Both output pipes
  // must be drained, since a full one would block the child.
  command.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  Result<platform::process::Child> spawned = command.spawn();
  if (!spawned) {
    return make_errorf(ErrorKind::kIo, "rare-event ffmpeg scan failed to start: {}",
                       spawned.error().message());
  }
  // Dropping the child kills and reaps it, so an early return leaves no
  // process behind; the paths below still do it at once and say so.
  platform::process::Child child = std::move(*spawned);
  std::optional<platform::process::PipeReader> out = child.take_stdout();
  std::optional<platform::process::PipeReader> err = child.take_stderr();
  if (!out || !err) {
    kill_and_reap(child);
    return make_error("rare-event ffmpeg scan failed to start: output pipes unavailable", ErrorKind::kIo);
  }

  std::string stderr_tail;
  bool stderr_open = true;
  const auto drain_stderr = [&] {
    char chunk[4096];
    // One read per call, made only after poll reports data, so it does not hold up the frame loop.
    // End of stream or a lasting error closes just this stream and does not fail the scan.
    const ssize_t n = ::read(err->fd(), chunk, sizeof chunk);
    if (n > 0) {
      stderr_tail.append(chunk, static_cast<std::size_t>(n));
      if (stderr_tail.size() > kStderrKeepBytes) stderr_tail.erase(0, stderr_tail.size() - kStderrKeepBytes);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      stderr_open = false;
    }
  };
  const auto fail = [&](Error error) -> Result<std::uint64_t> {
    kill_and_reap(child);
    return std::unexpected(std::move(error));
  };

  // One buffer serves all frames, so the span given to the consumer holds its data only during
  // that call; a consumer that needs it longer must copy it.
  std::vector<std::uint8_t> frame(kDenseFrameBytes);
  std::size_t filled = 0;
  std::uint64_t frames = 0;
  Clock::time_point last_output = Clock::now();
  bool stdout_open = true;
  std::optional<platform::process::ExitStatus> status;
  while (stdout_open || stderr_open || !status) {
    if (control.cancel.is_cancelled()) return fail(canceled());
    const auto quiet = Clock::now() - last_output;
    // Only standard output resets this clock, so a child that merely writes messages still stalls.
    // Time spent in the consumer counts as well, so it must return well within the limit.
    if (quiet >= control.stall_limit) return fail(stalled(control.stall_limit));
    if (!stdout_open && !stderr_open) {
      // Both streams are closed; only the exit is left to wait for.
      auto polled = child.wait_for(std::min<std::chrono::milliseconds>(
          kCancelPoll, std::chrono::duration_cast<std::chrono::milliseconds>(control.stall_limit - quiet)));
      if (!polled) return fail(polled.error());
      status = *polled;
      continue;
    }
    // Rounding up matters: a remainder under one millisecond cut to 0 would make poll return at
    // once and spin.
    const auto wait = std::min<std::chrono::milliseconds>(
        kCancelPoll, std::chrono::ceil<std::chrono::milliseconds>(control.stall_limit - quiet));
    const std::vector<bool> ready =
        wait_readable({stdout_open ? out->fd() : -1, stderr_open ? err->fd() : -1}, wait);
    // Errors are drained before the frame check, whose `continue` would otherwise skip them.
    if (ready[1]) drain_stderr();
    if (!ready[0]) continue;
    // A pipe may deliver less than a frame, so reading resumes at `filled`. The requested size is
    // never zero here, so a result of 0 can only mean the end of the stream.
    const ssize_t n = ::read(out->fd(), frame.data() + filled, frame.size() - filled);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error(fmt::format("rare-event ffmpeg scan failed: {}", errno_text(errno)), ErrorKind::kIo));
    }
    if (n == 0) {
      // A last partial frame is not a frame.
      stdout_open = false;
      last_output = Clock::now();
      continue;
    }
    last_output = Clock::now();
    filled += static_cast<std::size_t>(n);
    if (filled < frame.size()) continue;
    consumer(std::span<const std::uint8_t>(frame.data(), frame.size()));
    ++frames;
    filled = 0;
  }
  // The consumer may already have received frames when this error is returned, so a caller must
  // not take them as a complete scan.
  if (!status->success()) {
    return make_errorf(ErrorKind::kIo, "rare-event ffmpeg scan failed: {}", media::lossy_utf8(stderr_tail));
  }
  return frames;
}

Result<std::vector<GrayFrame>> extract_dense_gray_frames(const std::string& video_path,
                                                         bool has_length, double fps, double start,
                                                         double length,
                                                         const DenseScanControl& control) {
  std::vector<GrayFrame> frames;
  ZARVO_TRY(stream_dense_gray_frames(video_path, has_length, fps, start, length, control,
                                     [&](std::span<const std::uint8_t> frame) {
                                       // Copies the frame, because the streaming buffer is
                                       // overwritten by the next one. Memory grows with the length
                                       // scanned.
                                       frames.emplace_back(frame.begin(), frame.end());
                                     }));
  return frames;
}

}  // namespace zarvo::ingestion::prescan
