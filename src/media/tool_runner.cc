#include "media/tool_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/unicode.h"
#include "media/tool_argument.h"
#include "media/source_bounds.h"
#include "media/tool_paths.h"
#include "platform/process/os_error.h"
#include "platform/process/stdio.h"

namespace zarvo::media {

namespace process = platform::process;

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

Result<process::Output> run_command_with_timeout(process::Command command,
                                                 std::chrono::milliseconds limit) {
  command.timeout(limit);
  // Tools never read input: a child waiting on the terminal would hang.
  Result<process::Child> child = process::launch(command, process::Stdio::null(),
                                                 process::Stdio::capture(), process::Stdio::capture());
  if (!child) {
    return make_errorf(ErrorKind::kIo, "failed to spawn process: {}", child.error().message());
  }
  // The child's destructor kills and reaps it on every early return below.
  Result<process::Output> output = child->wait_with_output();
  if (!output) return std::unexpected(output.error());
  if (output->timed_out) {
    return make_errorf(ErrorKind::kTimeout, "process timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return output;
}

Result<process::Output> run_command_with_stall_limit(process::Command command,
                                                     std::chrono::milliseconds stall_limit,
                                                     StallProgress progress) {
  // Tools never read input: a child waiting on the terminal would hang.
  Result<process::Child> child = process::launch(command, process::Stdio::null(), process::Stdio::piped(),
                                                 process::Stdio::piped());
  if (!child) {
    return make_errorf(ErrorKind::kIo, "failed to spawn process: {}", child.error().message());
  }
  // The child's destructor kills and reaps it on every early return below.
  std::optional<process::PipeReader> out = child->take_stdout();
  std::optional<process::PipeReader> err = child->take_stderr();
  if (!out || !err) return make_error("failed to capture process output", ErrorKind::kInternal);
  const auto stalled = [&] {
    return make_errorf(ErrorKind::kTimeout, "no output for {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count());
  };
  process::Output output;
  struct Stream {
    process::PipeReader* pipe;
    std::string* data;
    const char* name;
    bool open = true;
  } streams[] = {{&*out, &output.stdout_data, "stdout"}, {&*err, &output.stderr_data, "stderr"}};
  auto last_output = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> last_ticks;
  // The processor time a child may use in all: a decoder caught in a loop
  // by a damaged file uses it without end and would never stall. The work
  // a tool does for one file does not grow with the machine's load (only
  // its wall time does), and a frame attempt, a probe or a file's audio
  // needs a small part of this.
  const double most_cpu_seconds =
      kMostCpuPerStallLimit * std::chrono::duration<double>(stall_limit).count();
  const double ticks_per_second = static_cast<double>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  std::string chunk(1 << 16, '\0');
  while (streams[0].open || streams[1].open) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (!s.open) continue;
      fds[count] = pollfd{s.pipe->fd(), POLLIN, 0};
      polled[count++] = &s;
    }
    const auto left = stall_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - last_output);
    if (left.count() <= 0) return stalled();
    const int ready = ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      return make_errorf(ErrorKind::kIo, "failed to read process stdout: {}", process::os_error_text(errno));
    }
    // A quiet second: the processor time the child used since the last look
    // (/proc counts it in ticks of 10 ms; even a starved lowest-priority
    // child gets several in a stall limit of seconds).
    if (ready == 0 && progress == StallProgress::kOutputOrCpuTime) {
      const std::optional<std::uint64_t> ticks = child->cpu_ticks();
      if (ticks && last_ticks && *ticks > *last_ticks) last_output = std::chrono::steady_clock::now();
      if (ticks) last_ticks = ticks;
      if (ticks && static_cast<double>(*ticks) / ticks_per_second >= most_cpu_seconds) return stalled();
    }
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return make_errorf(ErrorKind::kIo, "failed to read process {}: {}", polled[i]->name,
                           process::os_error_text(errno));
      }
      if (n == 0) {
        polled[i]->open = false;
        continue;
      }
      polled[i]->data->append(chunk.data(), static_cast<std::size_t>(n));
      last_output = std::chrono::steady_clock::now();
    }
  }
  // Both streams have ended; a child that lingers after that is stalled too.
  Result<std::optional<process::ExitStatus>> status = child->wait_for(stall_limit);
  if (!status) return std::unexpected(status.error());
  if (!*status) return stalled();
  output.status = **status;
  return output;
}

Result<process::Output> run_tool_with_stall_limit(process::Command command, std::chrono::seconds stall_limit,
                                                  StallProgress progress) {
  Result<process::Output> output = run_command_with_stall_limit(std::move(command), stall_limit, progress);
  if (!output && output.error().is(ErrorKind::kTimeout)) {
    return make_errorf(ErrorKind::kTimeout, "process timed out after {}s", stall_limit.count());
  }
  return output;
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
    return run_tool_with_stall_limit(std::move(command), tool_time_limits().ffprobe,
                                     StallProgress::kOutputOrCpuTime);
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
