#include "media/tool_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.h"
#include "media/av_input.h"
#include "media/tool_diagnostics.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "platform/process/os_error.h"
#include "platform/process/stdio.h"

namespace zarvo::media {

namespace process = platform::process;

static_assert(kPictureOutput.stdout_bytes == static_cast<std::size_t>(kMaxPicturePixels) * 4,
              "a picture's bound follows the decoders' picture bound");

namespace {
std::atomic<std::int64_t> g_ffprobe_limit{30};
std::atomic<std::int64_t> g_frame_limit{30};
std::atomic<std::int64_t> g_audio_limit{120};
}  // namespace

ToolTimeLimits tool_time_limits() {
  return ToolTimeLimits{std::chrono::seconds(g_ffprobe_limit.load()),
                        std::chrono::seconds(g_frame_limit.load()),
                        std::chrono::seconds(g_audio_limit.load())};
}

void set_tool_time_limits(ToolTimeLimits limits) {
  g_ffprobe_limit = limits.ffprobe.count();
  g_frame_limit = limits.frame_attempt.count();
  g_audio_limit = limits.whole_file_audio.count();
}

std::string lossy_utf8(std::string_view bytes) { return base::from_utf8_lossy(bytes); }

namespace {

constexpr std::string_view kStalledWords = " stalled: no output";
constexpr std::string_view kSpunWords = " without output";
constexpr std::string_view kSpunLead = " used the processor for ";
constexpr std::string_view kTooMuchWords = " wrote more than ";

std::string whole_seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string tool_name(const process::Command& command, const ToolRun& run) {
  if (!run.tool.empty()) return run.tool;
  return lossy_utf8(std::filesystem::path(command.program()).filename().native());
}

// The tail of a stream kept in a buffer of up to twice its size, so that a
// flood is trimmed once per tail's worth of bytes, not on every read.
void keep_tail(std::string& data, std::size_t& dropped, std::size_t tail, bool final) {
  if (data.size() <= (final ? tail : 2 * tail)) return;
  const std::size_t excess = data.size() - tail;
  data.erase(0, excess);
  dropped += excess;
}

}  // namespace

std::optional<ToolRunEnd> tool_run_end(const Error& error) {
  const std::string& text = error.message();
  if (error.is(ErrorKind::kTimeout)) {
    if (text.find(kStalledWords) != std::string::npos) return ToolRunEnd::kStalled;
    const std::size_t lead = text.find(kSpunLead);
    if (lead != std::string::npos && text.find(kSpunWords, lead) != std::string::npos) return ToolRunEnd::kSpun;
  }
  if (error.is(ErrorKind::kInvalidInput) && text.find(kTooMuchWords) != std::string::npos &&
      (text.ends_with(" to standard output") || text.ends_with(" of diagnostics to standard error"))) {
    return ToolRunEnd::kTooMuchOutput;
  }
  return std::nullopt;
}

Error too_much_diagnostics(std::string_view tool, std::size_t bound) {
  return Error(fmt::format("{}{}{} of diagnostics to standard error", tool, kTooMuchWords, bound_size_text(bound)),
               ErrorKind::kInvalidInput);
}

Result<process::Output> run_tool(process::Command command, const ToolRun& run) {
  using Clock = std::chrono::steady_clock;
  const std::string tool = tool_name(command, run);
  command.own_process_group();
  // Tools never read input: a child waiting on the terminal would hang.
  Result<process::Child> child = process::launch(command, process::Stdio::null(), process::Stdio::piped(),
                                                 process::Stdio::piped());
  if (!child) {
    return make_errorf(ErrorKind::kIo, "failed to spawn process: {}", child.error().message());
  }
  // The child's destructor kills and reaps it (and its group) on every
  // early return below.
  std::optional<process::PipeReader> out = child->take_stdout();
  std::optional<process::PipeReader> err = child->take_stderr();
  if (!out || !err) return make_error("failed to capture process output", ErrorKind::kInternal);

  const bool counts_cpu = run.progress == StallProgress::kOutputOrCpuTime && run.stall_limit.has_value();
  const auto stalled = [&] {
    return make_errorf(ErrorKind::kTimeout, "{}{} {}for {}s", tool, kStalledWords,
                       counts_cpu ? "and no processor time " : "", whole_seconds(*run.stall_limit));
  };
  const auto timed_out = [&] {
    return make_errorf(ErrorKind::kTimeout, "{} timed out after {}s", tool, whole_seconds(*run.time_limit));
  };
  const auto too_much = [&](bool standard_output) {
    return standard_output
               ? make_errorf(ErrorKind::kInvalidInput, "{}{}{} to standard output", tool, kTooMuchWords,
                             bound_size_text(run.bounds.stdout_bytes))
               : std::unexpected(too_much_diagnostics(tool, run.bounds.stderr_bytes));
  };

  process::Output output;
  struct Stream {
    process::PipeReader* pipe;
    const char* name;
    bool open = true;
    std::size_t total = 0;
  } streams[] = {{&*out, "stdout"}, {&*err, "stderr"}};
  const auto started = Clock::now();
  auto last_progress = started;  // the last byte, or processor time counted as progress
  auto last_byte = started;
  std::optional<std::uint64_t> last_ticks;
  std::uint64_t ticks_at_byte = 0;
  std::optional<Clock::time_point> exited_at;
  const double ticks_per_second = static_cast<double>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  std::string chunk(1 << 16, '\0');
  while (streams[0].open || streams[1].open) {
    // Reaping the tool kills what it left in its group, whose ends of the
    // pipes then close; one outside the group is outwaited a short while.
    if (!exited_at) {
      Result<std::optional<process::ExitStatus>> status = child->try_wait();
      if (!status) return std::unexpected(status.error());
      if (*status) {
        output.status = **status;
        exited_at = Clock::now();
      }
    }
    const auto now = Clock::now();
    if (!exited_at && run.time_limit && now - started >= *run.time_limit) return timed_out();
    if (!exited_at && run.stall_limit && now - last_progress >= *run.stall_limit) return stalled();
    // A quiet look at least every second (the processor time a silent
    // child uses), more often without a pidfd to wake on the child's end.
    auto wait = std::chrono::milliseconds(child->exit_fd() >= 0 || exited_at ? 1000 : 100);
    const auto until = [&](Clock::time_point deadline) {
      wait = std::min(wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                     std::chrono::milliseconds(0)));
    };
    if (exited_at) until(*exited_at + kPipeDrainAfterExit);
    if (run.time_limit) until(started + *run.time_limit);
    if (run.stall_limit) until(last_progress + *run.stall_limit);

    pollfd fds[3];
    nfds_t count = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (!s.open) continue;
      fds[count] = pollfd{s.pipe->fd(), POLLIN, 0};
      polled[count++] = &s;
    }
    const nfds_t pipes = count;
    if (!exited_at && child->exit_fd() >= 0) fds[count++] = pollfd{child->exit_fd(), POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      return make_errorf(ErrorKind::kIo, "failed to read process stdout: {}", process::os_error_text(errno));
    }
    bool any_pipe = false;
    for (nfds_t i = 0; ready > 0 && i < pipes; ++i) any_pipe = any_pipe || fds[i].revents != 0;
    // What the tool wrote before it exited is still read; the pipes are
    // left only once nothing is waiting in them.
    if (exited_at && !any_pipe && Clock::now() - *exited_at >= kPipeDrainAfterExit) break;
    // A quiet look: the processor time the child used since the last one
    // (/proc counts it in ticks of 10 ms; even a starved lowest-priority
    // child gets several in a stall limit of seconds).
    if (!any_pipe && counts_cpu && !exited_at) {
      const std::optional<std::uint64_t> ticks = child->cpu_ticks();
      if (ticks && last_ticks && *ticks > *last_ticks) last_progress = Clock::now();
      if (ticks) last_ticks = ticks;
      const double quiet_cpu =
          ticks ? static_cast<double>(*ticks - std::min(*ticks, ticks_at_byte)) / ticks_per_second : 0.0;
      const double limit_seconds = std::chrono::duration<double>(*run.stall_limit).count();
      const bool cpu_bound = quiet_cpu >= kMostCpuPerStallLimit * limit_seconds;
      const bool wall_bound = Clock::now() - last_byte >= kMostQuietStallLimits * *run.stall_limit;
      if (cpu_bound || wall_bound) {
        return make_errorf(ErrorKind::kTimeout, "{}{}{} s{}", tool, kSpunLead,
                           static_cast<long long>(std::llround(quiet_cpu)), kSpunWords);
      }
    }
    for (nfds_t i = 0; ready > 0 && i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *polled[i];
      const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return make_errorf(ErrorKind::kIo, "failed to read process {}: {}", s.name, process::os_error_text(errno));
      }
      if (n == 0) {
        s.open = false;
        continue;
      }
      const auto got = static_cast<std::size_t>(n);
      s.total += got;
      if (&s == &streams[0]) {
        if (s.total > run.bounds.stdout_bytes) return too_much(true);
        output.stdout_data.append(chunk.data(), got);
      } else {
        if (s.total > run.bounds.stderr_bytes) return too_much(false);
        output.stderr_data.append(chunk.data(), got);
        keep_tail(output.stderr_data, output.stderr_dropped, run.bounds.stderr_tail, false);
      }
      last_progress = last_byte = Clock::now();
      if (last_ticks) ticks_at_byte = *last_ticks;
    }
  }
  keep_tail(output.stderr_data, output.stderr_dropped, run.bounds.stderr_tail, true);
  if (exited_at) return output;
  // Both streams have ended; a child that lingers after that is stalled too.
  std::optional<std::chrono::milliseconds> left;
  const auto now = Clock::now();
  if (run.stall_limit) left = *run.stall_limit;
  if (run.time_limit) {
    const auto to_end = std::max(std::chrono::ceil<std::chrono::milliseconds>(started + *run.time_limit - now),
                                 std::chrono::milliseconds(0));
    left = left ? std::min(*left, to_end) : to_end;
  }
  if (!left) {
    Result<process::ExitStatus> status = child->wait();
    if (!status) return std::unexpected(status.error());
    output.status = *status;
    return output;
  }
  Result<std::optional<process::ExitStatus>> status = child->wait_for(*left);
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    if (run.stall_limit && (!run.time_limit || Clock::now() - started < *run.time_limit)) return stalled();
    return timed_out();
  }
  output.status = **status;
  return output;
}

