// External data locations of ONNX models, wherever in the model a tensor
// sits: only plain relative paths inside the model's folder pass.
#include "ai/onnx/external_data.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system/command_runner.h"

namespace zarvo::ai::onnx {
namespace {

namespace fs = std::filesystem;

fs::path make_model(const std::string& place, const std::string& location) {
  static int serial = 0;
  const fs::path out =
      fs::path(ZARVO_TEST_BINARY_DIR) / fmt::format("{}_external_{}_{}.onnx", ::getpid(), place, serial++);
  platform::system::SystemCommandRunner runner;
  auto run = runner.run({ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_external_data_onnx.py",
                         out.string(), place, location},
                        std::chrono::seconds(120));
  EXPECT_TRUE(run && run->success()) << "fixture script failed (python3-onnx installed?): "
                                     << (run ? run->stderr_data : run.error().message());
  return out;
}

TEST(ExternalDataLocations, EveryTensorPlaceIsChecked) {
  const char* tensor_of[][2] = {{"initializer", "w"}, {"subgraph", "w"}, {"constant", "k"}, {"sparse", "s"}};
  for (const auto& [place, tensor] : tensor_of) {
    for (const char* location : {"/etc/passwd", "../weights.bin", "data/../../weights.bin", "./w.bin", ""}) {
      const fs::path model = make_model(place, location);
      Status checked = check_external_data_locations(model);
      fs::remove(model);
      ASSERT_FALSE(checked.has_value()) << place << " " << location;
      EXPECT_EQ(checked.error().message(),
                fmt::format("External data location '{}' of tensor '{}' leaves the model folder", location, tensor));
    }
    for (const char* location : {"weights.bin", "data/weights.bin"}) {
      const fs::path model = make_model(place, location);
      Status checked = check_external_data_locations(model);
      fs::remove(model);
      EXPECT_TRUE(checked.has_value()) << place << " " << location << ": " << checked.error().message();
    }
  }
}

TEST(ExternalDataLocations, WhatIsNotAModelIsLeftToTheRuntime) {
  // Missing files, truncated or garbage bytes: the runtime refuses them with
  // its own message, so the check lets them pass.
  EXPECT_TRUE(check_external_data_locations("/nonexistent/model.onnx").has_value());
  EXPECT_TRUE(check_external_data_locations_in("").has_value());
  EXPECT_TRUE(check_external_data_locations_in(std::string("\x3a\xff\xff", 3)).has_value());
  // Subgraphs nested past the protobuf library's own limit are refused
  // outright rather than walked (graph -> node -> attribute -> graph ...).
  auto field = [](int number, const std::string& body) {
    std::string out(1, static_cast<char>((number << 3) | 2));
    std::size_t length = body.size();
    do {
      const auto low = static_cast<char>(length & 0x7f);
      length >>= 7;
      out.push_back(static_cast<char>(low | (length ? 0x80 : 0)));
    } while (length);
    return out + body;
  };
  std::string graph;
  for (int i = 0; i < 40; ++i) graph = field(1, field(5, field(6, graph)));
  Status deep = check_external_data_locations_in(field(7, graph));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "Malformed ONNX model: messages nested deeper than 100");
}

}  // namespace
}  // namespace zarvo::ai::onnx
