/*
 * Keeps the process-wide ffmpeg and ffprobe paths and runs the tools as children under a time
 * limit and output bounds. A strict probe takes its program from those settings, puts together the
 * argument list, goes through the timed run and returns standard output only after a zero exit and
 * a UTF-8 check. Setters and getters may be called from several threads, but each path has its own
 * lock, so the pair is not updated as one unit.
 */
#include "media_worker/ffmpeg_tools.h"

#include <mutex>
#include <shared_mutex>

#include "base/unicode.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media_worker/utf8_error.h"

namespace zarvo::media_worker {
namespace process = platform::process;

namespace {

constexpr std::chrono::seconds kFfprobeLimit{30};

// One process-wide path behind its own reader-writer lock; the value is
// copied out so no lock is held while a child runs.
class PathSetting {
 public:
  void set(std::optional<std::string> value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }
  std::optional<std::string> get() const {
    std::shared_lock lock(mu_);
    return value_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::string> value_;
};

// The object is allocated once and never destroyed, so a thread still running while the process
// exits can go on using the lock. Initialising a function-local static is thread-safe.
PathSetting& ffmpeg_path_override() {
  static PathSetting* setting = new PathSetting();
  return *setting;
}

PathSetting& ffprobe_path_override() {
  static PathSetting* setting = new PathSetting();
  return *setting;
}

// The parent directory by path components: none for "" and for the root,
// empty for a bare file name; trailing and repeated separators name nothing.
std::optional<std::string> parent_directory(std::string_view path) {
  // For "/opt/av/ffmpeg//" the body becomes "/opt/av/ffmpeg" and the result is "/opt/av". Without
  // this cut the last slash would be the trailing one and the tool's own name would be taken for a
  // directory.
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view body = path.substr(0, end + 1);
  const std::size_t slash = body.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  const std::string_view parent = body.substr(0, slash);
  // Repeated separators before the name are cut too. When nothing but separators is left, as for
  // "//ffmpeg", the parent is the root.
  const std::size_t parent_end = parent.find_last_not_of('/');
  if (parent_end == std::string_view::npos) return std::string("/");
  return std::string(parent.substr(0, parent_end + 1));
}

}  // namespace

void set_ffmpeg_path(std::string path) { ffmpeg_path_override().set(std::move(path)); }
void set_ffprobe_path(std::string path) { ffprobe_path_override().set(std::move(path)); }
std::optional<std::string> configured_ffmpeg_path() { return ffmpeg_path_override().get(); }

void reset_ffmpeg_tool_paths() {
  ffmpeg_path_override().set(std::nullopt);
  ffprobe_path_override().set(std::nullopt);
}

std::string get_ffprobe_path_string() {
  if (std::optional<std::string> probe = ffprobe_path_override().get()) return *probe;
  std::optional<std::string> ffmpeg = ffmpeg_path_override().get();
  if (!ffmpeg) return "ffprobe";
  std::optional<std::string> parent = parent_directory(*ffmpeg);
  // A bare "ffmpeg" has an empty parent and was meant for the search path, so ffprobe is looked up
  // there too; joining would give "/ffprobe" at the root.
  if (!parent || parent->empty()) return "ffprobe";
  // The root already ends in a slash, so "/ffmpeg" leads to "/ffprobe" and not "//ffprobe".
  return base::from_utf8_lossy(parent->back() == '/' ? *parent + "ffprobe" : *parent + "/ffprobe");
}

Result<CommandOutput> run_command_with_timeout(process::Command command, std::chrono::milliseconds limit,
                                               media::OutputBounds bounds) {
  // No stall limit is set, so a child that stays silent is still allowed the whole of `limit`.
  Result<process::Output> output =
      media::run_tool(std::move(command), media::ToolRun{.tool = {}, .stall_limit = std::nullopt,
                                                         .progress = media::StallProgress::kOutput,
                                                         .time_limit = limit, .bounds = bounds});
  if (!output) {
    if (output.error().is(ErrorKind::kTimeout)) return make_error("command timed out", ErrorKind::kTimeout);
    // This case is recognised by the wording of the runner's message, so the prefix must stay in
    // step with it; an error that does not match is passed on unchanged.
    if (output.error().message().starts_with("failed to read process")) {
      return make_errorf(ErrorKind::kIo, "failed to wait on process output: {}", output.error().message());
    }
    return std::unexpected(std::move(output.error()));
  }
  return CommandOutput{output->status, std::move(output->stdout_data), std::move(output->stderr_data)};
}

Result<std::string> ffprobe_strict(std::string_view input_path, const std::vector<std::string>& args) {
  // The path is turned into an argument before the command is built, so a refused path starts no
  // child. The error keeps its kind and gains only the prefix.
  Result<std::string> input = media::tool_path_argument(input_path);
  if (!input) {
    return make_errorf(input.error().kind(), "ffprobe strict probe failed: {}", input.error().message());
  }
  process::Command command(get_ffprobe_path_string());
  media::bound_tool_child(command);
  // A probe reads the first pictures only: one thread holds no pictures in
  // flight beside them.
  command.args(media::source_decode_arguments(1));
  // The order of arguments matters: decoding options first, then the caller's, and the input last,
  // so that the options before it apply to it.
  command.args(args);
  command.arg(std::move(*input));
  Result<CommandOutput> output =
      media_worker::run_command_with_timeout(std::move(command), kFfprobeLimit, media::kProbeOutput);
  if (!output) {
    return make_errorf(output.error().kind(), "ffprobe strict probe failed: {}", output.error().message());
  }
  if (!output->status.success()) {
    const std::string stderr_text = base::from_utf8_lossy(output->stderr_data);
    // A recognised decoding cause is reported alone; otherwise the kept standard error is reported
    // in full.
    return make_errorf(ErrorKind::kGeneric, "ffprobe strict probe failed: {}",
                       media::decode_failure_cause(stderr_text).value_or(stderr_text));
  }
  // Standard error is only shown to people and is converted lossily, but standard output is data
  // for the caller, so a bad byte fails the probe instead of being replaced.
  if (std::optional<std::string> bad = utf8_error(output->stdout_data)) {
    return make_errorf(ErrorKind::kInvalidInput, "ffprobe strict probe failed: invalid utf8: {}", *bad);
  }
  return std::move(output->stdout_data);
}

}  // namespace zarvo::media_worker
