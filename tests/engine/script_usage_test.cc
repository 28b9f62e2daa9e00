// The demo's scripts as a newcomer first tries them: "--help" prints the
// usage and does nothing else, an argument a script does not take is
// refused with exit status 2 before anything is made or removed, and the
// demo's build step shows its progress as it goes. Each script runs in a
// checkout of its own whose other steps are stand-ins that leave a mark
// when they run, so that a script that went on to its job shows.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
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
using ::testing::StartsWith;

void write_script(const fs::path& path, const std::string& text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Every entry under `root`, as paths relative to it.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry, root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A checkout whose scripts/ holds the real `real` scripts (linked) and, for
// every other script the demo runs, a stand-in that writes <name>.ran into
// marks/ and succeeds (`failing`: fails); bin/ holds a cmake that writes
// cmake.ran and, for "--build", prints `cmake_output`. Every folder is
// open to every user, so that the unprivileged user could make anything
// a script went on to make.
class ScriptCheckout {
 public:
  explicit ScriptCheckout(const std::vector<std::string>& real, const std::string& failing = "",
                          const std::string& cmake_output = "")
      : dir_("script-usage") {
    fs::create_directories(scripts());
    fs::create_directories(marks());
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(work());
    for (const char* name : {"demo.sh", "setup.sh", "demo_layout.sh", "demo_examples.sh"}) {
      if (std::find(real.begin(), real.end(), name) != real.end()) {
        fs::create_symlink(fs::path(ZARVO_SOURCE_ROOT) / "scripts" / name, scripts() / name);
      } else {
        write_script(scripts() / name, "#!/usr/bin/env bash\ntouch '" + (marks() / name).string() + ".ran'\nexit " +
                                           (name == failing ? "1" : "0") + "\n");
      }
    }
    // The scripts' helpers are never stand-ins.
    for (const char* helper : {"demo_digests.py", "folder_argument.sh"}) {
      fs::create_symlink(fs::path(ZARVO_SOURCE_ROOT) / "scripts" / helper, scripts() / helper);
    }
    testing::write_file(dir_ / "cmake-output.txt", cmake_output);
    write_script(bin() / "cmake", "#!/usr/bin/env bash\ntouch '" + (marks() / "cmake.ran").string() +
                                      "'\n[[ \"$1\" == --build ]] && cat '" + (dir_ / "cmake-output.txt").string() +
                                      "'\nexit 0\n");
    fs::permissions(dir_.path(), fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
    }
  }

  fs::path scripts() const { return dir_ / "checkout" / "scripts"; }
  fs::path build() const { return dir_ / "checkout" / "build"; }
  fs::path marks() const { return dir_ / "marks"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }
  // The working folder the scripts run in.
  fs::path work() const { return dir_ / "work"; }

  // Runs scripts/<script> with `args`, as the unprivileged user "nobody"
  // when the test runs as root: a setup.sh that went on to its job then
  // only says it needs root.
  platform::process::Output run(const std::string& script, const std::vector<std::string>& args) const {
    platform::process::Command command(::geteuid() == 0 ? "setpriv" : "bash");
    if (::geteuid() == 0) command.args({"--reuid=65534", "--regid=65534", "--clear-groups", "bash"});
    command.arg((scripts() / script).string());
    command.args(args);
    command.current_dir(work());
    command.env("HOME", home().string());
    command.env("ZARVO_DEPS_PREFIX", (dir_ / "deps").string());
    const char* path = std::getenv("PATH");
    command.env("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    for (const char* name : {"ZARVO_BUILD_DIR", "ZARVO_DEMO_REAL_MODELS", "XDG_RUNTIME_DIR", "CCACHE_DIR"}) {
      command.env_remove(name);
    }
    command.timeout(std::chrono::minutes(2));
    auto output = command.run();
    EXPECT_TRUE(output) << output.error().message();
    return output ? *output : platform::process::Output{};
  }

  // Everything the scripts could have made: the build folder, the marks,
  // the home folder, the working folder, the dependency folder.
  std::vector<std::string> made() const {
    std::vector<std::string> out;
    for (const fs::path& root : {build(), marks(), home(), work(), dir_ / "deps"}) {
      if (!fs::exists(root)) continue;
      for (const std::string& entry : entries(root)) out.push_back((root / entry).string());
      if (root == build() || root == dir_ / "deps") out.push_back(root.string());
    }
    return out;
  }

 private:
  testing::TempDir dir_;
};

TEST(ScriptUsage, HelpPrintsTheUsageAndDoesNothingElse) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::string usage_start;
  };
  const Case cases[] = {
      {"demo.sh", {"--help"}, "Usage: scripts/demo.sh [-h|--help]\n"},
      {"demo.sh", {"-h"}, "Usage: scripts/demo.sh [-h|--help]\n"},
      {"setup.sh", {"--help"}, "Usage: scripts/setup.sh [-h|--help]\n"},
      {"demo_layout.sh", {"--help"}, "Usage: scripts/demo_layout.sh <folder>\n"},
      {"demo_layout.sh", {"-h"}, "Usage: scripts/demo_layout.sh <folder>\n"},
  };
  for (const Case& c : cases) {
    ScriptCheckout checkout({c.script});
    const auto ran = checkout.run(c.script, c.args);
    EXPECT_EQ(ran.status.code(), 0) << c.script << " " << c.args[0] << "\n" << ran.stdout_data << ran.stderr_data;
    EXPECT_THAT(ran.stdout_data, StartsWith(c.usage_start)) << c.script;
    EXPECT_EQ(ran.stderr_data, "") << c.script;
    EXPECT_THAT(checkout.made(), ::testing::IsEmpty()) << c.script << " " << c.args[0];
  }
}

