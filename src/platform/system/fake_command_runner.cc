/*
 * Answers commands from a map keyed by the full argument vector, where each entry holds either an
 * output or an error. Setup calls and runs share one mutex, so they may come from different
 * threads.
 */
#include "platform/system/fake_command_runner.h"

#include "platform/process/os_error.h"

#include <cerrno>

namespace zarvo::platform::system {

void FakeCommandRunner::set_output(std::vector<std::string> argv, std::string stdout_data,
                                   int exit_code, std::string stderr_data) {
  std::lock_guard lock(mu_);
  // A later answer for the same arguments replaces the earlier one, whether that was an output or
  // a failure.
  answers_.insert_or_assign(std::move(argv),
                            CommandOutput{process::ExitStatus::from_code(exit_code),
                                          std::move(stdout_data), std::move(stderr_data)});
}

void FakeCommandRunner::set_failure(std::vector<std::string> argv, Error error) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(std::move(argv), std::move(error));
}

Result<CommandOutput> FakeCommandRunner::run(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds) const {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so commands without an answer show up in calls() too.
  calls_.push_back(argv);
  auto it = answers_.find(argv);
  // ENOENT is the system error for a program that doesn't exist.
  if (it == answers_.end()) return std::unexpected(process::os_error(ENOENT));
  if (const auto* error = std::get_if<Error>(&it->second)) return std::unexpected(*error);
  return std::get<CommandOutput>(it->second);
}

std::vector<std::vector<std::string>> FakeCommandRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace zarvo::platform::system
