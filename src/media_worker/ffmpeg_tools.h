// The worker's own handle on ffmpeg and ffprobe: the two configured paths the
// dispatcher fills per request, and timed runs whose output is kept whole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/tool_runner.h"
#include "platform/process/command.h"
#include "platform/process/exit_status.h"

namespace zarvo::media_worker {

// A finished child: how it ended, its standard output and the tail of its
// standard error.
struct CommandOutput {
  platform::process::ExitStatus status = platform::process::ExitStatus::from_code(0);
  std::string stdout_data;
  std::string stderr_data;
};

void set_ffmpeg_path(std::string path);
void set_ffprobe_path(std::string path);
std::optional<std::string> configured_ffmpeg_path();
// Clears both paths, as at process start (tests).
void reset_ffmpeg_tool_paths();

// The configured ffprobe path; else "ffprobe" beside the configured ffmpeg;
// else the bare name "ffprobe" for the executable search path.
std::string get_ffprobe_path_string();

// Runs `command` to its end through media::run_tool; the child is killed
// when it still runs once `limit` has passed. Its standard input is
// /dev/null (the worker's own standard input is the protocol pipe), it
// leads a process group of its own that ends with it, and of its output
// the run keeps what `bounds` allow: past them it fails naming the tool and
// the stream, and of standard error the tail is kept. Errors: "failed to
// spawn process: {}", "failed to wait on process output: {}", "command
// timed out", media::ToolRunEnd::kTooMuchOutput's texts. A non-zero exit
// is the caller's to judge.
Result<CommandOutput> run_command_with_timeout(platform::process::Command command,
                                               std::chrono::milliseconds limit,
                                               media::OutputBounds bounds = media::kProbeOutput);

// ffprobe's standard output for `args` followed by `input_path` (as its
// "file:" argument, media::tool_path_argument), under a
// 30-second limit; failures are "ffprobe strict probe failed: {}".
Result<std::string> ffprobe_strict(std::string_view input_path, const std::vector<std::string>& args);

}  // namespace zarvo::media_worker
