// A scratch application package for the server engines: the fake
// llama-server installed under the bundle's executable name beside a dummy
// libllama.so, a script for it, a model file, and an app handle whose events
// are recorded.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.h"
#include "platform/shell/recording_event_sink.h"
#include "runtime/binary_contract.h"
#include "runtime/sidecar_registry.h"
#include "support/files.h"

namespace zarvo::llm::testing {

namespace fs = std::filesystem;

class FakeBundle {
 public:
  FakeBundle() {
    fs::create_directories(binaries_dir());
    fs::create_directories(dir_ / "models");
    fs::create_directories(dir_ / "data");
    fs::create_symlink(fs::path(ZARVO_TEST_TOOLS_DIR) / "zarvo_fake_llama_server", executable());
    std::ofstream(binaries_dir() / "libllama.so") << "not a library";
    std::ofstream(model()) << "GGUF";
    app_ = platform::shell::AppHandle::for_test(
        {.app_data = dir_ / "data", .resource = resources()}, events_);
  }

  fs::path resources() const { return dir_ / "Contents" / "Resources"; }
  fs::path binaries_dir() const { return resources() / "binaries" / "llama"; }
  fs::path executable() const {
    return binaries_dir() / runtime::expected_sidecar_binary_name("llama-server");
  }
  fs::path model() const { return dir_ / "models" / "model-q4.gguf"; }
  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path record_file() const { return dir_ / "record.json"; }

  // Writes the script the fake server reads; "record" is always set.
  void script(nlohmann::json script) const {
    script["record"] = record_file().string();
    std::ofstream(executable().string() + ".json") << script.dump();
  }

  // What the last started server saw: {"argv": [...], "env": {...}}.
  nlohmann::json record() const {
    std::ifstream in(record_file());
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Paths of the requests the fake refused for a missing or wrong key.
  std::vector<std::string> rejected() const {
    std::ifstream in(record_file().string() + ".rejected");
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    return paths;
  }

  std::vector<runtime::SidecarRecord> registry() const {
    auto path = runtime::registry_path(app_);
    EXPECT_TRUE(path.has_value());
    auto file = runtime::read_registry(*path);
    EXPECT_TRUE(file.has_value());
    return file ? file->records : std::vector<runtime::SidecarRecord>{};
  }

  // Waits (bounded) until `pred` holds.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  const platform::shell::AppHandle& app() const { return app_; }
  platform::shell::RecordingEventSink& events() { return *events_; }

 private:
  ::zarvo::testing::TempDir dir_{"zarvo-llm"};
  std::shared_ptr<platform::shell::RecordingEventSink> events_ =
      std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app_;
};

}  // namespace zarvo::llm::testing
