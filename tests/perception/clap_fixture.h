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

// A folder for this test process, removed when the process ends.
inline const std::filesystem::path& clap_fixture_root() {
  // The process id keeps test programs that run side by side out of each other's folder. The
  // destructor uses the error_code overload so that a failed removal cannot throw during exit.
  struct Folder {
    std::filesystem::path path =
        std::filesystem::path(ZARVO_TEST_BINARY_DIR) / ("clap_fixture_" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // A function-local static: made on first use, even with several threads, and destroyed at normal
  // exit.
  static const Folder folder;
  return folder.path;
}

// Runs the script's `mode` into clap_fixture_root()/`mode` once.
inline std::filesystem::path clap_fixture(const std::string& mode, std::vector<std::string> extra = {}) {
  const std::filesystem::path out = clap_fixture_root() / mode;
  // The folder's presence alone marks a mode as done, so `extra` has an effect only on the call
  // that creates it.
  if (std::filesystem::exists(out)) return out;
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON,
                                std::string(ZARVO_TEST_SOURCE_DIR) + "/perception/make_clap_fixture.py", mode,
                                out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(300));
  // Two kinds of failure: the script could not be run, which carries an error, or it ran and
  // failed, which carries its stderr.
  if (!run || !run->success()) {
    ADD_FAILURE() << "CLAP fixture script failed (python3-onnx and numpy installed?): "
                  << (run ? run->stderr_data : run.error().message());
  }
  return out;
}

// One run of the "models" mode serves every variant; the variant just picks a subfolder.
inline std::filesystem::path clap_model_dir(const std::string& variant) {
  return clap_fixture("models", {std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/tokenizer/fixtures/clap.json"}) /
         variant;
}

inline std::vector<float> clap_reference(const std::string& name) {
  // A file that cannot be opened reads as no bytes and gives an empty vector, which the callers'
  // size checks report.
  std::ifstream in(clap_fixture("frontend") / (name + ".bin"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete last value: 10 bytes give 2 floats. The copy keeps the host's
  // byte order.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

}  // namespace zarvo::perception::testing
