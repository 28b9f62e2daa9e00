// The ostrevane program run as a child: its command line, its exit statuses
// and the failures that must leave nothing behind.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite/connection.h"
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
  command.env("XDG_DATA_HOME", (cwd / "xdg-data").string());
  command.env("XDG_CACHE_HOME", (cwd / "xdg-cache").string());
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

// The report never lands on the video, and an output that cannot be written
// fails before anything of the run (its data directory) exists.
TEST(OstrevaneProgramTest, OutputThatIsTheVideoOrUnusableFailsBeforeTheRun) {
  testing::TempDir dir("ostrevane-output");
  const fs::path video = dir / "clip.mp4";
  testing::write_file(video, "the video");
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "folder.json");
  fs::create_symlink(video, dir / "link.mp4");
  fs::create_hard_link(video, dir / "hard.mp4");
  const std::string same = " is the benchmark video " + video.string();
  struct Case {
    std::string output;
    std::string err_start;
  };
  const Case cases[] = {
      {video.string(), "The output JSON " + video.string() + same},
      {(dir / "sub" / ".." / "clip.mp4").string(), "The output JSON " + (dir / "sub" / ".." / "clip.mp4").string() + same},
      {"clip.mp4", "The output JSON clip.mp4" + same},  // relative to the working folder
      {(dir / "link.mp4").string(), "The output JSON " + (dir / "link.mp4").string() + same},
      {(dir / "hard.mp4").string(), "The output JSON " + (dir / "hard.mp4").string() + same},
      {(dir / "clip.mp4" / "report.json").string(),
       "Failed to create output directory for " + (dir / "clip.mp4" / "report.json").string() + ": "},
      {(dir / "folder.json").string(), "Failed to write benchmark output JSON " + (dir / "folder.json").string() + ": "},
  };
  for (const Case& c : cases) {
    ChildRun run = run_ostrevane_child(
        {"--video-path", video.string(), "--app-data-dir", (dir / "data").string(), "--output-json", c.output},
        dir.path());
    EXPECT_EQ(run.code, 1) << c.output;
    EXPECT_THAT(run.err, ::testing::StartsWith(c.err_start)) << c.output;
    EXPECT_THAT(run.err, ::testing::EndsWith("\n"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testing::read_file(video), "the video");
    EXPECT_FALSE(fs::exists(dir / "data")) << c.output;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.mp4"));
  // Nothing is left of the check that the output's folder takes files.
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  EXPECT_TRUE(fs::is_empty(dir / "folder.json"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 5u);
}

// Runs the production pipeline on a short generated clip with stand-in
// image-text files: the whole report is written, or, with no image-text
// model at all, the run fails before any report.
class OstrevaneRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clip = platform::process::Command("ffmpeg")
                    .args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=duration=4:size=320x180:rate=10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                           (dir_ / "clip.mp4").string()})
                    .run();
    ASSERT_TRUE(clip && clip->status.success()) << (clip ? clip->stderr_data : clip.error().message());
  }

  ChildRun run(const fs::path& models, const std::optional<fs::path>& overrides) {
    platform::process::Command command(ZARVO_OSTREVANE);
    command.args({"--video-path", (dir_ / "clip.mp4").string(), "--app-data-dir", (dir_ / "data").string(),
                  "--output-json", (dir_ / "out" / "report.json").string()});
    command.current_dir(dir_.path());
    // The shell's own folders (proxies, thumbnails) stay in the test's folder.
    command.env("XDG_DATA_HOME", (dir_ / "xdg-data").string());
    command.env("XDG_CACHE_HOME", (dir_ / "xdg-cache").string());
    command.env("ZARVO_EXTERNAL_INGESTION_WORKER", "");
    command.env("ZARVO_WORKER_MODEL_CACHE", models.string());
    if (overrides) {
      command.env("ZARVO_MODEL_DIGEST_OVERRIDES", overrides->string());
    } else {
      command.env_remove("ZARVO_MODEL_DIGEST_OVERRIDES");
    }
    auto output = command.run();
    EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
    if (!output) return {};
    return {output->status.code().value_or(-1), output->stdout_data, output->stderr_data};
  }

  testing::TempDir dir_{"ostrevane-run"};
};

TEST_F(OstrevaneRunTest, DotDotPathFailsAfterTheEngineWasBuilt) {
  const std::string dotdot = (dir_.path() / "..").string();
  ChildRun failed = run_ostrevane_child({"--video-path", dotdot, "--app-data-dir", (dir_ / "data").string(),
                                         "--output-json", (dir_ / "report.json").string()},
                                        dir_.path());
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, ::testing::EndsWith("Benchmark video path has no valid file name: " + dotdot + "\n"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "workspaces"));
  EXPECT_FALSE(fs::exists(dir_ / "report.json"));
}

TEST_F(OstrevaneRunTest, NoImageTextModelFailsWithoutAReport) {
  fs::create_directories(dir_ / "models");
  ChildRun failed = run(dir_ / "models", std::nullopt);
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, ::testing::HasSubstr("Benchmark ingestion failed: Failed to ensure SigLIP model availability: "));
  EXPECT_THAT(failed.out, ::testing::Not(::testing::HasSubstr("ostrevane completed")));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // The failed run is settled: its video row says so, and no proxy of it is
  // left in the shell's data folder.
  std::vector<fs::path> dbs;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
    if (entry.path().filename() == "zarvo.db") dbs.push_back(entry.path());
  }
  ASSERT_EQ(dbs.size(), 1u);
  auto conn = db::sqlite::Connection::open(dbs.front(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto statuses = (*conn)->fetch_all("SELECT status FROM videos");
  ASSERT_TRUE(statuses) << statuses.error().message();
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ(statuses->front().get<std::string>(std::size_t{0}).value(), "failed");
  if (fs::exists(dir_ / "xdg-data")) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg-data")) {
      EXPECT_NE(entry.path().parent_path().filename(), "proxies") << entry.path();
    }
  }
}

}  // namespace
}  // namespace zarvo::engine
