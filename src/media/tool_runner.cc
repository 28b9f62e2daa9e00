#include "media/tool_runner.h"

#include <atomic>
#include <charconv>
#include <limits>

#include "base/unicode.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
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

Result<std::string> ffprobe_strict(std::string_view video_path,
                                   const std::vector<std::string>& args) {
  ZARVO_ASSIGN_OR_RETURN(std::string ffprobe, resolve_ffprobe_path_string_internal());
  Result<std::string> input = tool_path_argument(video_path);
  if (!input) {
    return make_errorf(input.error().kind(), "ffprobe strict probe failed: {}", input.error().message());
  }
  process::Command command(ffprobe);
  configure_background_process(command);
  command.args(args);
  command.arg(std::move(*input));
  Result<process::Output> output = run_command_with_timeout(std::move(command), tool_time_limits().ffprobe);
  if (!output) {
    return make_errorf(output.error().kind(), "ffprobe strict probe failed: {}",
                       output.error().message());
  }
  if (!output->status.success()) {
    return make_errorf(ErrorKind::kGeneric, "ffprobe strict probe failed: {}",
                       lossy_utf8(output->stderr_data));
  }
  return lossy_utf8(output->stdout_data);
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
