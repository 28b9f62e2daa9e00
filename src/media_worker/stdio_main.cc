#include "media_worker/stdio_main.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "base/project_version.h"
#include "base/unicode.h"
#include "media/tool_paths.h"
#include "media_worker/core/output_root.h"
#include "media_worker/dispatch.h"
#include "storage/file_io.h"

namespace zarvo::media_worker {
namespace {

namespace rs = media::worker_response;

// One line read: its text, or only the fact that it was longer than
// kMaxRequestLineBytes (its bytes were skipped, never held).
struct ReadLine {
  std::string text;
  bool too_long = false;
};

// Lines of a descriptor, each without its "\n" and a "\r" right before it.
// The buffer never holds much more than one line of the allowed length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A line; none at the end of input; an error text when reading failed or
  // the line is not UTF-8.
  Result<std::optional<ReadLine>> next() {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (skipping_ || newline > kMaxRequestLineBytes) return skip_through(newline + 1);
        return take(newline + 1, true);
      }
      scanned_ = buffer_.size();
      if (skipping_ || buffer_.size() > kMaxRequestLineBytes) {
        // The line is already too long: drop what came so far and look for its end.
        skipping_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (at_end_) {
        if (skipping_) return skip_through(0);
        return buffer_.empty() ? Result<std::optional<ReadLine>>(std::nullopt) : take(buffer_.size(), false);
      }
      char chunk[64 * 1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(storage::os_error(errno));
      if (n == 0) at_end_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  Result<std::optional<ReadLine>> take(std::size_t length, bool ends_in_newline) {
    std::string line = buffer_.substr(0, length);
    buffer_.erase(0, length);
    scanned_ = 0;
    if (!base::is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8", ErrorKind::kInvalidInput);
    if (ends_in_newline) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return std::optional<ReadLine>(ReadLine{std::move(line), false});
  }

  Result<std::optional<ReadLine>> skip_through(std::size_t length) {
    buffer_.erase(0, length);
    scanned_ = 0;
    skipping_ = false;
    return std::optional<ReadLine>(ReadLine{std::string(), true});
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool at_end_ = false;
  bool skipping_ = false;
};

// Write failures are not the worker's to report: the parent reads the pipe.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With the id of the request when the line is an object holding one, so
// that the caller waiting on it hears of the refusal.
media::WorkerResponseEnvelope invalid_request_reply(std::string_view text, const Error& error) {
  return {media::kWorkerProtocolVersion, media::readable_request_id(text),
          rs::Error{"invalid_request", "request json parse error: " + error.message()}};
}

media::WorkerResponseEnvelope line_too_long_reply() {
  return {media::kWorkerProtocolVersion, std::string(media::kUnknownRequestId),
          rs::Error{"invalid_request", fmt::format("request line is longer than {} bytes", kMaxRequestLineBytes)}};
}

int run_oneshot(std::string_view text, const WorkerStreams& streams, const RequestHandler& handler) {
  Result<media::WorkerRequestEnvelope> request = media::parse_worker_request_envelope(text);
  if (!request) {
    Result<std::string> reply = media::serialize_worker_response_envelope(invalid_request_reply(text, request.error()));
    write_all(streams.out_fd, (reply ? *reply : std::string()) + "\n");
    return kExitInvalidOneshotRequest;
  }
  Result<std::string> reply = media::serialize_worker_response_envelope(handler(std::move(*request)));
  if (!reply) {
    write_all(streams.err_fd, fmt::format("response serialization failed: {}\n", reply.error().message()));
    return kExitReplyNotEncodable;
  }
  write_all(streams.out_fd, *reply + "\n");
  return kExitOk;
}

int run_line_loop(const WorkerStreams& streams, const RequestHandler& handler) {
  LineReader lines(streams.in_fd);
  for (;;) {
    Result<std::optional<ReadLine>> line = lines.next();
    if (!line) {
      write_all(streams.err_fd, fmt::format("stdin read error: {}\n", line.error().message()));
      return kExitStdinReadError;
    }
    if (!line->has_value()) return kExitOk;
    if ((*line)->too_long) {
      Result<std::string> reply = media::serialize_worker_response_envelope(line_too_long_reply());
      if (reply) write_all(streams.out_fd, *reply + "\n");
      continue;
    }
    const std::string& text = (*line)->text;
    if (base::trim(text).empty()) continue;
    Result<media::WorkerRequestEnvelope> request = media::parse_worker_request_envelope(text);
    if (!request) {
      // An unreadable line costs only its own reply.
      Result<std::string> reply = media::serialize_worker_response_envelope(invalid_request_reply(text, request.error()));
      if (reply) write_all(streams.out_fd, *reply + "\n");
      continue;
    }
    Result<std::string> reply = media::serialize_worker_response_envelope(handler(std::move(*request)));
    if (!reply) {
      write_all(streams.err_fd, fmt::format("response serialization failed: {}\n", reply.error().message()));
      continue;
    }
    write_all(streams.out_fd, *reply + "\n");
  }
}

}  // namespace

WorkerCommand classify_worker_command(const std::vector<std::string>& args, std::string* unknown_argument) {
  const auto unknown = [&](std::size_t at) {
    if (unknown_argument != nullptr) *unknown_argument = args[at];
    return WorkerCommand::kUnknown;
  };
  if (args.empty()) return WorkerCommand::kLineMode;
  const std::string& first = args[0];
  if (first == "--oneshot") return args.size() <= 2 ? WorkerCommand::kOneshot : unknown(2);
  if (args.size() > 1) return unknown(1);
  if (first == "--quorrel") return WorkerCommand::kLineMode;
  if (first == "-h" || first == "--help") return WorkerCommand::kHelp;
  if (first == "--version") return WorkerCommand::kVersion;
  return unknown(0);
}

int run_worker(const std::vector<std::string>& args, const WorkerStreams& streams, const RequestHandler& handler) {
  std::string unknown;
  switch (classify_worker_command(args, &unknown)) {
    case WorkerCommand::kHelp:
      write_all(streams.out_fd, std::string(kWorkerUsage) + "\n");
      return kExitOk;
    case WorkerCommand::kVersion:
      write_all(streams.out_fd, base::version_line("quorrel") + "\n");
      return kExitOk;
    case WorkerCommand::kUnknown:
      write_all(streams.err_fd, fmt::format("Unknown argument '{}'\n{}\n", unknown, kWorkerUsage));
      return kExitUsage;
    case WorkerCommand::kOneshot:
      return run_oneshot(args.size() > 1 ? args[1] : std::string(), streams, handler);
    case WorkerCommand::kLineMode:
      break;
  }
  return run_line_loop(streams, handler);
}

int run_worker_stdio_main(int argc, char** argv) {
  // Rejected tool candidates are logged by the media tools; nothing of that
  // may reach standard error, which the parent reads as the worker's own.
  base::set_log_sinks({});
  const char* bundle_root = std::getenv("QUORREL_FFMPEG_BUNDLE_ROOT");
  if (bundle_root != nullptr && *bundle_root != '\0') media::set_ffmpeg_bundle_root(bundle_root);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A worker killed mid-build left its staging folders; nobody else would
  // ever remove them.
  const WorkerCommand command = classify_worker_command(args, nullptr);
  const bool serves = command == WorkerCommand::kLineMode || command == WorkerCommand::kOneshot;
  if (serves && std::getenv(std::string(core::kOutputRootVariable).c_str()) != nullptr) {
    if (Result<std::filesystem::path> root = core::output_root()) core::remove_abandoned_staging(*root);
  }
  return run_worker(args, WorkerStreams{}, [](media::WorkerRequestEnvelope request) {
    return handle_request(std::move(request));
  });
}

}  // namespace zarvo::media_worker