// Refused in one line with the usage after it, exit status 2, and nothing
// made: demo_layout.sh never builds a path to remove from such an argument.
TEST(ScriptUsage, ArgumentsAScriptDoesNotTakeAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {"demo.sh", {"--fast"}, "demo.sh: unknown argument '--fast' (it takes none)"},
      {"demo.sh", {"build"}, "demo.sh: unknown argument 'build' (it takes none)"},
      {"setup.sh", {"--prefix=/opt"}, "setup.sh: unknown argument '--prefix=/opt' (it takes none)"},
      {"demo_layout.sh", {}, "demo_layout.sh: expected one folder"},
      {"demo_layout.sh", {""}, "demo_layout.sh: expected one folder"},
      {"demo_layout.sh", {"a", "b"}, "demo_layout.sh: expected one folder"},
      {"demo_layout.sh", {"--version"}, "demo_layout.sh: unknown option '--version'"},
      {"demo_layout.sh", {"-rf"}, "demo_layout.sh: unknown option '-rf'"},
      {"demo_layout.sh", {"--help", "x"}, "demo_layout.sh: expected one folder"},
  };
  for (const Case& c : cases) {
    ScriptCheckout checkout({c.script});
    const auto ran = checkout.run(c.script, c.args);
    const std::string shown = c.script + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.status.code(), 2) << shown << "\n" << ran.stdout_data << ran.stderr_data;
    EXPECT_EQ(ran.stdout_data, "") << shown;
    EXPECT_THAT(ran.stderr_data, StartsWith(c.first_line + "\nUsage: ")) << shown;
    EXPECT_THAT(checkout.made(), ::testing::IsEmpty()) << shown;
  }
  // A file where the folder should be is refused, and stays as it was.
  ScriptCheckout checkout({"demo_layout.sh"});
  testing::write_file(checkout.work() / "notes", "the user's notes");
  fs::permissions(checkout.work() / "notes", fs::perms::all);
  const auto ran = checkout.run("demo_layout.sh", {"notes"});
  EXPECT_EQ(ran.status.code(), 2);
  EXPECT_EQ(ran.stderr_data, "demo_layout.sh: notes is not a folder\n");
  EXPECT_EQ(testing::read_file(checkout.work() / "notes"), "the user's notes");
  EXPECT_EQ(entries(checkout.work()), std::vector<std::string>{"notes"});
}

// ninja's "[done/total]" lines become progress lines on the console, the
// first at once, each with its count and share, while the full lines go to
// the build's log; the step's time ends it.
TEST(ScriptUsage, TheDemoBuildStepShowsItsProgress) {
  // The layout step (a stand-in that fails) ends the demo after the build.
  ScriptCheckout checkout({"demo.sh"}, /*failing=*/"demo_layout.sh",
                          "[1/4] Building CXX object a.o\n[2/4] Building CXX object b.o\n"
                          "[3/4] Linking CXX executable x\n[4/4] Linking CXX executable y\n");
  auto ran = [&] {
    platform::process::Command command("bash");
    command.arg((checkout.scripts() / "demo.sh").string());
    command.current_dir(checkout.work());
    command.env("HOME", checkout.home().string());
    const char* path = std::getenv("PATH");
    command.env("PATH", checkout.bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    for (const char* name : {"ZARVO_BUILD_DIR", "ZARVO_DEMO_REAL_MODELS", "XDG_RUNTIME_DIR", "CCACHE_DIR"}) {
      command.env_remove(name);
    }
    command.timeout(std::chrono::minutes(5));
    return command.run();
  }();
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string& out = ran->stdout_data;
  EXPECT_EQ(ran->status.code(), 1) << out << ran->stderr_data;
  const fs::path demo = checkout.build() / "demo";
  EXPECT_THAT(out, HasSubstr("[demo] 2/6 build: the five programs and demo_summary (log: " +
                             (demo / "build.log").string() + "; minutes the first time) ... \n"
                             "  build: 1 of 4 steps (25%) after "))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  done in [0-9.]+ s\n\\[demo\\] 3/6 models"))) << out;
  EXPECT_THAT(testing::read_file(demo / "build.log"), HasSubstr("[4/4] Linking CXX executable y\n"));
  // Steps 3 and 4 name their logs too.
  EXPECT_THAT(out, HasSubstr("(scripts/demo_layout.sh; log: " + (demo / "layout.log").string() + ")"));
}

}  // namespace
}  // namespace zarvo::engine
