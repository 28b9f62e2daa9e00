// Runs the ffmpeg that encodes a job's proxy video: picks the executable,
// follows the machine-readable progress lines the encoder writes to standard
// error, reports throttled percentages, and kills the child on cancellation.
// The argument list comes finished from the proxy task; nothing here knows
// about codecs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "media/source_bounds.h"
#include "platform/process/child.h"

namespace zarvo::ingestion::steps {

// The system's text for a full disk, as ffmpeg and strerror write it.
inline constexpr std::string_view kNoSpaceLeftOnDevice = "No space left on device";

// Takes the percentage (0 to 100) of the encoded time.
using ProxyProgressCallback = std::function<void(double percent)>;

// Waits of one run; the defaults are the production values.
struct FfmpegRunTimings {
  // How long one read of standard error, or one wait for the exit, may block
  // before the cancellation flag is looked at again.
  std::chrono::milliseconds poll_step{100};
  // How long a killed child is given to be reaped.
  std::chrono::milliseconds kill_grace{5000};
};

// The reading side of one encoder run: keeps the last 100 non-empty stderr
// lines, turns "out_time_us=" lines into percentages at least 501 ms apart
// on `clock` (none when the total duration is 0.1 s or less), drops the
// other progress keys, and logs diagnostic lines only while progress has
// stalled for 5 s or more.
class FfmpegProgressTracker {
 public:
  // `on_progress` must outlive the tracker.
  FfmpegProgressTracker(std::uint16_t run_id, double total_duration,
                        const ProxyProgressCallback& on_progress, const concurrency::Clock& clock);

  // One line as read (invalid UTF-8 is replaced, white space trimmed).
  void handle_line(std::string_view raw);

  const std::deque<std::string>& tail() const { return tail_; }
  // The first line that said the output file could not be written in full
  // ("Error writing trailer ...", "... No space left on device"), kept even
  // when later lines push it out of the tail.
  const std::optional<std::string>& output_write_failure() const { return output_write_failure_; }
  // The tail joined with "\n", no "\n" at the end.
  std::string joined_tail() const;
  // The tail as a failed run reports it (stderr_failure_text).
  std::string failure_text() const;

 private:
  void report(std::string_view value_text);

  const std::uint16_t run_id_;
  const double total_duration_;
  const ProxyProgressCallback& on_progress_;
  const concurrency::Clock& clock_;
  concurrency::Clock::TimePoint last_report_;
  std::deque<std::string> tail_;
  std::optional<std::string> output_write_failure_;
};

// The stderr lines of a failed encode as its error shows them: first the
// lines that name a failure ("No space left on device", "Error ...",
// "Invalid ..."; at most 5, repeats dropped), then the newest of the other
// lines in their order, all of it within 4 KiB; when older lines do not fit,
// a line "({} earlier lines left out)" stands in for them. A short tail
// without such lines comes back as it was, joined with "\n".
std::string stderr_failure_text(const std::deque<std::string>& tail);

// A decimal number that the whole text spells, as a float reader takes it
// ("+1.5", "2e3", "inf" and "nan" included); nothing otherwise.
std::optional<double> parse_float_text(std::string_view text);

// The configured path unchanged (no health check), else the ffmpeg of the
// first healthy ffmpeg/ffprobe pair of the media tools.
Result<std::string> resolve_ffmpeg_path(const std::optional<std::string>& configured);

// The address space of the encode's ffmpeg: the one every tool child that
// decodes a source gets.
inline constexpr std::uint64_t kProxyEncodeAddressSpace = media::kToolAddressSpace;

// Runs `ffmpeg_path` with `args` (which must send "-progress" lines to
// standard error), standard input from /dev/null, standard output
// discarded, its address space bounded by kProxyEncodeAddressSpace. Succeeds when the encoder exits with status 0 and wrote no line
// saying its output is incomplete; such a line fails an exit 0 with "FFmpeg
// could not write its output ({line}). Stderr:\n{}". Percentages go to
// `on_progress` at least 501 ms apart on `clock` and only when
// `total_duration` (seconds) is above 0.1. Errors: "Failed to spawn FFmpeg",
// "Failed to capture stderr", "Read error: {}", "Failed to wait for FFmpeg",
// "Canceled by user" (kind kCancelled), and "FFmpeg exited with non-zero
// status ({}). Stderr:\n{}" with the last 100 non-empty stderr lines as
// stderr_failure_text gives them (the cause lines first). Every
// early end kills and reaps the child before returning.
Status run_ffmpeg_with_progress(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                                double total_duration, const concurrency::CancelToken& cancel,
                                const ProxyProgressCallback& on_progress,
                                const concurrency::Clock& clock = concurrency::RealClock::instance(),
                                const FfmpegRunTimings& timings = {});

// SIGKILL (a failure to send is ignored), then up to `grace` for the exit;
// the outcome is not reported.
void kill_proxy_ffmpeg_child(platform::process::Child& child,
                             std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

}  // namespace zarvo::ingestion::steps
