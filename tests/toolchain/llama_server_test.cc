/*
 * Checks llama.cpp two ways: the bundled server runs as a child process and must print a version,
 * while the linked library is called inside the test process.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <llama.h>

#include "toolchain/run_child.h"

namespace {

TEST(LlamaTest, BundledServerReportsItsVersion) {
  const std::filesystem::path server = std::filesystem::path(ZARVO_BUNDLE_DIR) /
                                       "Contents/Resources/binaries/llama/"
                                       "llama-server-x86_64-unknown-linux-gnu";
  // Stops here with the path, since a failed spawn would show only status -1 and empty output.
  ASSERT_TRUE(std::filesystem::exists(server)) << server;
  auto run = zarvo::testing::run_child({server.string(), "--version"});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find("version:"), std::string::npos) << run.output;
}

TEST(LlamaTest, LibraryLinksInProcess) {
  llama_backend_init();
  EXPECT_NE(llama_print_system_info(), nullptr);
  llama_backend_free();
}

}  // namespace
