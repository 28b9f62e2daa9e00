// Runs the fixture scripts of this folder with Debian's python3 (numpy and
// onnx); a missing interpreter or module fails the test loudly.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/command_runner.h"

namespace zarvo::perception::testing {

inline std::string fixture_script(const std::string& name) {
  return std::string(ZARVO_TEST_SOURCE_DIR) + "/perception/" + name;
}

// True when the script ran and exited with 0.
inline bool run_fixture(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, fixture_script(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(300));
  const bool ok = run && run->success();
  EXPECT_TRUE(ok) << script << " failed (python3-numpy and python3-onnx installed?): "
                  << (run ? run->stderr_data : run.error().message());
  return ok;
}

}  // namespace zarvo::perception::testing
