// Tiny random BERT checkpoints written by make_bert_fixture.py, with the
// script's own numpy outputs, for the encoder and engine tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system/command_runner.h"

namespace zarvo::ai::testing {

// Writes a fixture into `dir` with the script's extra flags; fails the test
// loudly when Debian's python3 with numpy is missing.
inline nlohmann::json make_bert_fixture(const std::filesystem::path& dir,
                                        const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_bert_fixture.py",
                                dir.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(120));
  EXPECT_TRUE(run && run->success()) << "BERT fixture script failed (python3-numpy installed?): "
                                     << (run ? run->stderr_data : run.error().message());
  std::ifstream in(dir / "refs.json");
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

}  // namespace zarvo::ai::testing
