// scripts/setup.sh run by a user other than root, as the demo and the test
// command run it first: with every dependency in place it only looks and
// succeeds; with something missing it names what in one line, needing root
// only then, and writes nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// setup.sh as the unprivileged user "nobody" when the test runs as root,
// else as the test's own (unprivileged) user.
platform::process::Command unprivileged_setup(const fs::path& prefix) {
  const std::string script = (fs::path(ZARVO_SOURCE_ROOT) / "scripts" / "setup.sh").string();
  platform::process::Command command(::geteuid() == 0 ? "setpriv" : "bash");
  if (::geteuid() == 0) command.args({"--reuid=65534", "--regid=65534", "--clear-groups", "bash"});
  command.arg(script);
  command.env("ZARVO_DEPS_PREFIX", prefix.string());
  command.current_dir("/");
  command.timeout(std::chrono::minutes(2));
  return command;
}

TEST(SetupScript, NeedsRootOnlyToInstall) {
  // This machine has every dependency in the folder this build took them
  // from: nothing to install, so no root needed.
  const fs::path prefix(ZARVO_BUILT_DEPS_PREFIX);
  auto ready = unprivileged_setup(prefix).run();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->status.code(), 0) << ready->stdout_data << ready->stderr_data;
  EXPECT_EQ(ready->stdout_data,
            "[setup] dependencies ready under " + prefix.string() + " (nothing to install, so no root needed)\n");
  EXPECT_EQ(ready->stderr_data, "");

  // An empty dependency folder: the source-built dependencies are missing.
  testing::TempDir dir("setup-script");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path empty = dir / "deps";
  fs::create_directories(empty);
  auto missing = unprivileged_setup(empty).run();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status.code(), 1);
  EXPECT_EQ(missing->stdout_data, "");
  EXPECT_THAT(missing->stderr_data,
              StartsWith("setup.sh must run as root to install what is missing: onnxruntime 1.23.2, llama.cpp "
                         "(node-llama-cpp 3.22.3), tokenizer file gemma3 3.7.2"));
  EXPECT_EQ(std::count(missing->stderr_data.begin(), missing->stderr_data.end(), '\n'), 1) << missing->stderr_data;
  EXPECT_TRUE(fs::is_empty(empty));
}

}  // namespace
}  // namespace zarvo::engine
