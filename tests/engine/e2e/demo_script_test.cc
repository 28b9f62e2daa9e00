// scripts/demo.sh as a newcomer runs it, in a checkout whose build folder
// holds the built programs: every step from the first, with an empty home
// folder that must stay empty. The dependency setup and the build are the
// only steps stood in for (a setup.sh that does nothing and a cmake that
// does nothing: the programs are already built); the models, the clip, the
// examples' inputs (espeak-ng among them), the ostrevane run and the summary
// run for real.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::chrono::minutes kDemoLimit{30};

void write_script(const fs::path& path, const std::string& text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(DemoScript, LeavesNothingInTheHomeFolderFromTheFirstStepOn) {
  testing::TempDir dir("demo-script");
  const fs::path source(ZARVO_SOURCE_ROOT);
  const fs::path checkout = dir / "checkout";
  fs::create_directories(checkout / "scripts");
  fs::create_directories(checkout / "build");
  for (const char* script : {"demo.sh", "demo_layout.sh", "demo_examples.sh", "demo_digests.py",
                             "folder_argument.sh"}) {
    fs::create_symlink(source / "scripts" / script, checkout / "scripts" / script);
  }
  write_script(checkout / "scripts" / "setup.sh", "#!/usr/bin/env bash\nexit 0\n");
  // The stand-in generators live under tests/.
  fs::create_directory_symlink(source / "tests", checkout / "tests");
  fs::create_directory_symlink(ZARVO_BUNDLE_DIR, checkout / "build" / "bundle");
  fs::create_directory_symlink(fs::path(ZARVO_DEMO_SUMMARY).parent_path(), checkout / "build" / "programs");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  write_script(bin / "cmake", "#!/usr/bin/env bash\nexit 0\n");

  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "tmp");
  platform::process::Command command("bash");
  command.args({(checkout / "scripts" / "demo.sh").string()});
  command.current_dir(checkout);
  command.timeout(kDemoLimit);
  command.env("HOME", home.string());
  command.env("TMPDIR", (dir / "tmp").string());
  const char* path = std::getenv("PATH");
  command.env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  // As in a fresh login shell: nothing moves the tools' folders but the demo.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                           "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH", "ZARVO_BUILD_DIR",
                           "ZARVO_DEMO_REAL_MODELS", "ZARVO_APP_DATA_DIR", "ZARVO_EXTERNAL_INGESTION_WORKER",
                           "ZARVO_WORKER_MODEL_CACHE", "ZARVO_MODEL_DIGEST_OVERRIDES", "CCACHE_DIR"}) {
    command.env_remove(name);
  }
  auto output = command.run();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const std::string& out = output->stdout_data;
  ASSERT_EQ(output->status.code().value_or(-1), 0) << out << "\n" << output->stderr_data;

  // The speech clips were spoken, so espeak-ng ran with its sound library.
  const fs::path demo = checkout / "build" / "demo";
  EXPECT_TRUE(fs::exists(demo / "examples" / "speech" / "hello-en.wav"));
  EXPECT_THAT(out, HasSubstr("[demo] 6/6 summary"));
  EXPECT_THAT(out, HasSubstr("scene boundaries: "));
  EXPECT_THAT(out, HasSubstr("[demo] nothing new in your home folder"));
  std::vector<std::string> in_home;
  for (const auto& entry : fs::recursive_directory_iterator(home)) in_home.push_back(entry.path().string());
  EXPECT_THAT(in_home, ::testing::IsEmpty()) << out;
}

}  // namespace
}  // namespace zarvo::engine
