// The parent's ends of a child's standard streams: a writer for its input
// and a buffered line reader (with optional deadline) for its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/unique_fd.h"

namespace zarvo::platform::process {

using Deadline = std::chrono::steady_clock::time_point;

// A pipe whose two ends are close-on-exec and never take descriptors 0-2,
// so redirecting a child's standard streams cannot clobber them.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
Result<PipeEnds> make_pipe();

// How much of a stream to keep when collecting it whole.
struct CaptureLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Keep the newest bytes instead of the first ones.
  bool keep_tail = false;
};

struct CapturedBytes {
  std::string data;
  // Bytes read but not kept because of the limit.
  std::size_t dropped_bytes = 0;
};

// Result of one line read.
struct LineRead {
  enum class Kind { kLine, kEndOfStream, kTimedOut };
  Kind kind = Kind::kEndOfStream;
  // The line without its "\n" (a "\r" before it is kept). A last line
  // without "\n" at the end of the stream is returned as a line too.
  std::string line;

  bool is_line() const { return kind == Kind::kLine; }
  bool is_end() const { return kind == Kind::kEndOfStream; }
  bool is_timeout() const { return kind == Kind::kTimedOut; }
};

class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;

  // Reads up to the next "\n". Without a deadline it blocks until a line or
  // the end of the stream; with one it gives kTimedOut once the deadline has
  // passed and keeps any partial line for the next call.
  Result<LineRead> read_line(std::optional<Deadline> deadline = std::nullopt);
  Result<LineRead> read_line_for(std::chrono::milliseconds timeout) {
    return read_line(std::chrono::steady_clock::now() + timeout);
  }

  // Reads to the end of the stream, keeping at most `limit`.
  Result<CapturedBytes> read_to_end(CaptureLimit limit = {});

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  // One read(2) into the buffer; false at the end of the stream.
  Result<bool> fill(std::optional<Deadline> deadline, bool& timed_out);

  UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept = default;

  // Writes every byte; a reader that went away gives a "Broken pipe" error
  // (SIGPIPE is ignored process-wide).
  Status write_all(std::string_view data);
  // Closing signals the end of input to the child.
  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace zarvo::platform::process
