// The ostrevane program run as a child: its command line, its exit statuses
// and the failures that must leave nothing behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/bench_cli.h"
#include "platform/process/command.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

ChildRun run_ostrevane_child(const std::vector<std::string>& args, const fs::path& cwd) {
  platform::process::Command command(ZARVO_OSTREVANE);
  for (const auto& a : args) command.arg(a);
  command.current_dir(cwd);
  command.env_remove("ZARVO_APP_DATA_DIR");
  auto output = command.run();
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
  if (!output) return {};
  return {output->status.code().value_or(-1), output->stdout_data, output->stderr_data};
}

TEST(OstrevaneProgramTest, CommandLineEdges) {
  testing::TempDir dir("ostrevane-cli");
  const std::string data = (dir / "data").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string usage = kOstrevaneUsage;
  const Case cases[] = {
      {{}, 1, "", "Missing --video-path\n"},
      {{"--help"}, 0, usage, ""},
      {{"--video-path", "/v", "-h", "stray"}, 0, usage, ""},
      {{"--video-path", "/v"}, 1, "", "Missing --app-data-dir\n"},
      {{"--video-path", "/v", "--app-data-dir", data}, 1, "", "Missing --output-json\n"},
      {{"--video-path"}, 1, "", "Missing value for --video-path\n"},
      {{"--mode", "Warm"}, 1, "", "Unsupported --mode value 'Warm'; expected 'cold' or 'warm'\n"},
      {{"stray"}, 1, "", "Unknown argument 'stray'\n"},
      // "--help" right after "--video-path" is the path; "--mode" after
      // "--output-json" is the output path.
      {{"--video-path", "--help", "--app-data-dir", data, "--output-json", "--mode"},
       1, "", "Benchmark video path must be absolute: --help\n"},
      {{"--video-path", "clip.mp4", "--app-data-dir", data, "--output-json", "o.json", "--mode", "warm", "--mode",
        "cold"},
       1, "", "Benchmark video path must be absolute: clip.mp4\n"},
      {{"--video-path", (dir / "missing.mp4").string(), "--app-data-dir", data, "--output-json", "o.json"},
       1, "", "Benchmark video path does not exist: " + (dir / "missing.mp4").string() + "\n"},
  };
  for (const Case& c : cases) {
    ChildRun run = run_ostrevane_child(c.args, dir.path());
    EXPECT_EQ(run.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
    // None of these gets as far as creating the data directory or a report.
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_FALSE(fs::exists(dir / "o.json"));
    EXPECT_FALSE(fs::exists(dir / "--mode"));
  }
}

TEST(OstrevaneProgramTest, CandidateFileErrorsComeBeforeTheRun) {
  testing::TempDir dir("ostrevane-candidate");
  testing::write_file(dir / "clip.mp4", "not a video");
  testing::write_file(dir / "bad.json", "{\"siglipBatchSize\": \"many\"}");
  testing::write_file(dir / "report.json", "earlier");
  const auto base = std::vector<std::string>{"--video-path", (dir / "clip.mp4").string(), "--app-data-dir",
                                             (dir / "data").string(), "--output-json", (dir / "report.json").string(),
                                             "--candidate-json"};
  auto with = [&](const fs::path& candidate) {
    auto args = base;
    args.push_back(candidate.string());
    return args;
  };
  ChildRun missing = run_ostrevane_child(with(dir / "none.json"), dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, ::testing::StartsWith("Failed to read candidate JSON " + (dir / "none.json").string() + ": "));
  EXPECT_THAT(missing.err, ::testing::EndsWith("\n"));
  ChildRun bad = run_ostrevane_child(with(dir / "bad.json"), dir.path());
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, ::testing::StartsWith("Failed to parse candidate JSON " + (dir / "bad.json").string() + ": "));
  EXPECT_EQ(missing.out + bad.out, "");
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_EQ(testing::read_file(dir / "report.json"), "earlier");
}

}  // namespace
}  // namespace zarvo::engine
