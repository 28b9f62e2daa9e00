// The ostrevane program run as a child: its command line, its exit statuses
// and the failures that must leave nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite/connection.h"
#include "engine/bench_cli.h"
#include "platform/process/command.h"
#include "storage/workspace_types.h"
#include "support/files.h"
#include "support/grown_pictures.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The child sees none of the variables that name its inputs unless the
// case gives them.
ChildRun run_ostrevane_child(const std::vector<std::string>& args, const fs::path& cwd, const EnvList& env = {}) {
  platform::process::Command command(ZARVO_OSTREVANE);
  for (const auto& a : args) command.arg(a);
  command.current_dir(cwd);
  command.env_remove("ZARVO_APP_DATA_DIR");
  command.env_remove("ZARVO_MODEL_DIGEST_OVERRIDES");
  command.env_remove("ZARVO_EXTERNAL_INGESTION_WORKER");
  command.env_remove("ZARVO_WORKER_MODEL_CACHE");
  command.env("XDG_DATA_HOME", (cwd / "xdg-data").string());
  command.env("XDG_CACHE_HOME", (cwd / "xdg-cache").string());
  for (const auto& [name, value] : env) command.env(name, value);
  command.timeout(std::chrono::minutes(5));
  auto output = command.run();
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
  if (!output) return {};
  return {output->status.code().value_or(-1), output->stdout_data, output->stderr_data};
}

// Every entry under `root` with its content (files) or link target, so that
// a run that created, replaced or removed anything shows.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    std::string what = "folder";
    if (it->is_symlink()) {
      what = "link to " + fs::read_symlink(path).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      what = testing::read_file(path);
    } else if (!it->is_directory()) {
      what = "special";
    }
    tree[fs::relative(path, root).string()] = what;
  }
  return tree;
}

