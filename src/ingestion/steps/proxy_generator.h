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

// Waits and bounds of one run; the defaults are the production values.
struct FfmpegRunTimings {
  // How long one read of standard error, or one wait for the exit, may block
  // before the cancellation flag is looked at again.
  std::chrono::milliseconds poll_step{100};
  // How long a killed child is given to be reaped.
  std::chrono::milliseconds kill_grace{5000};
  // The encode is ended once its position ("out_time_us") has not advanced
  // for this long. Generous: the first picture of a large source behind
  // x264's lookahead, and the moov rewrite of "+faststart" after the last
  // one, write no new position for a while on a loaded machine.
  std::chrono::milliseconds stall_limit{120'000};
  // A progress line goes to the log at least this often while the encode
  // runs (position of the length, percent, speed, time left).
  std::chrono::milliseconds progress_line_interval{10'000};
  // At most this many diagnostic lines reach the log per window; the ones
  // left out are counted in a line of their own.
  std::size_t relay_lines_per_window = 20;
  std::chrono::milliseconds relay_window{10'000};
  // Diagnostics (standard error without the progress lines) past this many
  // bytes end the encode as failed: a damaged film's decoder complaints stay
  // far below it, a decoder writing without end reaches it in seconds.
  std::uint64_t max_diagnostic_bytes = std::uint64_t{256} << 20;
};

// The timings run_proxy_task gives its encodes; tests shorten them.
FfmpegRunTimings proxy_run_timings();
void set_proxy_run_timings(const FfmpegRunTimings& timings);

// Whether `message` is the error of an encode that the run ended itself (a
// stall or a flood of diagnostics): running it again would meet the same.
bool names_ended_encode(std::string_view message);

// The reading side of one encoder run. Progress lines (the "-progress" keys
// and ffmpeg's "frame= ... fps=" statistics, split at "\r") are read and
// dropped: "out_time_us=" lines become percentages at least 501 ms apart on
// `clock` (none when the total duration is 0.1 s or less) and move the
// position, "speed=" gives the speed. Every other line is a diagnostic: the
// last 100 are kept for the failure text, and they are logged only while
// the position has not advanced for 5 s or more, at most
// `timings.relay_lines_per_window` per window.
class FfmpegProgressTracker {
 public:
  // `on_progress` must outlive the tracker.
  FfmpegProgressTracker(std::uint16_t run_id, double total_duration,
                        const ProxyProgressCallback& on_progress, const concurrency::Clock& clock,
                        const FfmpegRunTimings& timings = {});

  // One line as read (invalid UTF-8 is replaced, white space trimmed).
  void handle_line(std::string_view raw);
  // Time-driven work, called between reads: the progress line once
  // `progress_line_interval` has passed since the last one, and the count
  // of diagnostics left out once their window has passed.
  void tick();
  // Logs the count of diagnostics left out that no line has said yet.
  void finish();

  // The position has not advanced for the stall limit (counted from the
  // start while no position came).
  bool stalled() const;
  // The diagnostics passed max_diagnostic_bytes.
  bool flooded() const;
  // The errors of an encode ended for either (names_ended_encode holds).
  Error stall_error() const;
  Error flood_error() const;

  // The last 100 diagnostic lines, oldest first.
  const std::deque<std::string>& tail() const { return tail_; }
  // The first line that said the output file could not be written in full
  // ("Error writing trailer ...", "... No space left on device"), kept even
  // when later lines push it out of the tail.
  const std::optional<std::string>& output_write_failure() const { return output_write_failure_; }
  // The tail joined with "\n", no "\n" at the end.
  std::string joined_tail() const;
  // The tail as a failed run reports it (stderr_failure_text).
  std::string failure_text() const;
  // "0:01:23 of 0:30:00 (4.6%)", or "0:01:23 (length unknown)".
  std::string position_text() const;
  // The line the log gets every progress_line_interval.
  std::string progress_line() const;

 private:
  void handle_segment(std::string_view segment);
  void handle_diagnostic(std::string_view line);
  void report(std::string_view value_text);
  void flush_left_out();

  const std::uint16_t run_id_;
  const double total_duration_;
  const ProxyProgressCallback& on_progress_;
  const concurrency::Clock& clock_;
  const FfmpegRunTimings timings_;
  concurrency::Clock::TimePoint last_report_;
  concurrency::Clock::TimePoint last_advance_;
  concurrency::Clock::TimePoint last_progress_line_;
  concurrency::Clock::TimePoint relay_window_start_;
  std::optional<double> position_seconds_;
  std::optional<double> speed_;
  std::size_t relayed_in_window_ = 0;
  std::size_t left_out_ = 0;
  std::uint64_t diagnostic_bytes_ = 0;
  std::uint64_t diagnostic_lines_ = 0;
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
// discarded, its address space bounded by kProxyEncodeAddressSpace. A
// progress line goes to the log every `timings.progress_line_interval`. An
// encode whose position does not advance for the stall limit, or whose
// diagnostics pass their bound, is killed and fails with a line that says so
// with the position it reached: "The proxy encode stalled at ..." (kind
// kTimeout), "The proxy encode was ended at ..." followed by the last
// diagnostics (kind kIo). Succeeds when the encoder exits with status 0 and wrote no line
// saying its output is incomplete; such a line fails an exit 0 with "FFmpeg
// could not write its output ({line}). Stderr:\n{}". Percentages go to
// `on_progress` at least 501 ms apart on `clock` and only when
// `total_duration` (seconds) is above 0.1. Errors: "Failed to spawn FFmpeg",
// "Failed to capture stderr", "Read error: {}", "Failed to wait for FFmpeg",
// "Canceled by user" (kind kCancelled), and "FFmpeg exited with non-zero
// status ({}). Stderr:\n{}" with the last 100 diagnostic lines as
// stderr_failure_text gives them (the cause lines first, no progress lines). Every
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
