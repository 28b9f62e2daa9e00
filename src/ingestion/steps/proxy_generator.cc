#include "ingestion/steps/proxy_generator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "ingestion/scheduler/context.h"
#include "media/tool_diagnostics.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::steps {

namespace {

constexpr std::string_view kLogTarget = "zarvo::ingestion::steps::proxy";
constexpr std::size_t kStderrTailLines = 100;
constexpr std::chrono::milliseconds kReportInterval{501};
constexpr std::chrono::seconds kStallLogAfter{5};
constexpr std::string_view kOutTimeKey = "out_time_us=";
constexpr std::string_view kSpeedKey = "speed=";
// Progress keys that carry nothing the run reports: the rest of the
// "-progress" block ("stream_0_0_q=" and its like are matched apart), and
// "size=" which starts ffmpeg's statistics line for an output without video.
constexpr std::string_view kQuietProgressKeys[] = {
    "frame=",       "fps=",        "bitrate=", "total_size=", "out_time_ms=", "out_time=",
    "dup_frames=",  "drop_frames=", "progress=", "size="};
constexpr std::string_view kEndedPrefixes[] = {"The proxy encode stalled at ", "The proxy encode was ended at "};

// A failed encode's stderr text leads with the lines that name the failure
// (ffmpeg writes them before its encoder statistics, which can fill the
// tail) and is bounded, so the message a user sees starts with its cause.
constexpr std::size_t kMaxCauseLines = 5;
constexpr std::size_t kMaxCauseLineBytes = 300;
constexpr std::size_t kMaxStderrTextBytes = 4096;
// Room kept for the line that counts the lines left out.
constexpr std::size_t kLeftOutLineBytes = 40;
// Lower-case words of ffmpeg's own error lines.
constexpr std::string_view kCauseMarkers[] = {
    "error",     "invalid",        "failed",           "no space left", "permission denied",
    "no such file", "cannot",      "could not",        "unable to",     "not supported",
    "unsupported", "out of memory", "matches no streams", "too large",    "not found"};

// Lines with which ffmpeg says that its output file is incomplete. It can
// still exit with status 0 after them: a trailer that could not be written
// (a full disk) only fails the run with -xerror.
constexpr std::string_view kOutputWriteFailureMarkers[] = {
    "Error writing trailer", "Error closing file", "av_interleaved_write_frame():",
    kNoSpaceLeftOnDevice};

// "stream_0_0_q=28.0": a per-stream key of the "-progress" block.
bool is_stream_progress_key(std::string_view line) {
  if (!line.starts_with("stream_")) return false;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  return line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == equals;
}

bool is_progress_line(std::string_view line) {
  if (line.starts_with(kOutTimeKey) || line.starts_with(kSpeedKey)) return true;
  for (std::string_view key : kQuietProgressKeys) {
    if (line.starts_with(key)) return true;
  }
  return is_stream_progress_key(line);
}

// "1:02:03" for 3723.4 s.
std::string clock_text(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::max(0.0, std::floor(seconds)));
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

std::int64_t whole_seconds(concurrency::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

bool names_a_cause(std::string_view line) {
  if (is_progress_line(line)) return false;
  const std::string lower = base::to_ascii_lower(line);
  for (std::string_view marker : kCauseMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::uint16_t draw_run_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(engine));
}

Error canceled_error() { return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled); }

FfmpegRunTimings& run_timings_slot() {
  static FfmpegRunTimings timings;
  return timings;
}

std::mutex& run_timings_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

FfmpegRunTimings proxy_run_timings() {
  std::lock_guard lock(run_timings_mutex());
  return run_timings_slot();
}

void set_proxy_run_timings(const FfmpegRunTimings& timings) {
  std::lock_guard lock(run_timings_mutex());
  run_timings_slot() = timings;
}

bool names_ended_encode(std::string_view message) {
  for (std::string_view prefix : kEndedPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

FfmpegProgressTracker::FfmpegProgressTracker(std::uint16_t run_id, double total_duration,
                                             const ProxyProgressCallback& on_progress,
                                             const concurrency::Clock& clock, const FfmpegRunTimings& timings)
    : run_id_(run_id), total_duration_(total_duration), on_progress_(on_progress), clock_(clock),
      timings_(timings), last_report_(clock.now()), last_advance_(last_report_),
      last_progress_line_(last_report_), relay_window_start_(last_report_) {}

void FfmpegProgressTracker::handle_line(std::string_view raw) {
  const std::string text = base::from_utf8_lossy(raw);
  // ffmpeg ends its statistics line with "\r" until the last one, so a line
  // read up to "\n" can hold several of them before a diagnostic.
  std::string_view rest = text;
  for (;;) {
    const std::size_t cr = rest.find('\r');
    handle_segment(rest.substr(0, cr));
    if (cr == std::string_view::npos) break;
    rest.remove_prefix(cr + 1);
  }
}

void FfmpegProgressTracker::handle_segment(std::string_view segment) {
  const std::string_view line = base::trim(segment);
  if (line.empty()) return;
  if (line.starts_with(kOutTimeKey)) {
    report(line.substr(kOutTimeKey.size()));
    return;
  }
  if (line.starts_with(kSpeedKey)) {
    std::string_view value = line.substr(kSpeedKey.size());
    if (value.ends_with('x')) value.remove_suffix(1);
    std::optional<double> speed = parse_float_text(base::trim(value));
    if (speed && std::isfinite(*speed) && *speed > 0) speed_ = speed;
    return;
  }
  if (is_progress_line(line)) return;
  handle_diagnostic(line);
}

void FfmpegProgressTracker::handle_diagnostic(std::string_view line) {
  tail_.emplace_back(line);
  if (tail_.size() > kStderrTailLines) tail_.pop_front();
  diagnostic_bytes_ += line.size() + 1;
  ++diagnostic_lines_;
  if (!output_write_failure_) {
    for (std::string_view marker : kOutputWriteFailureMarkers) {
      if (line.find(marker) != std::string_view::npos) {
        output_write_failure_ = std::string(line);
        break;
      }
    }
  }
  // Diagnostics only reach the log while the position has stood still (a
  // position repeated in every block is no progress), and then at a bounded
  // rate: a decoder that complains without end must not fill the disk
  // through the log.
  const concurrency::Clock::TimePoint now = clock_.now();
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_advance_) < kStallLogAfter) return;
  if (now - relay_window_start_ >= timings_.relay_window) {
    flush_left_out();
    relay_window_start_ = now;
    relayed_in_window_ = 0;
  }
  if (relayed_in_window_ < timings_.relay_lines_per_window) {
    ++relayed_in_window_;
    ZARVO_INFO(kLogTarget, "[Proxy FFmpeg][{}] {}", run_id_, line);
  } else {
    ++left_out_;
  }
}

void FfmpegProgressTracker::flush_left_out() {
  if (left_out_ == 0) return;
  ZARVO_INFO(kLogTarget, "[Proxy FFmpeg][{}] ({} more lines of FFmpeg's left out of the log)", run_id_, left_out_);
  left_out_ = 0;
}

void FfmpegProgressTracker::tick() {
  const concurrency::Clock::TimePoint now = clock_.now();
  if (left_out_ > 0 && now - relay_window_start_ >= timings_.relay_window) {
    flush_left_out();
    relay_window_start_ = now;
    relayed_in_window_ = 0;
  }
  if (now - last_progress_line_ >= timings_.progress_line_interval) {
    ZARVO_INFO(kLogTarget, "{}", progress_line());
    last_progress_line_ = now;
  }
}

void FfmpegProgressTracker::finish() { flush_left_out(); }

bool FfmpegProgressTracker::stalled() const { return clock_.now() - last_advance_ >= timings_.stall_limit; }

bool FfmpegProgressTracker::flooded() const { return diagnostic_bytes_ > timings_.max_diagnostic_bytes; }

std::string FfmpegProgressTracker::position_text() const {
  const double position = position_seconds_.value_or(0.0);
  if (total_duration_ <= 0.1) return fmt::format("{} (length unknown)", clock_text(position));
  const double percent = std::clamp(position / total_duration_ * 100.0, 0.0, 100.0);
  return fmt::format("{} of {} ({:.1f}%)", clock_text(position), clock_text(total_duration_), percent);
}

std::string FfmpegProgressTracker::progress_line() const {
  std::string line = fmt::format("[Proxy][{}] Encoding: {}", run_id_, position_text());
  if (speed_) {
    line += fmt::format(", speed {:.2f}x", *speed_);
    if (total_duration_ > 0.1) {
      const double left = std::max(0.0, total_duration_ - position_seconds_.value_or(0.0)) / *speed_;
      line += fmt::format(", about {} left", clock_text(std::ceil(left)));
    }
  }
  const auto still = clock_.now() - last_advance_;
  if (still >= timings_.progress_line_interval) {
    line += fmt::format(", position unchanged for {} s", whole_seconds(still));
  }
  return line;
}

Error FfmpegProgressTracker::stall_error() const {
  return Error(fmt::format("The proxy encode stalled at {}: FFmpeg's position did not advance for {} s, so it "
                           "was ended",
                           position_text(), whole_seconds(timings_.stall_limit)),
               ErrorKind::kTimeout);
}

Error FfmpegProgressTracker::flood_error() const {
  return Error(fmt::format("The proxy encode was ended at {}: FFmpeg wrote more than {} of diagnostics to its "
                           "standard error ({} lines). Stderr:\n{}",
                           position_text(), media::bound_size_text(timings_.max_diagnostic_bytes), diagnostic_lines_,
                           failure_text()),
               ErrorKind::kIo);
}

std::string FfmpegProgressTracker::joined_tail() const {
  return fmt::format("{}", fmt::join(tail_, "\n"));
}

std::string FfmpegProgressTracker::failure_text() const {
  return stderr_failure_text(tail_);
}

std::string stderr_failure_text(const std::deque<std::string>& tail) {
  std::vector<std::string> causes;
  std::vector<bool> taken(tail.size(), false);
  std::size_t used = 0;
  for (std::size_t i = 0; i < tail.size() && causes.size() < kMaxCauseLines; ++i) {
    if (!names_a_cause(tail[i])) continue;
    taken[i] = true;
    std::string line(base::prefix_bytes(tail[i], kMaxCauseLineBytes));
    // A repeated cause (one per failed packet) says nothing new.
    if (std::find(causes.begin(), causes.end(), line) != causes.end()) continue;
    used += line.size() + 1;
    causes.push_back(std::move(line));
  }
  // The newest of the other lines that fit, in their own order.
  std::vector<std::string_view> rest;
  std::size_t left_out = 0;
  for (std::size_t i = tail.size(); i-- > 0;) {
    if (taken[i]) continue;
    if (left_out == 0 && used + tail[i].size() + 1 + kLeftOutLineBytes <= kMaxStderrTextBytes) {
      used += tail[i].size() + 1;
      rest.push_back(tail[i]);
    } else {
      ++left_out;
    }
  }
  std::reverse(rest.begin(), rest.end());
  std::vector<std::string> lines = std::move(causes);
  if (left_out > 0) lines.push_back(fmt::format("({} earlier lines left out)", left_out));
  lines.insert(lines.end(), rest.begin(), rest.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void FfmpegProgressTracker::report(std::string_view value_text) {
  std::optional<double> micros = parse_float_text(value_text);
  if (!micros || std::isnan(*micros)) return;
  // Only a later position counts as progress: ffmpeg repeats the last one
  // in every block while it is stuck.
  const double seconds = *micros / 1'000'000.0;
  if (std::isfinite(seconds) && (!position_seconds_ || seconds > *position_seconds_)) {
    position_seconds_ = seconds;
    last_advance_ = clock_.now();
  }
  if (total_duration_ <= 0.1) return;
  const double percent = seconds / total_duration_ * 100.0;
  if (std::isnan(percent)) return;
  const double clamped = std::clamp(percent, 0.0, 100.0);
  if (std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - last_report_) <
      kReportInterval) {
    return;
  }
  ZARVO_DEBUG(kLogTarget, "[Proxy][{}] Progress: {:.1f}%", run_id_, clamped);
  if (on_progress_) on_progress_(clamped);
  last_report_ = clock_.now();
}

std::optional<double> parse_float_text(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Result<std::string> resolve_ffmpeg_path(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  std::optional<media::ResolvedAvTools> tools = media::resolve_ffmpeg_tools_internal(true);
  if (!tools) {
    return make_error(
        "No healthy ffmpeg runtime found (configured and bundled candidates failed): No healthy "
        "ffmpeg/ffprobe runtime found (configured and bundled candidates failed)",
        ErrorKind::kUnavailable);
  }
  return tools->ffmpeg_path;
}

void kill_proxy_ffmpeg_child(platform::process::Child& child, std::chrono::milliseconds grace) {
  // The child may have exited already; either way only its reaping matters.
  (void)child.kill();
  (void)child.wait_for(grace);
}

Status run_ffmpeg_with_progress(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                                double total_duration, const concurrency::CancelToken& cancel,
                                const ProxyProgressCallback& on_progress,
                                const concurrency::Clock& clock, const FfmpegRunTimings& timings) {
  const std::uint16_t run_id = draw_run_id();
  platform::process::Command command = media::get_ffmpeg_async_command_with_path(ffmpeg_path);
  ZARVO_INFO(kLogTarget, "[Proxy][{}] Executing FFmpeg (async)", run_id);
  command.args(args);
  media::bound_tool_child(command);
  command.set_stdin(platform::process::Stdio::null());
  command.set_stdout(platform::process::Stdio::null());
  command.set_stderr(platform::process::Stdio::piped());

  Result<platform::process::Child> spawned = command.spawn();
  if (!spawned) return std::unexpected(spawned.error().with_context("Failed to spawn FFmpeg"));
  platform::process::Child child = std::move(*spawned);
  std::optional<platform::process::PipeReader> stderr_pipe = child.take_stderr();
  if (!stderr_pipe) {
    kill_proxy_ffmpeg_child(child, timings.kill_grace);
    return make_error("Failed to capture stderr");
  }

  FfmpegProgressTracker reader(run_id, total_duration, on_progress, clock, timings);
  // Ends the encode for a stall or a flood: the child is killed and reaped,
  // its last diagnostics go to the log.
  auto end_encode = [&](Error error) -> Status {
    kill_proxy_ffmpeg_child(child, timings.kill_grace);
    reader.finish();
    ZARVO_WARN(kLogTarget, "[Proxy][{}] {}", run_id, base::prefix_bytes(error.message(), 1000));
    if (!reader.tail().empty()) {
      ZARVO_INFO(kLogTarget, "[Proxy][{}] FFmpeg's last lines:\n{}", run_id, reader.failure_text());
    }
    return std::unexpected(std::move(error));
  };
  // Reads are bounded by the poll step so that a set flag is seen within one
  // step even while the encoder is silent; a flood of lines cannot hide it
  // either, because the flag is looked at before every read.
  for (;;) {
    if (cancel.is_cancelled()) {
      ZARVO_INFO(kLogTarget, "[Proxy][{}] Cancellation detected, killing FFmpeg", run_id);
      kill_proxy_ffmpeg_child(child, timings.kill_grace);
      return std::unexpected(canceled_error());
    }
    Result<platform::process::LineRead> read = stderr_pipe->read_line_for(timings.poll_step);
    if (!read) {
      kill_proxy_ffmpeg_child(child, timings.kill_grace);
      return make_errorf(ErrorKind::kIo, "Read error: {}", read.error().message());
    }
    if (read->is_end()) break;
    if (read->is_line()) reader.handle_line(read->line);
    reader.tick();
    if (reader.flooded()) return end_encode(reader.flood_error());
    if (reader.stalled()) return end_encode(reader.stall_error());
  }
  stderr_pipe->close();
  reader.finish();

  for (;;) {
    if (cancel.is_cancelled()) {
      ZARVO_INFO(kLogTarget, "[Proxy][{}] Cancellation detected while waiting for FFmpeg exit",
                 run_id);
      kill_proxy_ffmpeg_child(child, timings.kill_grace);
      return std::unexpected(canceled_error());
    }
    Result<std::optional<platform::process::ExitStatus>> exited = child.wait_for(timings.poll_step);
    if (!exited) {
      kill_proxy_ffmpeg_child(child, timings.kill_grace);
      return std::unexpected(exited.error().with_context("Failed to wait for FFmpeg"));
    }
    if (!*exited) {
      // No position can come any more: a child that closed its standard
      // error but lives on is stalled as well.
      reader.tick();
      if (reader.stalled()) return end_encode(reader.stall_error());
      continue;
    }
    if ((*exited)->success() && !reader.output_write_failure()) return ok();
    if (cancel.is_cancelled()) return std::unexpected(canceled_error());
    if ((*exited)->success()) {
      return make_errorf(ErrorKind::kIo, "FFmpeg could not write its output ({}). Stderr:\n{}",
                         *reader.output_write_failure(), reader.failure_text());
    }
    // Memory that ran out or pictures past the bound end the encode in one
    // line: the decoder's complaints about every packet after it (80 lines
    // and more) stay in the log.
    if (std::optional<std::string> cause = media::decode_failure_cause(reader.joined_tail())) {
      ZARVO_INFO(kLogTarget, "[Proxy][{}] FFmpeg's last lines:\n{}", run_id, reader.failure_text());
      return make_errorf(ErrorKind::kGeneric, "FFmpeg exited with non-zero status ({}): {}", (*exited)->to_string(),
                         *cause);
    }
    return make_errorf(ErrorKind::kGeneric, "FFmpeg exited with non-zero status ({}). Stderr:\n{}",
                       (*exited)->to_string(), reader.failure_text());
  }
}

}  // namespace zarvo::ingestion::steps
