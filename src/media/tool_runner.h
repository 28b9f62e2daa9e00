// The one way short tool runs happen: a prepared command run to its end
// under a wall-clock limit or a limit on a pause in its output, and ffprobe
// asked for JSON about one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/process/child.h"
#include "platform/process/command.h"

namespace zarvo::media {

// Limits of the tool runs, each on a time without progress
// (run_tool_with_stall_limit), not on the whole run, so that a busy machine
// slows the tools without failing them: their output or the processor time
// they use (StallProgress::kOutputOrCpuTime). The defaults are the product's; tests shorten
// them to show time-outs without waiting half a minute.
struct ToolTimeLimits {
  std::chrono::seconds ffprobe{30};
  std::chrono::seconds frame_attempt{30};
  std::chrono::seconds whole_file_audio{120};
};
ToolTimeLimits tool_time_limits();
void set_tool_time_limits(ToolTimeLimits limits);

// Runs `command` with both output streams collected whole; the child is
// killed when it still runs after `limit`. A non-zero exit is not an error.
// Errors: "failed to spawn process: {}", "failed to read process stdout: {}",
// "failed to read process stderr: {}", "process timed out after {}s".
Result<platform::process::Output> run_command_with_timeout(platform::process::Command command,
                                                           std::chrono::milliseconds limit);

// What shows that a child under a stall limit is still working: a byte on
// either stream; or that, or processor time it used, for a tool that writes
// nothing until it is done (ffprobe's answer comes whole at the end). A child
// that waits on a source that never delivers uses none.
enum class StallProgress { kOutput, kOutputOrCpuTime };
// With kOutputOrCpuTime, a child that has used this many times the stall
// limit in processor time is stalled too: it is spinning, not working.
inline constexpr double kMostCpuPerStallLimit = 10.0;

// Runs `command` with both output streams collected whole for as long as it
// keeps making `progress`: the child is killed once it has made none for
// `stall_limit`, however long the whole run takes (or, counting processor
// time, once it used kMostCpuPerStallLimit times the limit of it). A non-zero exit is not an
// error. Errors: "failed to spawn process: {}", "failed to read process
// stdout: {}", "failed to read process stderr: {}", "no output for {}s"
// (kind kTimeout).
Result<platform::process::Output> run_command_with_stall_limit(
    platform::process::Command command, std::chrono::milliseconds stall_limit,
    StallProgress progress = StallProgress::kOutput);

// run_command_with_stall_limit for a tool run whose limit is "the tool is
// stuck": a child that stalls fails with "process timed out after {}s"
// (kind kTimeout) with the limit's whole seconds, the text these runs have
// always given; every other result is the stall runner's.
Result<platform::process::Output> run_tool_with_stall_limit(platform::process::Command command,
                                                            std::chrono::seconds stall_limit,
                                                            StallProgress progress = StallProgress::kOutput);

// ffprobe's standard output for `args` followed by `video_path`, or
// "ffprobe strict probe failed: {}" with the runner's error or ffprobe's
// standard error; resolution errors come back unchanged.
Result<std::string> ffprobe_strict(std::string_view video_path,
                                   const std::vector<std::string>& args);

// An integer that ffprobe wrote as a JSON integer or as decimal text.
std::optional<std::int64_t> parse_optional_i64(const nlohmann::json* value);

// Bytes as UTF-8 text with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zarvo::media
