/*
 * Wraps the raw integer of waitpid() and decodes it with the wait macros on demand, so statuses
 * built from a code or a signal read like real ones.
 */
#include "platform/process/exit_status.h"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace zarvo::platform::process {

ExitStatus ExitStatus::from_wait_status(int wait_status) { return ExitStatus(wait_status); }

// The exit code sits in the second byte and only its low eight bits survive: 1 becomes 0x100, and
// 256 becomes 0, a success.
ExitStatus ExitStatus::from_code(int code) { return ExitStatus((code & 0xff) << 8); }

ExitStatus ExitStatus::from_signal(int signal) { return ExitStatus(signal & 0x7f); }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // Null for a number without an abbreviation, such as a real-time signal.
    const char* abbrev = ::sigabbrev_np(*s);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev)
                              : fmt::format("signal: {}", *s);
    if (WCOREDUMP(wait_status_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status_, wait_status_);
}

}  // namespace zarvo::platform::process