Result<process::Output> run_command_with_timeout(process::Command command, std::chrono::milliseconds limit,
                                                 OutputBounds bounds) {
  return run_tool(std::move(command), ToolRun{.tool = {}, .stall_limit = std::nullopt,
                                              .progress = StallProgress::kOutput, .time_limit = limit,
                                              .bounds = bounds});
}

Result<process::Output> run_command_with_stall_limit(process::Command command,
                                                     std::chrono::milliseconds stall_limit,
                                                     StallProgress progress, OutputBounds bounds) {
  return run_tool(std::move(command), ToolRun{.tool = {}, .stall_limit = stall_limit, .progress = progress,
                                              .time_limit = std::nullopt, .bounds = bounds});
}

Result<process::Output> run_tool_with_stall_limit(process::Command command, std::string_view tool,
                                                  std::chrono::seconds stall_limit, StallProgress progress,
                                                  OutputBounds bounds) {
  return run_tool(std::move(command), ToolRun{.tool = std::string(tool), .stall_limit = stall_limit,
                                              .progress = progress, .time_limit = std::nullopt,
                                              .bounds = bounds});
}

namespace {

// The ffprobe command for `args` and the path, run by `run`; its output
// or the strict probe's error.
template <typename Run>
Result<std::string> run_ffprobe_strict(std::string_view video_path, const std::vector<std::string>& args,
                                       Run&& run) {
  ZARVO_ASSIGN_OR_RETURN(std::string ffprobe, resolve_ffprobe_path_string_internal());
  Result<std::string> input = tool_path_argument(video_path);
  if (!input) {
    return make_errorf(input.error().kind(), "ffprobe strict probe failed: {}", input.error().message());
  }
  process::Command command(ffprobe);
  configure_background_process(command);
  bound_tool_child(command);
  // A probe reads the first pictures only: one thread holds no pictures in
  // flight beside them.
  command.args(source_decode_arguments(1));
  command.args(args);
  command.arg(std::move(*input));
  Result<process::Output> output = run(std::move(command));
  if (!output) {
    return make_errorf(output.error().kind(), "ffprobe strict probe failed: {}",
                       output.error().message());
  }
  if (!output->status.success()) {
    const std::string stderr_text = lossy_utf8(output->stderr_data);
    return make_errorf(ErrorKind::kGeneric, "ffprobe strict probe failed: {}",
                       decode_failure_cause(stderr_text).value_or(stderr_text));
  }
  return lossy_utf8(output->stdout_data);
}

}  // namespace

Result<std::string> ffprobe_strict(std::string_view video_path,
                                   const std::vector<std::string>& args) {
  // ffprobe writes its answer whole at the end, after reading the headers
  // and decoding a few pictures: at the lowest priority beside a busy
  // machine that can take minutes, so the processor time it gets is its
  // progress, and a probe that waits on its source is ended.
  return run_ffprobe_strict(video_path, args, [](process::Command command) {
    return run_tool_with_stall_limit(std::move(command), "ffprobe", tool_time_limits().ffprobe,
                                     StallProgress::kOutputOrCpuTime, kProbeOutput);
  });
}

std::optional<std::int64_t> parse_optional_i64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars takes a "-" itself but no "+"; a second sign is refused.
    if (digits.empty() || digits.front() == '+' || (text.front() == '+' && digits.front() == '-')) {
      return std::nullopt;
    }
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
  }
  if (value->is_number_unsigned()) {
    std::uint64_t v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace zarvo::media