// A short clip, made with ffmpeg: `inputs` are its lavfi sources.
void make_clip(const fs::path& path, const std::vector<std::string>& inputs) {
  platform::process::Command ffmpeg("ffmpeg");
  ffmpeg.args({"-hide_banner", "-loglevel", "error", "-y"});
  for (const std::string& input : inputs) ffmpeg.args({"-f", "lavfi", "-i", input});
  ffmpeg.args({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "1", path.string()});
  auto made = ffmpeg.run();
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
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
  // A command line that cannot be used exits 2 with the usage's first line
  // after the error, a run that failed 1.
  const std::string usage_line = "\n" + usage.substr(0, usage.find('\n') + 1);
  const Case cases[] = {
      {{}, 2, "", "Missing --video-path" + usage_line},
      {{"--help"}, 0, usage, ""},
      {{"--video-path", "/v", "-h", "stray"}, 0, usage, ""},
      {{"--video-path", "/v"}, 2, "", "Missing --app-data-dir" + usage_line},
      {{"--video-path", "/v", "--app-data-dir", data}, 2, "", "Missing --output-json" + usage_line},
      {{"--video-path"}, 2, "", "Missing value for --video-path" + usage_line},
      {{"--mode", "Warm"}, 2, "", "Unsupported --mode value 'Warm'; expected 'cold' or 'warm'" + usage_line},
      {{"--mode=hot"}, 2, "", "Unsupported --mode value 'hot'; expected 'cold' or 'warm'" + usage_line},
      {{"stray"}, 2, "", "Unknown argument 'stray'" + usage_line},
      {{"--verbose=1"}, 2, "", "Unknown argument '--verbose=1'" + usage_line},
      // A relative library folder is a command line that cannot be used,
      // whatever the video path is.
      {{"--video-path", "/v", "--app-data-dir", "data", "--output-json", "o.json"},
       2, "", "Benchmark app data dir must be absolute: data" + usage_line},
      {{"--video-path=clip.mp4", "--app-data-dir=data", "--output-json=o.json"},
       2, "", "Benchmark app data dir must be absolute: data" + usage_line},
      // "--help" right after "--video-path" is the path; "--mode" after
      // "--output-json" is the output path.
      {{"--video-path", "--help", "--app-data-dir", data, "--output-json", "--mode"},
       1, "", "Benchmark video path must be absolute: --help\n"},
      {{"--video-path", "clip.mp4", "--app-data-dir", data, "--output-json", "o.json", "--mode", "warm", "--mode",
        "cold"},
       1, "", "Benchmark video path must be absolute: clip.mp4\n"},
      // "--name=value" is "--name value".
      {{"--video-path=clip.mp4", "--app-data-dir=" + data, "--output-json=o.json", "--mode=warm"},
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
  // One line on standard output, whatever else is on the command line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"--video-path", "/v", "--version", "stray"}}) {
    ChildRun run = run_ostrevane_child(args, dir.path());
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(std::regex_match(run.out, std::regex("ostrevane [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(dir / "data"));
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

// The report never lands among the library's files or the application's,
// never replaces another input, and replaces an existing file only when it
// is an earlier report: each refusal is one line before anything of the run
// exists, and nothing anywhere in the folder changes.
TEST(OstrevaneProgramTest, OutputAmongTheLibraryOrOverAnotherFileIsRefused) {
  testing::TempDir dir("ostrevane-library");
  const fs::path data = dir / "data";
  const fs::path workspaces = data / "workspaces";
  const fs::path library = workspaces / "default";
  fs::create_directories(library / "lancedb");
  testing::write_file(library / "zarvo.db", "the library's database");
  testing::write_file(library / "lancedb" / "vector_store.sqlite", "the library's vectors");
  storage::WorkspaceRegistry registry = storage::default_registry();
  storage::WorkspaceSummary external = storage::default_workspace_summary();
  external.id = "elsewhere";
  external.storage_kind = storage::WorkspaceStorageKind::External;
  external.storage_root = (dir / "elsewhere").string();
  registry.workspaces.push_back(external);
  testing::write_file(workspaces / "registry.json", storage::registry_to_json(registry));
  fs::create_directories(dir / "elsewhere");
  testing::write_file(dir / "elsewhere" / "zarvo.db", "another workspace's database");
  fs::create_directory_symlink(workspaces, dir / "library-link");
  testing::write_file(dir / "candidate.json", "{}");
  fs::create_hard_link(dir / "candidate.json", dir / "candidate-link.json");
  testing::write_file(dir / "digests.json", "{}");
  fs::create_directories(dir / "models");
  testing::write_file(dir / "models" / "model.onnx", "a model");
  const fs::path shell_data = dir / "xdg-data" / "com.trevanok.zarvo";
  fs::create_directories(shell_data / "proxies");
  testing::write_file(dir / "notes.txt", "the user's notes");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  testing::write_file(dir / "clip.mp4", "not a video");
  testing::write_file(dir / "other-library" / "zarvo.db.hold", "");
  testing::write_file(dir / "empty.json", "");
  const EnvList env = {{"ZARVO_MODEL_DIGEST_OVERRIDES", (dir / "digests.json").string()},
                       {"ZARVO_EXTERNAL_INGESTION_WORKER", ""},
                       {"ZARVO_WORKER_MODEL_CACHE", (dir / "models").string()}};
  auto run_with_output = [&](const fs::path& output) {
    return run_ostrevane_child({"--video-path", (dir / "clip.mp4").string(), "--app-data-dir", data.string(),
                                "--output-json", output.string(), "--candidate-json", (dir / "candidate.json").string()},
                               dir.path(), env);
  };
  auto lies_in = [](const fs::path& output, const std::string& what, const fs::path& folder) {
    return "The output JSON " + output.string() + " lies in " + what + " " + folder.string() +
           "; write the report outside it\n";
  };
  auto is_input = [](const fs::path& output, const std::string& what, const fs::path& input) {
    return "The output JSON " + output.string() + " is " + what + " " + input.string() +
           "; the report never replaces its input\n";
  };
  auto not_a_report = [](const fs::path& output, const std::string& why) {
    return "The output JSON " + output.string() + " is an existing file that is not an ostrevane report (" + why +
           "); the report replaces only an earlier report\n";
  };
  struct Case {
    fs::path output;
    std::string err;
  };
  const std::string in_workspaces = "the library's workspaces folder";
  const Case cases[] = {
      {library / "zarvo.db", lies_in(library / "zarvo.db", in_workspaces, workspaces)},
      {library / "lancedb" / "vector_store.sqlite",
       lies_in(library / "lancedb" / "vector_store.sqlite", in_workspaces, workspaces)},
      {workspaces / "report.json", lies_in(workspaces / "report.json", in_workspaces, workspaces)},
      {dir / "library-link" / "default" / "zarvo.db",
       lies_in(dir / "library-link" / "default" / "zarvo.db", in_workspaces, workspaces)},
      {dir / "elsewhere" / "zarvo.db",
       lies_in(dir / "elsewhere" / "zarvo.db", "the library's workspace", dir / "elsewhere")},
      {data / "zarvo.db", lies_in(data / "zarvo.db", "the library's older layout entry", data / "zarvo.db")},
      {shell_data / "proxies" / "report.json",
       lies_in(shell_data / "proxies" / "report.json", "the application's data folder", shell_data)},
      {dir / "models" / "report.json", lies_in(dir / "models" / "report.json", "the models folder", dir / "models")},
      {dir / "candidate.json", is_input(dir / "candidate.json", "the candidate JSON", dir / "candidate.json")},
      {dir / "candidate-link.json",
       is_input(dir / "candidate-link.json", "the candidate JSON", dir / "candidate.json")},
      {dir / "digests.json", is_input(dir / "digests.json", "the model digest override file", dir / "digests.json")},
      {dir / "notes.txt", not_a_report(dir / "notes.txt", "its content is not a report")},
      {dir / "pipe.json", not_a_report(dir / "pipe.json", "not a regular file")},
      // Another library's hold file is empty, and so is a file a user made
      // with touch: neither is an earlier report.
      {dir / "other-library" / "zarvo.db.hold",
       not_a_report(dir / "other-library" / "zarvo.db.hold", "an empty file, which this program never leaves")},
      {dir / "empty.json", not_a_report(dir / "empty.json", "an empty file, which this program never leaves")},
  };
  const auto before = tree_of(dir.path());
  for (const Case& c : cases) {
    ChildRun run = run_with_output(c.output);
    EXPECT_EQ(run.code, 1) << c.output;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(tree_of(dir.path()), before) << c.output;
  }

  // Beside the library or over an earlier report the output passes: the run
  // goes on to the video (here no video at all).
  testing::write_file(dir / "earlier.json",
                      R"({"videoPath": "/v.mp4", "appDataDir": "/d", "videoId": "x", "mode": "cold", "queryReports": []})");
  for (const fs::path& output : {data / "report.json", dir / "earlier.json"}) {
    ChildRun run = run_with_output(output);
    EXPECT_EQ(run.code, 1) << output;
    EXPECT_THAT(run.err, ::testing::StartsWith("Benchmark video path is not a video file: " +
                                               (dir / "clip.mp4").string()))
        << output;
  }
  EXPECT_FALSE(fs::exists(data / "report.json"));
  EXPECT_EQ(testing::read_file(dir / "empty.json"), "");
}

// Paths that name a folder, or a file of /proc, are refused before the run
// (which takes minutes with real models) in one line: no data directory is
// made, and no folder the path names.
TEST(OstrevaneProgramTest, OutputsThatNameNoFileAreRefusedBeforeTheRun) {
  testing::TempDir dir("ostrevane-no-file");
  make_clip(dir / "clip.mp4", {"testsrc=duration=1:size=160x90:rate=10"});
  const auto names_folder = [](const std::string& output, const std::string& example) {
    return "The output JSON " + output + " names a folder, not a file; give the report's file name, for example " +
           example + "\n";
  };
  struct Case {
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"newdir/", names_folder("newdir/", "newdir/report.json")},
      {(dir / "f.json/").string(), names_folder((dir / "f.json/").string(), (dir / "f.json" / "report.json").string())},
      {"/proc/self/fd/1", "The output JSON /proc/self/fd/1 lies in /proc/self/fd, a kernel file system that holds "
                          "no files; write the report elsewhere\n"},
      {"/proc/self/fd/999/r.json", "The output JSON /proc/self/fd/999/r.json lies in /proc/self/fd, a kernel file "
                                   "system that holds no files; write the report elsewhere\n"},
  };
  const auto before = tree_of(dir.path());
  for (const Case& c : cases) {
    ChildRun run = run_ostrevane_child(
        {"--video-path", (dir / "clip.mp4").string(), "--app-data-dir", (dir / "data").string(), "--output-json",
         c.output},
        dir.path());
    EXPECT_EQ(run.code, 1) << c.output;
    EXPECT_THAT(run.err, ::testing::StartsWith(c.err)) << c.output;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(tree_of(dir.path()), before) << c.output;
  }
}

// A bind mount of a library folder elsewhere is the same folder: a report
// path through it is refused as one inside the library. Run in a mount
// namespace of its own (unshare), so the mount goes with the process.
TEST(OstrevaneProgramTest, ABindMountOfTheLibraryIsInsideTheLibrary) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  auto probe = platform::process::Command("unshare").args({"-m", "true"}).run();
  if (!probe || !probe->status.success()) GTEST_SKIP() << "unshare -m is not allowed here";
  testing::TempDir dir("ostrevane-bind");
  const fs::path data = dir / "data";
  const fs::path library = data / "workspaces" / "default";
  testing::write_file(library / "zarvo.db", "the library's database");
  fs::create_directories(library / "lancedb");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "lance-out");
  testing::write_file(dir / "clip.mp4", "not a video");
  struct Case {
    fs::path source;
    fs::path mount_point;
    fs::path output;
  };
  const Case cases[] = {
      {library, dir / "out", dir / "out" / "zarvo.db"},
      {library / "lancedb", dir / "lance-out", dir / "lance-out" / "report.json"},
      {data / "workspaces", dir / "out", dir / "out" / "default" / "new" / "report.json"},
  };
  const auto before = tree_of(dir.path());
  for (const Case& c : cases) {
    platform::process::Command command("unshare");
    command.args({"-m", "--propagation", "private", "sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                  "sh", c.source.string(), c.mount_point.string(), ZARVO_OSTREVANE, "--video-path",
                  (dir / "clip.mp4").string(), "--app-data-dir", data.string(), "--output-json", c.output.string()});
    command.current_dir(dir.path());
    command.env_remove("ZARVO_APP_DATA_DIR");
    command.env("XDG_DATA_HOME", (dir / "xdg-data").string());
    command.env("XDG_CACHE_HOME", (dir / "xdg-cache").string());
    command.timeout(std::chrono::minutes(2));
    auto output = command.run();
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->status.code(), 1) << c.output << "\n" << output->stderr_data;
    EXPECT_EQ(output->stderr_data, "The output JSON " + c.output.string() +
                                       " lies in the library's workspaces folder " + (data / "workspaces").string() +
                                       "; write the report outside it\n");
    EXPECT_EQ(tree_of(dir.path()), before) << c.output;
  }
}

// A path that is no video is refused in one line before the engine starts:
// nothing is stored (no data directory, no shell folders) and no report is
// written. (A data directory that is not absolute is a usage error, above.)
TEST(OstrevaneProgramTest, InputsTheRunCannotUseAreRefusedBeforeItStarts) {
  testing::TempDir dir("ostrevane-inputs");
  fs::create_directories(dir / "folder.mp4");
  testing::write_file(dir / "text.mp4", "this is text, not a video\n");
  make_clip(dir / "clip.mp4", {"testsrc=duration=1:size=160x90:rate=10"});
  make_clip(dir / "sound.mp4", {"sine=frequency=440:duration=1"});
  // Pictures past the bound, stated by an H.264 parameter set and by a
  // Motion JPEG picture's own header: both refused in the same words.
  fs::create_directories(dir / "large");
  const fs::path h264 = testing::grown_pictures_clip(dir / "large", "ffmpeg", 8208, 8208, /*grown_only=*/true);
  const fs::path mjpeg = testing::mjpeg_stated_size_clip(dir / "large", "ffmpeg", "avi", 16000, 16000);
  const auto too_large = [](const std::string& size, const fs::path& video) {
    return "The video is refused: pictures of " + size + " are larger than the 8192x8192 a video may have here "
           "(damaged or hostile parameter sets) (" + video.string() + "); nothing was stored for it\n";
  };
  const std::string data = (dir / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
    std::string err_end;
  };
  auto args = [&](const fs::path& video, const std::string& app_data) {
    return std::vector<std::string>{"--video-path", video.string(), "--app-data-dir", app_data, "--output-json",
                                    (dir / "report.json").string()};
  };
  const std::string not_regular = "Benchmark video path is not a regular file: ";
  const Case cases[] = {
      {args(dir / "folder.mp4", data), not_regular + (dir / "folder.mp4").string() + "\n", ""},
      {args(dir.path() / "..", data), not_regular + (dir.path() / "..").string() + "\n", ""},
      {args("/dev/null", data), not_regular + "/dev/null\n", ""},
      {args(dir / "text.mp4", data),
       "Benchmark video path is not a video file: " + (dir / "text.mp4").string() +
           " (ffprobe: Invalid data found when processing input)\n",
       ""},
      {args(dir / "sound.mp4", data), "Benchmark video path has no video stream: " + (dir / "sound.mp4").string() + "\n",
       ""},
      {args(h264, data), too_large("8208x8208", h264), ""},
      {args(mjpeg, data), too_large("16000x16000", mjpeg), ""},
  };
  const auto before = tree_of(dir.path());
  for (const Case& c : cases) {
    ChildRun run = run_ostrevane_child(c.args, dir.path());
    EXPECT_EQ(run.code, 1) << c.args[1];
    EXPECT_THAT(run.err, ::testing::StartsWith(c.err_start));
    EXPECT_THAT(run.err, ::testing::EndsWith(c.err_end.empty() ? "\n" : c.err_end));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(tree_of(dir.path()), before) << c.args[1];
  }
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

TEST_F(OstrevaneRunTest, NoImageTextModelFailsWithoutAReport) {
  fs::create_directories(dir_ / "models");
  ChildRun failed = run(dir_ / "models", std::nullopt);
  EXPECT_EQ(failed.code, 1);
  // Found before any work: every file of both models named, and the folder.
  EXPECT_THAT(failed.err, ::testing::HasSubstr("\n8 model files the run needs are not in " + (dir_ / "models").string() +
                                               " and could not be downloaded ("));
  EXPECT_THAT(failed.err, ::testing::HasSubstr("\n  siglip2-base-patch16-256/vision_model.onnx (siglip2-base-256): "
                                               "missing\n"));
  EXPECT_THAT(failed.out, ::testing::Not(::testing::HasSubstr("ostrevane completed")));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // Nothing was stored for the video, and no proxy of it is left in the
  // shell's data folder.
  std::vector<fs::path> dbs;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
    if (entry.path().filename() == "zarvo.db") dbs.push_back(entry.path());
  }
  ASSERT_EQ(dbs.size(), 1u);
  auto conn = db::sqlite::Connection::open(dbs.front(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto statuses = (*conn)->fetch_all("SELECT status FROM videos");
  ASSERT_TRUE(statuses) << statuses.error().message();
  EXPECT_EQ(statuses->size(), 0u);
  if (fs::exists(dir_ / "xdg-data")) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg-data")) {
      EXPECT_NE(entry.path().parent_path().filename(), "proxies") << entry.path();
    }
  }
}

}  // namespace
}  // namespace zarvo::engine
