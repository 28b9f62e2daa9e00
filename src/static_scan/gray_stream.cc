/*
 * Builds the ffmpeg commands that write raw 8-bit gray frames to standard output, and runs such a
 * command while passing whole frames to a consumer. The output has no headers, so the frame length
 * given to stream_gray_frames must equal width times height of the command. One poll loop serves
 * both pipes and the cancellation; after the last frame a second loop collects the exit status and
 * the rest of standard error. The hardware decoder name is process-wide state behind a mutex, read
 * when a command is built.
 */
#include "static_scan/gray_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "platform/process/unique_fd.h"
#include "static_scan/registry.h"

namespace zarvo::static_scan {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::static_camera_scan";
// Only the tail of standard error reaches a message; a chatty ffmpeg must not
// grow memory without bound.
constexpr std::size_t kStderrKeepBytes = 64 * 1024;
constexpr std::size_t kStderrTailBytes = 400;

struct HwaccelSetting {
  std::mutex mu;
  std::string name;  // guarded by mu
};

// The object is not destroyed at exit, so a thread still running then can lock its mutex.
// Initialisation of the local static is thread-safe.
HwaccelSetting& hwaccel_setting() {
  static HwaccelSetting* s = new HwaccelSetting();
  return *s;
}

// Fixed notation avoids exponents in the arguments: 0.1 becomes 0.100000.
std::string secs(double x) { return fmt::format("{:.6f}", x); }

// Errors are ignored because the child may have exited already; the wait is still needed so that
// no zombie remains.
void kill_and_reap(platform::process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// Drops the oldest bytes first: 65000 kept plus 4096 new make 69096, so 3560 go from the front.
// The cut can fall inside a multi-byte character.
void keep_stderr(std::string& kept, const char* data, std::size_t n) {
  kept.append(data, n);
  if (kept.size() > kStderrKeepBytes) kept.erase(0, kept.size() - kStderrKeepBytes);
}

// An eventfd that becomes readable when the token is cancelled, so one poll
// covers the pipes and the cancellation together.
class CancelWake {
 public:
  // The callback captures the descriptor number, not this object. Nothing reads the eventfd, so it
  // stays readable once written and later polls also return at once. If it cannot be created, no
  // callback is registered and the stream loop uses a timed wait.
  explicit CancelWake(const concurrency::CancelToken& token)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) return;
    const int fd = fd_.get();
    registration_ = token.on_cancel([fd] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~CancelWake() { registration_.reset(); }  // before the descriptor closes
  int fd() const { return fd_.get(); }

 private:
  platform::process::UniqueFd fd_;
  concurrency::CancelRegistration registration_;
};

// Waits for any of `fds` (negative entries are skipped) to be readable or
// hung up; `timeout_ms` < 0 waits without limit.
std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  while (::poll(polled.data(), polled.size(), timeout_ms) < 0 && errno == EINTR) {
  }
  std::vector<bool> ready;
  // Hang-up and error count as ready so that the caller's read meets the end of file or the error.
  // Results keep the positions of `fds`, with false for skipped entries, because callers pick them
  // by index.
  for (const pollfd& p : polled) ready.push_back(p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  return ready;
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// An empty name switches hardware decoding off for commands built afterwards.
void set_static_scan_hwaccel(std::string name) {
  std::lock_guard<std::mutex> lock(hwaccel_setting().mu);
  hwaccel_setting().name = std::move(name);
}

std::string static_scan_hwaccel() {
  std::lock_guard<std::mutex> lock(hwaccel_setting().mu);
  return hwaccel_setting().name;
}

bool hardware_decode_available() { return !static_scan_hwaccel().empty(); }

// The product is taken in 64 bits: 65536 x 65536 is 4294967296, one past the limit, and is
// refused, where 32-bit arithmetic would wrap to 0.
Result<std::uint32_t> frame_buffer_len(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t len = static_cast<std::uint64_t>(width) * height;
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    return make_errorf(ErrorKind::kInvalidInput, "Frame buffer size overflow for {}x{}", width, height);
  }
  return static_cast<std::uint32_t>(len);
}

// 1000 ASCII bytes come back as "..." and the last 400. The end is kept, since the final lines
// usually tell why ffmpeg stopped.
std::string truncate_stderr(std::string_view stderr_text) {
  std::string_view trimmed = base::trim(stderr_text);
  if (trimmed.size() <= kStderrTailBytes) return std::string(trimmed);
  std::size_t start = trimmed.size() - kStderrTailBytes;
  // Never begin inside a multi-byte character.
  while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) ++start;
  return "..." + std::string(trimmed.substr(start));
}

// Option order matters to ffmpeg: what stands before -i applies to the input, so -hwaccel and -ss
// steer decoding and seeking, while -t after it limits the output.
Result<platform::process::Command> build_scan_ffmpeg_command(std::string_view video_path,
                                                             const ScanSamplingPlan& plan,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             bool use_hardware_decode) {
  ZARVO_ASSIGN_OR_RETURN(platform::process::Command command, media::get_ffmpeg_async_command());
  ZARVO_ASSIGN_OR_RETURN(std::string input, media::tool_path_argument(video_path));
  command.args({"-v", "error"});
  const std::string hwaccel = static_scan_hwaccel();
  // The name is checked again because the setting may have changed since hardware_decode_available
  // was asked.
  if (use_hardware_decode && !hwaccel.empty()) command.args({"-hwaccel", hwaccel});
  if (const UniformFps* u = plan.uniform()) {
    command.args({"-ss", secs(u->start_sec), "-i", input, "-an", "-sn", "-dn", "-t",
                  secs(u->duration_sec), "-vf",
                  fmt::format("fps={:.3f},scale={}:{}:flags=area,format=gray", u->fps, width, height)});
  } else {
    const std::vector<double>& t = plan.keyframes()->timestamps;
    const double first = t.empty() ? 0.0 : t.front();
    const double last = t.empty() ? 0.0 : t.back();
    // The extra millisecond keeps the last key frame inside the window; an
    // output duration of exactly last - first ends just before it.
    const double length = std::max(last - first + 0.001, 0.2);
    // Key frames at 10 and 130 s give a length of 120.001 s, and a single one gives the 0.2 s
    // minimum. With -vsync 0 ffmpeg neither repeats nor drops frames to even out the rate, which
    // matters as timestamps are matched to frames by index.
    command.args({"-skip_frame", "nokey", "-ss", secs(first), "-i", input, "-an", "-sn", "-dn", "-t",
                  secs(length), "-vsync", "0", "-vf",
                  fmt::format("scale={}:{}:flags=area,format=gray", width, height)});
  }
  command.args({"-pix_fmt", "gray", "-f", "rawvideo", "-"});
  return command;
}

// Uses the same scaling and pixel format as the uniform scan command. Built with the same width
// and height, the background lines up with the scan frames byte for byte, as compute_hit requires.
Result<platform::process::Command> build_background_ffmpeg_command(
    std::string_view video_path, const ReferenceSamplingPlan& plan, std::uint32_t width,
    std::uint32_t height, bool use_hardware_decode) {
  ZARVO_ASSIGN_OR_RETURN(platform::process::Command command, media::get_ffmpeg_async_command());
  ZARVO_ASSIGN_OR_RETURN(std::string input, media::tool_path_argument(video_path));
  command.args({"-v", "error"});
  const std::string hwaccel = static_scan_hwaccel();
  if (use_hardware_decode && !hwaccel.empty()) command.args({"-hwaccel", hwaccel});
  command.args({"-ss", secs(plan.start_sec), "-i", input, "-an", "-sn", "-dn", "-t",
                secs(plan.duration_sec), "-vf",
                fmt::format("fps={:.3f},scale={}:{}:flags=area,format=gray", plan.fps, width, height),
                "-pix_fmt", "gray", "-f", "rawvideo", "-"});
  return command;
}

// Returns the number of frames the consumer accepted. The consumer runs on this thread, and its
// span points into a buffer reused for the next frame, so it must copy what it keeps. An error
// from it ends the stream. frame_len must be above 0, because a zero-byte read looks like the end
// of the output.
Result<std::uint32_t> stream_gray_frames(platform::process::Command command, std::uint32_t frame_len,
                                         const concurrency::CancelToken& cancel,
                                         const FrameConsumer& consumer) {
  using platform::process::Stdio;
  if (cancel.is_cancelled()) return std::unexpected(static_camera_scan_cancelled_error());
  // Without a null stdin ffmpeg could take key presses from the terminal. The stderr pipe must be
  // drained along with stdout, or a full pipe would block ffmpeg and stall the frames.
  command.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  Result<platform::process::Child> spawned = command.spawn();
  if (!spawned) {
    ZARVO_WARN(kLogTarget, "Failed to spawn ffmpeg for static camera scan error=\"{}\"",
               spawned.error().message());
    return make_error("Failed to spawn ffmpeg for static camera scan", ErrorKind::kIo);
  }
  // Destroying the child kills and reaps it, so every early return below
  // leaves no process behind.
  platform::process::Child child = std::move(*spawned);
  std::optional<platform::process::PipeReader> out = child.take_stdout();
  if (!out) return make_error("Failed to capture ffmpeg stdout", ErrorKind::kIo);
  std::optional<platform::process::PipeReader> err = child.take_stderr();
  if (!err) return make_error("Failed to capture ffmpeg stderr", ErrorKind::kIo);

  CancelWake wake(cancel);
  const auto cancelled = [&]() -> Result<std::uint32_t> {
    kill_and_reap(child);
    return std::unexpected(static_camera_scan_cancelled_error());
  };
  std::string stderr_bytes;
  std::optional<std::string> stderr_error;
  bool stderr_open = true;
  // One read per call, made only after poll reported the pipe ready, so it does not hold up the
  // frames. A read error is remembered and returned after ffmpeg exits, even when the exit status
  // is a success.
  const auto drain_stderr = [&] {
    char chunk[4096];
    const ssize_t n = ::read(err->fd(), chunk, sizeof chunk);
    if (n > 0) {
      keep_stderr(stderr_bytes, chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      stderr_open = false;
    } else if (errno != EINTR && errno != EAGAIN) {
      stderr_error = errno_text(errno);
      stderr_open = false;
    }
  };

  // Without an eventfd the token is looked at every 50 ms instead.
  const int idle_wait_ms = wake.fd() >= 0 ? -1 : 50;
  std::vector<std::uint8_t> buffer(frame_len);
  std::uint32_t frames = 0;
  std::size_t filled = 0;
  while (true) {
    if (filled == 0 && cancel.is_cancelled()) return cancelled();
    const std::vector<bool> ready =
        wait_readable({out->fd(), stderr_open ? err->fd() : -1, wake.fd()}, idle_wait_ms);
    if (cancel.is_cancelled()) return cancelled();
    if (ready[1]) drain_stderr();
    if (!ready[0]) continue;
    // Asks only for the rest of the current frame, so a read cannot run into the next one: with
    // 57600-byte frames and 4096 bytes in, at most 53504 are requested.
    const ssize_t n = ::read(out->fd(), buffer.data() + filled, frame_len - filled);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return make_errorf(ErrorKind::kIo, "Failed to read ffmpeg stdout: {}", errno_text(errno));
    }
    // The end of output is normal only on a frame boundary; a leftover piece is an error whatever
    // status ffmpeg exits with.
    if (n == 0) {
      if (filled == 0) break;
      kill_and_reap(child);
      return make_errorf(ErrorKind::kIo, "FFmpeg returned a partial frame ({} of {} bytes)", filled,
                         frame_len);
    }
    filled += static_cast<std::size_t>(n);
    if (filled < frame_len) continue;
    ZARVO_TRY(consumer(std::span<const std::uint8_t>(buffer.data(), buffer.size())));
    ++frames;
    filled = 0;
  }

  // End of the frames: the exit status and the rest of standard error, with
  // cancellation still heard.
  std::optional<platform::process::ExitStatus> status;
  // Both conditions are needed to leave: the exit status decides the result, and the end of
  // standard error completes the message. try_wait is used because a blocking wait would not
  // notice a cancellation.
  while (true) {
    if (cancel.is_cancelled()) return cancelled();
    if (!status) {
      Result<std::optional<platform::process::ExitStatus>> polled = child.try_wait();
      if (!polled) {
        ZARVO_WARN(kLogTarget, "Failed to wait for ffmpeg process error=\"{}\"", polled.error().message());
        return make_error("Failed to wait for ffmpeg process", ErrorKind::kIo);
      }
      status = *polled;
    }
    if (status && !stderr_open) break;
    // No pidfd here: an unfinished child is looked at again every 20 ms.
    const std::vector<bool> ready =
        wait_readable({stderr_open ? err->fd() : -1, wake.fd()}, status ? idle_wait_ms : 20);
    if (ready[0]) drain_stderr();
  }
  if (stderr_error) return make_errorf(ErrorKind::kIo, "Failed to read ffmpeg stderr: {}", *stderr_error);
  if (status->success()) return frames;
  // The kept bytes may begin in the middle of a character, so they are made valid UTF-8 before the
  // tail is cut.
  return make_errorf(ErrorKind::kIo, "FFmpeg static camera scan failed: {}",
                     truncate_stderr(media::lossy_utf8(stderr_bytes)));
}

}  // namespace zarvo::static_scan
