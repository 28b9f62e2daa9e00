// Where one standard stream of a child goes: inherited, /dev/null, a pipe
// the caller reads or writes, a line callback, or a capture buffer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/process/pipe.h"

namespace zarvo::platform::process {

// Called on a reader thread for every line (without its "\n") of the stream.
using LineCallback = std::function<void(std::string_view line)>;

class Stdio {
 public:
  enum class Kind { kInherit, kNull, kPipe, kLines, kCapture };

  static Stdio inherit() { return Stdio(Kind::kInherit); }
  static Stdio null() { return Stdio(Kind::kNull); }
  // The caller takes the pipe end from the Child (take_stdin/stdout/stderr).
  static Stdio piped() { return Stdio(Kind::kPipe); }
  // Output only: a reader thread owned by the Child drains the stream and
  // hands each line to `callback` until the stream ends.
  static Stdio lines(LineCallback callback) {
    Stdio s(Kind::kLines);
    s.callback_ = std::make_shared<LineCallback>(std::move(callback));
    return s;
  }
  // Output only: a reader thread owned by the Child collects the stream;
  // Child::wait_with_output hands it over.
  static Stdio capture(CaptureLimit limit = {}) {
    Stdio s(Kind::kCapture);
    s.limit_ = limit;
    return s;
  }

  Kind kind() const { return kind_; }
  const std::shared_ptr<LineCallback>& callback() const { return callback_; }
  CaptureLimit limit() const { return limit_; }

 private:
  explicit Stdio(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::shared_ptr<LineCallback> callback_;
  CaptureLimit limit_;
};

}  // namespace zarvo::platform::process
