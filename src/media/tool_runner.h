// The one way short tool runs happen: a prepared command run to its end
// under a wall-clock limit or a limit on a pause in its output, and ffprobe
// asked for JSON about one file.
#pragma once

#include <chrono>
#include <cstddef>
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
// they use (StallProgress::kOutputOrCpuTime). The defaults are the
// product's; tests shorten them to show time-outs without waiting half a
// minute.
struct ToolTimeLimits {
  std::chrono::seconds ffprobe{30};
  std::chrono::seconds frame_attempt{30};
  std::chrono::seconds whole_file_audio{120};
};
ToolTimeLimits tool_time_limits();
void set_tool_time_limits(ToolTimeLimits limits);

// How much of a tool's output a run takes in. Past `stdout_bytes` of
// standard output, or `stderr_bytes` of diagnostics in all, the tool is not
// doing what it was asked (a hostile file makes a decoder write without
// end) and its run fails; of the diagnostics only the newest `stderr_tail`
// bytes are kept, the part that says why a tool gave up. Each call keeps
// what it can use, so that memory stays bounded whatever the tool writes.
struct OutputBounds {
  std::size_t stdout_bytes;
  std::size_t stderr_bytes = std::size_t{32} << 20;
  std::size_t stderr_tail = std::size_t{64} << 10;
};
// ffprobe's JSON about one file (its streams, format and tags).
inline constexpr OutputBounds kProbeOutput{.stdout_bytes = std::size_t{16} << 20};
// A listing that grows with the file (every keyframe of a long video).
inline constexpr OutputBounds kListingOutput{.stdout_bytes = std::size_t{256} << 20};
// One encoded picture on standard output: the largest picture a decoder
// may give (8192 x 8192, kMaxPicturePixels) as a JPEG of the finest
// quality stays below 4 bytes a pixel.
inline constexpr OutputBounds kPictureOutput{.stdout_bytes = std::size_t{8192} * 8192 * 4};
// A tool that writes its result to a file: standard output stays empty.
inline constexpr OutputBounds kFileOutput{.stdout_bytes = std::size_t{1} << 20};
// A whole file's audio as 16 kHz mono 16-bit samples: 10 hours of it.
inline constexpr OutputBounds kWholeFileAudioOutput{.stdout_bytes = std::size_t{16000} * 2 * 3600 * 10};

// How a tool run that the runner ended went wrong, for callers that tell a
// broken tool run from a file the tool refused. Each has its own error kind
// and wording (the tool's name comes first in each):
// - kStalled: no progress for a stall limit, "{tool} stalled: no output for
//   {N}s" or "{tool} stalled: no output and no processor time for {N}s"
//   (kTimeout);
// - kSpun: processor time without output past the spin bounds, "{tool} used
//   the processor for {N} s without output" (kTimeout);
// - kTooMuchOutput: past an OutputBounds, "{tool} wrote more than {N} MiB to
//   standard output" or "{tool} wrote more than {N} MiB of diagnostics to
//   standard error" (kInvalidInput).
enum class ToolRunEnd { kStalled, kSpun, kTooMuchOutput };
// Which of them `error` (with any context before the runner's text) is;
// none for every other error.
std::optional<ToolRunEnd> tool_run_end(const Error& error);
// kTooMuchOutput for diagnostics past `bound` bytes, for callers that read a
// tool's diagnostics themselves.
Error too_much_diagnostics(std::string_view tool, std::size_t bound);

// What shows that a child under a stall limit is still working: a byte on
// either stream; or that, or processor time it used, for a tool that writes
// nothing until it is done (ffprobe's answer comes whole at the end). A child
// that waits on a source that never delivers uses none.
enum class StallProgress { kOutput, kOutputOrCpuTime };
// With kOutputOrCpuTime, processor time alone carries a child for a while,
// not without end (a decoder caught in a loop by a damaged file uses it
// without end): one that used this many times the stall limit of it, or
// that went kMostQuietStallLimits stall limits of wall time, without
// output, is spinning. The wall bound holds a tool at the lowest priority
// on a busy machine to minutes, where its processor time alone would take
// a quarter of an hour to add up.
inline constexpr double kMostCpuPerStallLimit = 10.0;
inline constexpr int kMostQuietStallLimits = 4;

// After the direct child has ended, how long its pipes are still waited
// on (what is waiting in them then is still read): a helper it left behind
// outside its process group may hold them open.
inline constexpr std::chrono::milliseconds kPipeDrainAfterExit{2000};

// One tool run. Every run leads its own process group, which ends with it:
// helpers the tool left behind are killed once the tool has been reaped,
// and the run returns within kPipeDrainAfterExit of the tool's exit.
struct ToolRun {
  // Names the tool (and what it was doing) in errors: "ffprobe",
  // "ffmpeg frame extraction". Empty: the program's file name.
  std::string tool;
  // Longest time without `progress`; none: no stall limit.
  std::optional<std::chrono::milliseconds> stall_limit;
  StallProgress progress = StallProgress::kOutput;
  // Longest whole run; none: no limit. Past it: "{tool} timed out after
  // {N}s" with its whole seconds (kTimeout).
  std::optional<std::chrono::milliseconds> time_limit;
  OutputBounds bounds = kProbeOutput;
};

// Runs `command` to its end under `run`, standard input /dev/null (tools
// never read it; a child waiting on the terminal would hang). A non-zero
// exit is not an error; Output::stderr_dropped counts the diagnostics left
// out of the tail. Errors: "failed to spawn process: {}", "failed to read
// process stdout: {}", "failed to read process stderr: {}", the time-out
// and the ToolRunEnd texts.
Result<platform::process::Output> run_tool(platform::process::Command command, const ToolRun& run);

// run_tool under a wall-clock limit only, "{tool} timed out after {N}s"
// with the program's file name. The default bounds hold a picture or a
// listing.
Result<platform::process::Output> run_command_with_timeout(platform::process::Command command,
                                                           std::chrono::milliseconds limit,
                                                           OutputBounds bounds = kListingOutput);

// run_tool for as long as the child keeps making `progress`: it is killed
// once it has made none for `stall_limit`, however long the whole run takes
// (or, counting processor time, once it spun as kMostCpuPerStallLimit and
// kMostQuietStallLimits say). The tool is named by the program's file name.
Result<platform::process::Output> run_command_with_stall_limit(
    platform::process::Command command, std::chrono::milliseconds stall_limit,
    StallProgress progress = StallProgress::kOutput, OutputBounds bounds = kProbeOutput);

// run_command_with_stall_limit with the tool named by `tool`.
Result<platform::process::Output> run_tool_with_stall_limit(platform::process::Command command,
                                                            std::string_view tool,
                                                            std::chrono::seconds stall_limit,
                                                            StallProgress progress = StallProgress::kOutput,
                                                            OutputBounds bounds = kProbeOutput);

// ffprobe's standard output (at most kProbeOutput) for `args` followed by
// `video_path`, or "ffprobe strict probe failed: {}" with the runner's error
// or ffprobe's standard error; resolution errors come back unchanged.
Result<std::string> ffprobe_strict(std::string_view video_path,
                                   const std::vector<std::string>& args);

// An integer that ffprobe wrote as a JSON integer or as decimal text.
std::optional<std::int64_t> parse_optional_i64(const nlohmann::json* value);

// Bytes as UTF-8 text with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zarvo::media
