// Runs a short system command (argument vector, time limit) and collects its
// output: the seam behind hardware and power queries, faked in tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process/exit_status.h"

namespace zarvo::platform::system {

struct CommandOutput {
  process::ExitStatus status = process::ExitStatus::from_code(0);
  std::string stdout_data;
  std::string stderr_data;

  bool success() const { return status.success(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is the program (a bare name is looked up on PATH). Errors: the
  // program could not be started, or it ran past `limit` and was killed
  // (ErrorKind::kTimeout). A non-zero exit is a successful run.
  virtual Result<CommandOutput> run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit) const = 0;
};

// Real child processes, standard input from /dev/null.
class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::vector<std::string>& argv,
                            std::chrono::milliseconds limit) const override;
};

}  // namespace zarvo::platform::system
