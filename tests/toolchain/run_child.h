// Runs a program with an argument vector and captures its combined output.
#pragma once

#include <string>
#include <vector>

namespace zarvo::testing {

struct ChildOutput {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string output;    // stdout and stderr together
};

ChildOutput run_child(const std::vector<std::string>& argv);

}  // namespace zarvo::testing
