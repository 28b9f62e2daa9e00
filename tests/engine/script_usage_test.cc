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
#include <utility>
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
    for (const char* name : {"demo.sh", "setup.sh", "demo_layout.sh", "demo_examples.sh", "test.sh", "load_test.sh"}) {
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
  platform::process::Output run(const std::string& script, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    platform::process::Command command(::geteuid() == 0 ? "setpriv" : "bash");
    if (::geteuid() == 0) command.args({"--reuid=65534", "--regid=65534", "--clear-groups", "bash"});
    command.arg((scripts() / script).string());
    command.args(args);
    command.current_dir(work());
    command.env("HOME", home().string());
    command.env("ZARVO_DEPS_PREFIX", (dir_ / "deps").string());
    const char* path = std::getenv("PATH");
    command.env("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    for (const char* name : {"ZARVO_BUILD_DIR", "ZARVO_DEMO_REAL_MODELS", "XDG_RUNTIME_DIR", "CCACHE_DIR",
                             "ZARVO_BUILD_JOBS"}) {
      command.env_remove(name);
    }
    for (const auto& [name, value] : env) command.env(name, value);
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
      // Before any layout exists, and before the set-up and the build.
      {"demo_examples.sh", {"--help"}, "Usage: scripts/demo_examples.sh <folder>\n"},
      {"demo_examples.sh", {"-h"}, "Usage: scripts/demo_examples.sh <folder>\n"},
      {"test.sh", {"--help"}, "Usage: scripts/test.sh [-h|--help] [ctest arguments...]\n"},
      {"test.sh", {"-h"}, "Usage: scripts/test.sh [-h|--help] [ctest arguments...]\n"},
      {"load_test.sh", {"--help"}, "Usage: scripts/load_test.sh [-h|--help] [ctest arguments...]\n"},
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
      {"demo_examples.sh", {}, "demo_examples.sh: expected one folder"},
      {"demo_examples.sh", {"a", "b"}, "demo_examples.sh: expected one folder"},
      {"demo_examples.sh", {"--version"}, "demo_examples.sh: unknown option '--version'"},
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

// ZARVO_BUILD_JOBS that is not a count is refused in one line naming it,
// before anything runs (cmake would bury the cause in its whole usage).
TEST(ScriptUsage, ABadBuildJobsCountIsRefusedBeforeAnythingRuns) {
  for (const char* script : {"demo.sh", "test.sh"}) {
    for (const char* jobs : {"many", "0", "-4", "4x"}) {
      ScriptCheckout checkout({script});
      const auto ran = checkout.run(script, {}, {{"ZARVO_BUILD_JOBS", jobs}});
      const std::string shown = std::string(script) + " ZARVO_BUILD_JOBS=" + jobs;
      EXPECT_EQ(ran.status.code(), 2) << shown << "\n" << ran.stdout_data << ran.stderr_data;
      EXPECT_EQ(ran.stdout_data, "") << shown;
      EXPECT_EQ(ran.stderr_data, std::string(script) +
                                     ": ZARVO_BUILD_JOBS must be a whole number of 1 or more (the build's "
                                     "parallel jobs), not '" + jobs + "'\n")
          << shown;
      EXPECT_THAT(checkout.made(), ::testing::IsEmpty()) << shown;
    }
  }
}

// Runs demo.sh in `checkout`, whose layout step (a stand-in that fails) ends
// it after the build.
platform::process::Output run_demo_to_layout(const ScriptCheckout& checkout) {
  platform::process::Command command("bash");
  command.arg((checkout.scripts() / "demo.sh").string());
  command.current_dir(checkout.work());
  command.env("HOME", checkout.home().string());
  const char* path = std::getenv("PATH");
  command.env("PATH", checkout.bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
  for (const char* name : {"ZARVO_BUILD_DIR", "ZARVO_DEMO_REAL_MODELS", "XDG_RUNTIME_DIR", "CCACHE_DIR",
                           "ZARVO_BUILD_JOBS"}) {
    command.env_remove(name);
  }
  command.timeout(std::chrono::minutes(5));
  auto ran = command.run();
  EXPECT_TRUE(ran) << ran.error().message();
  return ran ? *ran : platform::process::Output{};
}

// ninja's "[done/total]" lines become progress lines on the console, the
// first at once, each with its count and share, while the full lines go to
// the build's log; the step's time ends it. ninja's check of the build files
// (its glob check, a CMake re-run), with a total of its own, and lines with
// nothing done yet are no progress: a build with nothing to do shows none.
TEST(ScriptUsage, TheDemoBuildStepShowsItsProgress) {
  const std::string build_line = "minutes the first time) ... ";
  struct Case {
    std::string label;
    std::string ninja;
    std::string shown;  // what follows the step's line on the console
  };
  const Case cases[] = {
      {"a build",
       "[1/4] Building CXX object a.o\n[2/4] Building CXX object b.o\n"
       "[3/4] Linking CXX executable x\n[4/4] Linking CXX executable y\n",
       "\n  build: 1 of 4 steps (25%) after "},
      {"nothing to build", "[0/2] Re-checking globbed directories...\nninja: no work to do.\n", "done in "},
      {"the build files changed",
       "[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n-- Configuring done\n"
       "[0/3] Building CXX object a.o\n[1/3] Building CXX object a.o\n[2/3] Building CXX object b.o\n"
       "[3/3] Linking CXX executable x\n",
       "\n  build: 1 of 3 steps (33%) after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptCheckout checkout({"demo.sh"}, /*failing=*/"demo_layout.sh", c.ninja);
    const auto ran = run_demo_to_layout(checkout);
    const std::string& out = ran.stdout_data;
    EXPECT_EQ(ran.status.code(), 1) << out << ran.stderr_data;
    const fs::path demo = checkout.build() / "demo";
    EXPECT_THAT(out, HasSubstr("[demo] 2/6 build: the five programs and demo_summary (log: " +
                               (demo / "build.log").string() + "; " + build_line + c.shown))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '%'), c.shown.find('%') == std::string::npos ? 0 : 1) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("(\n  | )done in [0-9.]+ s\n\\[demo\\] 3/6 models"))) << out;
    EXPECT_EQ(testing::read_file(demo / "build.log"), c.ninja);
    // Steps 3 and 4 name their logs too.
    EXPECT_THAT(out, HasSubstr("(scripts/demo_layout.sh; log: " + (demo / "layout.log").string() + ")"));
  }
}

// A step that fails ends its line in "failed"; what failed, and its log's
// last lines, go to standard error.
TEST(ScriptUsage, ADemoStepThatFailsIsReportedOnStandardError) {
  ScriptCheckout checkout({"demo.sh"}, /*failing=*/"demo_layout.sh");
  const auto ran = run_demo_to_layout(checkout);
  EXPECT_EQ(ran.status.code(), 1);
  const fs::path log = checkout.build() / "demo" / "layout.log";
  EXPECT_THAT(ran.stdout_data, ::testing::EndsWith("(scripts/demo_layout.sh; log: " + log.string() +
                                                   ") ... failed\n"));
  EXPECT_TRUE(std::regex_match(ran.stderr_data,
                               std::regex("\\[demo\\] 3/6 models and the 5-minute sample clip \\(scripts/demo_layout\\.sh; "
                                          "log: [^\n]*\\): failed after [0-9.]+ s; the last lines of [^\n]*layout\\.log:\n")))
      << ran.stderr_data;
}

}  // namespace
}  // namespace zarvo::engine
