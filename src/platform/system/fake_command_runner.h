// A CommandRunner with canned answers per exact argument vector, recording
// every call. Commands without an answer fail as if not installed.
#pragma once

#include <map>
#include <mutex>
#include <variant>

#include "platform/system/command_runner.h"

namespace zarvo::platform::system {

class FakeCommandRunner final : public CommandRunner {
 public:
  void set_output(std::vector<std::string> argv, std::string stdout_data, int exit_code = 0,
                  std::string stderr_data = "");
  void set_failure(std::vector<std::string> argv, Error error);

  Result<CommandOutput> run(const std::vector<std::string>& argv,
                            std::chrono::milliseconds limit) const override;

  // Every argument vector run so far, in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::variant<CommandOutput, Error>> answers_;
  mutable std::vector<std::vector<std::string>> calls_;
};

}  // namespace zarvo::platform::system
