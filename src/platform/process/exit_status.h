// How a child process ended: an exit code or the signal that ended it.
// Built from a raw wait status, or directly by test doubles.
#pragma once

#include <optional>
#include <string>

namespace zarvo::platform::process {

class ExitStatus {
 public:
  // A raw status as waitpid() reports it.
  static ExitStatus from_wait_status(int wait_status);
  static ExitStatus from_code(int code);
  static ExitStatus from_signal(int signal);

  // Exit code when the child called exit(); none when a signal ended it.
  std::optional<int> code() const;
  // Signal number when a signal ended the child.
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
  int raw() const { return wait_status_; }

  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) {
    return a.wait_status_ == b.wait_status_;
  }

 private:
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}
  int wait_status_ = 0;
};

}  // namespace zarvo::platform::process
