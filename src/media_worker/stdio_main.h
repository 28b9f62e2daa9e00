// The life of the quorrel process: a loop answering one request line per
// line of standard input, or one request given after "--oneshot".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/worker_protocol.h"

namespace zarvo::media_worker {

// Exit statuses of the worker.
inline constexpr int kExitOk = 0;
inline constexpr int kExitInvalidOneshotRequest = 2;
inline constexpr int kExitReplyNotEncodable = 3;
inline constexpr int kExitStdinReadError = 10;
// A command line the worker does not take (an unknown or extra argument).
inline constexpr int kExitUsage = 2;

// Printed for "-h" or "--help" as the only argument, so a person who starts
// the worker by hand is not left facing a silent wait on standard input.
inline constexpr std::string_view kWorkerUsage =
    "Usage: quorrel [--oneshot <request json>] (without --oneshot: one JSON request per line on standard input, "
    "one JSON reply per line on standard output, until the input ends)";

// The command lines the worker takes: none or the application's
// "--quorrel" (line mode), "--oneshot" with at most its request, and
// "-h"/"--help" or "--version" alone. Anything else is refused, naming the
// first argument it does not take, so that a mistyped option never starts
// a silent wait on standard input.
enum class WorkerCommand { kLineMode, kOneshot, kHelp, kVersion, kUnknown };
WorkerCommand classify_worker_command(const std::vector<std::string>& args, std::string* unknown_argument);

// A longer request line is answered with "invalid_request" and skipped
// through its end without being held in memory.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{16} << 20;

// The three descriptors the worker talks through.
struct WorkerStreams {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
};

using RequestHandler = std::function<media::WorkerResponseEnvelope(media::WorkerRequestEnvelope)>;

// Runs one of the two modes over `streams`; `args` leaves out the program
// name. Returns the exit status.
int run_worker(const std::vector<std::string>& args, const WorkerStreams& streams, const RequestHandler& handler);

// The whole process: logging off (standard error carries only the worker's
// own messages), the ffmpeg bundle root from QUORREL_FFMPEG_BUNDLE_ROOT, then
// run_worker over the standard streams with the dispatcher.
int run_worker_stdio_main(int argc, char** argv);

}  // namespace zarvo::media_worker
