// Runs make_clap_fixture.py once per test program: tiny CLAP model folders
// and numpy references of the front end.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/command_runner.h"

namespace zarvo::perception::testing {

inline std::filesystem::path clap_fixture_root() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path dir =
        std::filesystem::path(ZARVO_TEST_BINARY_DIR) / ("clap_fixture_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string script = std::string(ZARVO_TEST_SOURCE_DIR) + "/perception/make_clap_fixture.py";
    platform::system::SystemCommandRunner runner;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{ZARVO_FIXTURE_PYTHON, script, "frontend", (dir / "frontend").string()},
          std::vector<std::string>{ZARVO_FIXTURE_PYTHON, script, "models", (dir / "models").string(),
                                   std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/tokenizer/fixtures/clap.json"}}) {
      auto run = runner.run(argv, std::chrono::seconds(300));
      if (!run || !run->success()) {
        ADD_FAILURE() << "CLAP fixture script failed (python3-onnx and numpy installed?): "
                      << (run ? run->stderr_data : run.error().message());
      }
    }
    return dir;
  }();
  return root;
}

inline std::filesystem::path clap_model_dir(const std::string& variant) {
  return clap_fixture_root() / "models" / variant;
}

inline std::vector<float> clap_reference(const std::string& name) {
  std::ifstream in(clap_fixture_root() / "frontend" / (name + ".bin"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

}  // namespace zarvo::perception::testing
