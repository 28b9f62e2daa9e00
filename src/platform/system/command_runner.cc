/*
 * Runs an argument vector as a child process through process::Command and repackages its exit
 * status and captured output. A run that hits the time limit becomes an error, while a non-zero
 * exit code is passed on in the result.
 */
#include "platform/system/command_runner.h"

#include "platform/process/command.h"

namespace zarvo::platform::system {

Result<CommandOutput> SystemCommandRunner::run(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds limit) const {
  if (argv.empty()) return make_error("empty command line", ErrorKind::kInvalidInput);
  process::Command command(argv[0]);
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end())).timeout(limit);
  ZARVO_ASSIGN_OR_RETURN(process::Output output, command.run());
  if (output.timed_out) {
    // Whole seconds only, rounded down: a limit of 1500 ms is reported as 1s.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return make_errorf(ErrorKind::kTimeout, "process timed out after {}s", seconds);
  }
  return CommandOutput{output.status, std::move(output.stdout_data),
                       std::move(output.stderr_data)};
}

}  // namespace zarvo::platform::system
