// ostrevane's failures late in a run, made real: a model file of the user's
// that fails its digest check, a disk that fills up during the ingestion and
// a Ctrl-C (SIGINT) in the middle of it. Each ends with one line that names
// the cause (the long chain goes to the log) and leaves nothing the run
// could have removed itself. And a long encode, which is never silent.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "db/sqlite/connection.h"
#include "platform/process/child.h"
#include "platform/process/command.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "vector/store/store.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kVision[] = "siglip2-base-patch16-256/vision_model.onnx";

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The last line of a text, without its line break.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const auto at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

std::vector<std::string> entries_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(entry.path().string());
  return out;
}

// The stand-in models of the demo (scripts/demo_layout.sh), made once for
// the suite; a placeholder clip keeps the script from making its own.
class LateFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testing::TempDir("late-failures-models");
    testing::write_file(*shared_ / "sample-5min.mp4", "placeholder");
    auto laid = platform::process::Command("bash")
                    .args({(fs::path(ZARVO_SOURCE_ROOT) / "scripts" / "demo_layout.sh").string(), shared_->path().string()})
                    .env_remove("ZARVO_DEMO_REAL_MODELS")
                    .timeout(std::chrono::minutes(5))
                    .run();
    ASSERT_TRUE(laid && laid->status.success()) << (laid ? laid->stderr_data : laid.error().message());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // A copy of the stand-ins, which a run may move aside.
  fs::path models() {
    const fs::path copy = dir_ / "models";
    if (!fs::exists(copy)) fs::copy(*shared_ / "models", copy, fs::copy_options::recursive);
    return copy;
  }
  static fs::path overrides() { return *shared_ / "digest-overrides.json"; }

  // A clip of `seconds` seconds.
  void make_clip(const fs::path& path, int seconds, const std::string& size = "640x360") {
    const std::string duration = std::to_string(seconds);
    auto made = platform::process::Command("ffmpeg")
                    .args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=duration=" + duration + ":size=" + size + ":rate=30", "-f", "lavfi", "-i",
                           "sine=frequency=220:duration=" + duration, "-c:v", "libx264", "-preset", "ultrafast",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()})
                    .timeout(std::chrono::minutes(5))
                    .run();
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
  }

  // The run's folders: the library, the shell's data and cache folders and
  // the temporary folder, all under `base`.
  struct Run {
    fs::path base;
    // The report path; base/report.json when empty.
    fs::path output = {};
    fs::path app_data() const { return base / "app-data"; }
    fs::path shell_data() const { return base / "shell-data"; }
    fs::path proxies() const { return shell_data() / "com.trevanok.zarvo" / "proxies"; }
    fs::path tmp() const { return base / "tmp"; }
    fs::path report() const { return output.empty() ? base / "report.json" : output; }
  };

  // How the models folder is named: both variables as the README's
  // examples set them, the folder variable alone, or neither.
  enum class Folder { kBothVariables, kCacheVariableAlone, kNoVariable };

  platform::process::Command ostrevane(const Run& run, const fs::path& video, const fs::path& models,
                                       const std::optional<fs::path>& overrides,
                                       Folder folder = Folder::kBothVariables) {
    fs::create_directories(run.tmp());
    platform::process::Command command(ZARVO_OSTREVANE);
    command.args({"--video-path", video.string(), "--app-data-dir", run.app_data().string(), "--output-json",
                  run.report().string()});
    command.current_dir(dir_.path());
    command.env("XDG_DATA_HOME", run.shell_data().string());
    command.env("XDG_CACHE_HOME", (run.base / "shell-cache").string());
    command.env("TMPDIR", run.tmp().string());
    if (folder == Folder::kBothVariables) {
      command.env("ZARVO_EXTERNAL_INGESTION_WORKER", "");
    } else {
      command.env_remove("ZARVO_EXTERNAL_INGESTION_WORKER");
    }
    if (folder == Folder::kNoVariable) {
      command.env_remove("ZARVO_WORKER_MODEL_CACHE");
    } else {
      command.env("ZARVO_WORKER_MODEL_CACHE", models.string());
    }
    command.env_remove("ZARVO_APP_DATA_DIR");
    if (overrides) {
      command.env("ZARVO_MODEL_DIGEST_OVERRIDES", overrides->string());
    } else {
      command.env_remove("ZARVO_MODEL_DIGEST_OVERRIDES");
    }
    command.timeout(std::chrono::minutes(10));
    return command;
  }

  static ChildRun finish(platform::process::Command command) {
    auto output = command.run();
    EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
    if (!output) return {};
    return {output->status.code().value_or(-1), output->stdout_data, output->stderr_data};
  }

  // The statuses of the library's video rows.
  static std::vector<std::string> video_statuses(const Run& run) {
    const fs::path db = run.app_data() / "workspaces" / "default" / "zarvo.db";
    std::vector<std::string> out;
    if (!fs::exists(db)) return out;
    db::sqlite::ConnectionOptions options;
    options.read_only = true;
    options.create_if_missing = false;
    auto conn = db::sqlite::Connection::open(db, options);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return out;
    auto rows = (*conn)->fetch_all("SELECT status FROM videos");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.get<std::string>(std::size_t{0}).value_or("?"));
    return out;
  }

  // Starts a run of `video` whose output goes to `log` and returns once its
  // proxy is being written: the moment a stop left most behind. Through a
  // shell that execs it, so that the shell's pid is the program's.
  // `script` runs the program as "$0" "$@".
  void start_until_encoding(const Run& run, const fs::path& video, const fs::path& log,
                            std::optional<platform::process::Child>& child,
                            const std::string& script = "exec \"$0\" \"$@\" >\"$ZARVO_TEST_LOG\" 2>&1") {
    platform::process::Command command = ostrevane(run, video, models(), overrides());
    platform::process::Command shell("bash");
    shell.args({"-c", script});
    shell.args(command.argv());
    shell.env_clear();
    for (const std::string& entry : command.child_environment()) {
      const auto eq = entry.find('=');
      shell.env(entry.substr(0, eq), entry.substr(eq + 1));
    }
    shell.env("ZARVO_TEST_LOG", log.string());
    shell.current_dir(dir_.path());
    auto spawned = shell.spawn();
    ASSERT_TRUE(spawned) << spawned.error().message();
    child.emplace(std::move(*spawned));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool encoding = false;
    while (!encoding && std::chrono::steady_clock::now() < give_up) {
      for (const std::string& entry : entries_under(run.proxies())) encoding = encoding || entry.ends_with(".partial");
      auto ended = child->try_wait();
      ASSERT_TRUE(ended) << ended.error().message();
      ASSERT_FALSE(ended->has_value()) << "the run ended before its proxy was written:\n" << testing::read_file(log);
      if (!encoding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(encoding) << testing::read_file(log);
  }

  // Rows of every table of the library's vector store.
  static std::uint64_t vector_rows(const Run& run) {
    const fs::path dir = run.app_data() / "workspaces" / "default" / "lancedb";
    if (!fs::exists(dir / vector::store::kStoreFileName)) return 0;
    auto store = vector::store::Store::open(dir, vector::store::Access::kReadOnly);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return 0;
    auto names = (*store)->table_names();
    EXPECT_TRUE(names) << names.error().message();
    std::uint64_t rows = 0;
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      auto table = (*store)->open_table(name);
      EXPECT_TRUE(table) << table.error().message();
      if (table) rows += table->count_rows().value_or(0);
    }
    return rows;
  }

  testing::TempDir dir_{"late-failures"};
  static testing::TempDir* shared_;
};

testing::TempDir* LateFailureTest::shared_ = nullptr;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string sha256_hex(std::string_view bytes) {
  base::Hasher hasher(base::HashAlgorithm::kSha256);
  hasher.update(bytes);
  return hasher.finish_hex();
}

// The text from the last line that starts with `head` on.
std::string from_line(const std::string& text, const std::string& head) {
  const std::size_t at = text.rfind("\n" + head);
  return at == std::string::npos ? (text.starts_with(head) ? text : "") : text.substr(at + 1);
}

TEST_F(LateFailureTest, EveryModelFileThatFailsItsDigestIsNamedInOneMessageBeforeTheWorkStarts) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "clip.mp4", 4, "320x180"));
  const fs::path models = this->models();
  // The user's own copies of all three sentence-model files and of the
  // image-text vision graph: none is the catalog's nor the override's.
  const std::vector<std::string> changed = {"minilm-l6-v2/model.safetensors", "minilm-l6-v2/tokenizer.json",
                                            "minilm-l6-v2/config.json", kVision};
  std::map<std::string, std::string> before;
  for (const std::string& rel : changed) {
    testing::write_file(models / rel, testing::read_file(models / rel) + " ");
    before[rel] = testing::read_file(models / rel);
  }
  const Run run{dir_ / "run"};
  const ChildRun failed = finish(ostrevane(run, dir_ / "clip.mp4", models, overrides()));

  EXPECT_EQ(failed.code, 1);
  const std::string message = from_line(failed.err, "4 model files in ");
  ASSERT_FALSE(message.empty()) << failed.err;
  const auto lines = split_lines(message);
  ASSERT_EQ(lines.size(), 7u) << message;
  EXPECT_EQ(lines[0], "4 model files in " + models.string() +
                          " do not match the model catalog or the digest override file " + overrides().string() +
                          ", so the run did not start:");
  const std::string overrides_text = testing::read_file(overrides());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // Each with the digest it has and the one it should have.
    const std::string& rel = changed[i];
    EXPECT_THAT(lines[1 + i], StartsWith("  " + rel + " (" + (i < 3 ? "minilm-l6-v2" : "siglip2-base-256") +
                                         "): SHA-256 " + sha256_hex(before[rel]) + ", expected "))
        << message;
    const std::string expected = lines[1 + i].substr(lines[1 + i].rfind(' ') + 1);
    EXPECT_THAT(overrides_text, HasSubstr("\"" + rel + "\": \"" + expected + "\"")) << rel;
  }
  EXPECT_EQ(lines[5], "The run looked in " + models.string() +
                          ", the folder ZARVO_WORKER_MODEL_CACHE names (read because ZARVO_EXTERNAL_INGESTION_WORKER "
                          "is set).");
  EXPECT_THAT(lines[6], StartsWith("To use these files as they are, add {\"minilm-l6-v2/model.safetensors\": \"" +
                                   sha256_hex(before[changed[0]]) + "\", "));
  EXPECT_THAT(lines[6], ::testing::EndsWith("} to " + overrides().string() + "."));

  // Nothing was moved, no work was done.
  for (const std::string& rel : changed) {
    EXPECT_EQ(testing::read_file(models / rel), before[rel]) << rel;
    EXPECT_FALSE(fs::exists(models / (rel + ".mismatch"))) << rel;
  }
  EXPECT_FALSE(fs::exists(run.report()));
  EXPECT_THAT(entries_under(run.proxies()), ::testing::IsEmpty());
  EXPECT_THAT(video_statuses(run), ::testing::IsEmpty());
}

TEST_F(LateFailureTest, AMissingModelFileIsNamedWithTheFolderSearchedAndTheVariablesThatChooseIt) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "clip.mp4", 4, "320x180"));
  const fs::path models = this->models();
  // All three sentence-model files set aside, as a run that found them
  // wrong used to do.
  for (const char* rel : {"minilm-l6-v2/model.safetensors", "minilm-l6-v2/tokenizer.json", "minilm-l6-v2/config.json"}) {
    fs::rename(models / rel, models / (std::string(rel) + ".mismatch"));
  }
  const fs::path missing_folder = dir_ / "no-such-models";
  struct Case {
    const char* what;
    fs::path folder;
    Folder variables;
    std::string first;  // the message's first line
    std::string last;   // its last line
  };
  const Run run{dir_ / "run"};
  const fs::path app_models = run.shell_data() / "com.trevanok.zarvo" / "models";
  const std::vector<Case> cases = {
      {"three files set aside", models, Folder::kBothVariables,
       "3 model files the run needs are not in " + models.string() +
           " and could not be downloaded (Download failed for minilm-l6-v2/model.safetensors: ",
       "The run looked in " + models.string() +
           ", the folder ZARVO_WORKER_MODEL_CACHE names (read because ZARVO_EXTERNAL_INGESTION_WORKER is set)."},
      {"the folder variable alone", models, Folder::kCacheVariableAlone,
       "8 model files the run needs are not in " + app_models.string() + " and could not be downloaded (",
       "The run looked in " + app_models.string() + ", the application's models folder: ZARVO_WORKER_MODEL_CACHE "
           "is set (" + models.string() + ") but not used, since it is read only when "
           "ZARVO_EXTERNAL_INGESTION_WORKER is set too (even empty, as in ZARVO_EXTERNAL_INGESTION_WORKER= "
           "ZARVO_WORKER_MODEL_CACHE=…)."},
      {"no variable", models, Folder::kNoVariable,
       "8 model files the run needs are not in " + app_models.string() + " and could not be downloaded (",
       "The run looked in " + app_models.string() + ", the application's models folder; to use another folder, "
           "set ZARVO_EXTERNAL_INGESTION_WORKER (even empty) and ZARVO_WORKER_MODEL_CACHE to that folder."},
      {"a folder that does not exist", missing_folder, Folder::kBothVariables,
       "The models folder " + missing_folder.string() + " does not exist (ZARVO_WORKER_MODEL_CACHE names it; the "
           "run does not create it). It must hold the 8 files the run needs: minilm-l6-v2/model.safetensors, ",
       ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(run.base);
    const ChildRun failed = finish(ostrevane(run, dir_ / "clip.mp4", c.folder, overrides(), c.variables));
    EXPECT_EQ(failed.code, 1) << c.what;
    const std::string message = from_line(failed.err, c.first.substr(0, 20));
    ASSERT_FALSE(message.empty()) << c.what << "\n" << failed.err;
    const auto lines = split_lines(message);
    EXPECT_THAT(lines.front(), StartsWith(c.first)) << c.what;
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last) << c.what;
    }
    EXPECT_FALSE(fs::exists(missing_folder)) << c.what;
    EXPECT_FALSE(fs::exists(run.report())) << c.what;
    // The download that failed left none of the folders it made (the
    // models folder, the models' own and the hub's cache).
    if (c.variables != Folder::kBothVariables) EXPECT_FALSE(fs::exists(app_models)) << c.what;
  }
  // The set-aside files are each named, and how they came to be there.
  fs::remove_all(run.base);
  const ChildRun aside = finish(ostrevane(run, dir_ / "clip.mp4", models, overrides()));
  for (const char* name : {"model.safetensors", "tokenizer.json", "config.json"}) {
    EXPECT_THAT(aside.err, HasSubstr(std::string("\n  minilm-l6-v2/") + name + " (minilm-l6-v2): missing, with " +
                                     name + ".mismatch beside it (the name a run gives a file it set aside because "
                                     "it did not match its digest)\n"));
  }
}

TEST_F(LateFailureTest, AFullDiskIsNamedInOneLineWithItsFolder) {
  // Long enough that its proxy fills what the library leaves of the disk.
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "clip.mp4", 60));
  testing::SmallDisk disk(dir_ / "disk", 6 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const Run run{disk.path()};
  const ChildRun failed = finish(ostrevane(run, dir_ / "clip.mp4", models(), overrides()));

  EXPECT_EQ(failed.code, 1);
  const std::string line = last_line(failed.err);
  EXPECT_THAT(line, StartsWith("Disk full: no space left on the disk holding " + disk.path().string())) << failed.err;
  EXPECT_THAT(line, HasSubstr(" free there now; make room there")) << line;
  // One line: the tool's own noise is in the log only, before it.
  EXPECT_THAT(failed.err, HasSubstr("the run failed: Benchmark ingestion failed: "));
  EXPECT_FALSE(fs::exists(run.report()));
  // Nothing of the run that it could remove: no proxy, finished or partial,
  // and no temporary file.
  EXPECT_THAT(entries_under(run.proxies()), ::testing::IsEmpty());
  EXPECT_THAT(entries_under(run.tmp()), ::testing::IsEmpty());
  for (const std::string& status : video_statuses(run)) EXPECT_EQ(status, "failed");
  // The library's write-ahead logs, folded into their databases when the
  // run closed them, take no room on the full disk.
  for (const auto& entry : fs::recursive_directory_iterator(disk.path())) {
    if (entry.path().filename().string().ends_with("-wal")) {
      EXPECT_EQ(entry.file_size(), 0u) << entry.path();
    }
  }
}

// A copy cut short (its first 40 %, the index at the front, so it still
// states its whole length): the run says what is wrong with the file in its
// last line, early, and leaves nothing it could remove.
TEST_F(LateFailureTest, ACopyCutShortIsNamedDamagedInOneLine) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "whole.mp4", 120, "320x180"));
  auto faststart = platform::process::Command("ffmpeg")
                       .args({"-hide_banner", "-loglevel", "error", "-y", "-i", (dir_ / "whole.mp4").string(), "-c",
                              "copy", "-movflags", "+faststart", (dir_ / "cut-short.mp4").string()})
                       .timeout(std::chrono::minutes(2))
                       .run();
  ASSERT_TRUE(faststart && faststart->status.success());
  fs::resize_file(dir_ / "cut-short.mp4", fs::file_size(dir_ / "cut-short.mp4") * 2 / 5);
  const Run run{dir_ / "run"};
  const ChildRun failed = finish(ostrevane(run, dir_ / "cut-short.mp4", models(), overrides()));

  EXPECT_EQ(failed.code, 1) << failed.err;
  const std::string line = last_line(failed.err);
  EXPECT_THAT(line, StartsWith("The video is damaged or incomplete: pictures end at ")) << failed.err;
  // What stays of the video is said, and is what stays.
  EXPECT_THAT(line, HasSubstr(" s of 120 s; the library keeps its row, marked failed, and its thumbnail if one was "
                              "made; nothing else was stored for it (the full error is logged above)"))
      << line;
  EXPECT_THAT(failed.err, HasSubstr("the run failed: Benchmark ingestion failed: "));
  EXPECT_FALSE(fs::exists(run.report()));
  EXPECT_THAT(entries_under(run.proxies()), ::testing::IsEmpty());
  EXPECT_THAT(entries_under(run.tmp()), ::testing::IsEmpty());
  EXPECT_THAT(video_statuses(run), ::testing::ElementsAre("failed"));
  EXPECT_EQ(vector_rows(run), 0u);
}

// A clip with nothing the moment prescan can take (one grey picture, no
// cut): its prescan ends "degraded", and the summary says so and why rather
// than a bare "moments: 0".
TEST_F(LateFailureTest, ADegradedPrescanIsSaidInTheSummary) {
  auto made = platform::process::Command("ffmpeg")
                  .args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "color=c=gray:duration=10:size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                         "-pix_fmt", "yuv420p", (dir_ / "grey.mp4").string()})
                  .run();
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
  const Run run{dir_ / "run"};
  const ChildRun done = finish(ostrevane(run, dir_ / "grey.mp4", models(), overrides()));
  ASSERT_EQ(done.code, 0) << done.err;
  // The log goes to standard error; standard output holds the result line
  // alone, so that a script can take it.
  EXPECT_THAT(done.out, StartsWith("ostrevane completed: elapsed_ms=")) << done.out;
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 1) << done.out;
  EXPECT_THAT(done.out, ::testing::EndsWith(" output=" + run.report().string() + "\n"));
  EXPECT_THAT(done.err, HasSubstr("\n")) << "the log is on standard error";
  auto summary = platform::process::Command(ZARVO_DEMO_SUMMARY)
                     .args({"--report", run.report().string()})
                     .env_remove("ZARVO_APP_DATA_DIR")
                     .timeout(std::chrono::minutes(2))
                     .run();
  ASSERT_TRUE(summary) << summary.error().message();
  ASSERT_EQ(summary->status.code(), 0) << summary->stderr_data;
  EXPECT_THAT(summary->stdout_data,
              HasSubstr("\n  moment prescan: \"degraded\" (it found no shot, moment or keeper candidate in "))
      << summary->stdout_data;
  EXPECT_THAT(summary->stdout_data, HasSubstr(" cuts), so no shot, moment or keeper was stored for this video\n"));
  EXPECT_THAT(summary->stdout_data, HasSubstr("\n  moments: 0\n"));
}

// The proxy encode of a clip that takes longer than 10 s: the run says on
// standard error, at least every 10 s, where the encode is of the clip's
// length, how fast it goes and how long is left. The program runs from a
// copy of the bundle whose ffmpeg reads the encode's input at its own pace
// (-re), so that the encode lasts the clip's 25 s however fast the machine.
TEST_F(LateFailureTest, ALongEncodeSaysHowFarItIsAtLeastEvery10Seconds) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "clip.mp4", 25, "320x180"));
  const fs::path bundle = fs::path(ZARVO_OSTREVANE).parent_path().parent_path();
  const fs::path copy = dir_ / "bundle" / "Contents";
  const fs::path tools = copy / "Resources" / "binaries" / "ffmpeg";
  fs::create_directories(copy / "MacOS");
  fs::create_directories(tools);
  std::error_code linked;
  fs::create_hard_link(ZARVO_OSTREVANE, copy / "MacOS" / "ostrevane", linked);
  if (linked) fs::copy_file(ZARVO_OSTREVANE, copy / "MacOS" / "ostrevane");
  fs::create_directory_symlink(bundle / "Resources" / "binaries" / "llama", copy / "Resources" / "binaries" / "llama");
  const fs::path real_tools = bundle / "Resources" / "binaries" / "ffmpeg";
  fs::create_symlink(fs::canonical(real_tools / "ffprobe"), tools / "ffprobe");
  const std::string real_ffmpeg = fs::canonical(real_tools / "ffmpeg").string();
  testing::write_file(tools / "ffmpeg", "#!/bin/sh\n"
                                        "for a; do [ \"$a\" = -progress ] && exec '" + real_ffmpeg + "' -re \"$@\"; done\n"
                                        "exec '" + real_ffmpeg + "' \"$@\"\n");
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  const Run run{dir_ / "run"};
  const platform::process::Command bundled = ostrevane(run, dir_ / "clip.mp4", models(), overrides());
  platform::process::Command command((copy / "MacOS" / "ostrevane").string());
  const std::vector<std::string> argv = bundled.argv();
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.env_clear();
  for (const std::string& entry : bundled.child_environment()) {
    const auto eq = entry.find('=');
    command.env(entry.substr(0, eq), entry.substr(eq + 1));
  }
  command.current_dir(dir_.path());
  command.timeout(std::chrono::minutes(10));
  const ChildRun done = finish(std::move(command));
  ASSERT_EQ(done.code, 0) << done.err;

  const std::regex line(R"(\[Proxy\]\[\d+\] Encoding: 0:00:\d\d of 0:00:25 \(\d+\.\d%\)(, .*)?$)");
  const std::regex full(R"(\[Proxy\]\[\d+\] Encoding: 0:00:\d\d of 0:00:25 \(\d+\.\d%\), speed \d+\.\d\dx, )"
                        R"(about \d+:\d\d:\d\d left)");
  std::size_t lines = 0;
  std::size_t with_speed = 0;
  for (const std::string& text : split_lines(done.err)) {
    if (text.find("] Encoding: ") == std::string::npos) continue;
    ++lines;
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    if (std::regex_search(text, full)) ++with_speed;
  }
  EXPECT_GE(lines, 2u) << done.err;
  EXPECT_GE(with_speed, 1u) << done.err;
}

TEST_F(LateFailureTest, CtrlCStopsTheRunTidiesItAndSaysSo) {
  // Long enough that the proxy encode is still going when the signal comes.
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "long.mp4", 60, "1280x720"));
  struct Case {
    int signal_number;
    const char* name;
  };
  // SIGHUP: the terminal or ssh session that ran it was closed.
  for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    const Run run{dir_ / (std::string("run-") + c.name)};
    const fs::path log = dir_ / (std::string("ostrevane-") + c.name + ".log");
    std::optional<platform::process::Child> child;
    ASSERT_NO_FATAL_FAILURE(start_until_encoding(run, dir_ / "long.mp4", log, child));
    ASSERT_EQ(::kill(child->pid(), c.signal_number), 0);
    auto ended = child->wait_for(std::chrono::minutes(2));
    ASSERT_TRUE(ended) << ended.error().message();
    ASSERT_TRUE(ended->has_value()) << "still running two minutes after " << c.name;
    const std::string err = testing::read_file(log);

    // Tidied, it ends by the signal itself, as a tool killed by it would.
    EXPECT_EQ((*ended)->signal(), c.signal_number) << (*ended)->to_string() << "\n" << err;
    EXPECT_EQ(last_line(err), std::string("ostrevane: stopped by ") + c.name + " while ingesting " +
                                  (dir_ / "long.mp4").string() +
                                  "; tidied up now: its video row, vector rows and partial proxy are removed, and "
                                  "no report was written")
        << err;
    EXPECT_FALSE(fs::exists(run.report()));
    EXPECT_THAT(entries_under(run.proxies()), ::testing::IsEmpty());
    EXPECT_THAT(video_statuses(run), ::testing::IsEmpty());
    EXPECT_EQ(vector_rows(run), 0u);
  }
}

// The report's folder swapped during the run for a link to the library's
// workspace, with the report named as the library's database: the report
// still goes into the folder checked at the start (now under its new
// name), and the library's database stays what it was.
TEST_F(LateFailureTest, AReportFolderSwappedForALinkDuringTheRunWritesWhereItWasChecked) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "clip.mp4", 20));
  Run run{dir_ / "run"};
  run.output = dir_ / "rep" / "zarvo.db";
  fs::create_directories(dir_ / "rep");
  const fs::path log = dir_ / "swap.log";
  std::optional<platform::process::Child> child;
  ASSERT_NO_FATAL_FAILURE(start_until_encoding(run, dir_ / "clip.mp4", log, child));
  const fs::path workspace = run.app_data() / "workspaces" / "default";
  ASSERT_TRUE(fs::exists(workspace / "zarvo.db"));
  fs::rename(dir_ / "rep", dir_ / "rep-moved");
  fs::create_directory_symlink(workspace, dir_ / "rep");
  auto ended = child->wait_for(std::chrono::minutes(5));
  ASSERT_TRUE(ended && ended->has_value());
  const std::string err = testing::read_file(log);
  ASSERT_EQ((*ended)->code(), 0) << err;
  // The library's database is still one, with the run's video in it.
  EXPECT_THAT(video_statuses(run), ::testing::ElementsAre("ready")) << err;
  const std::string report = testing::read_file(dir_ / "rep-moved" / "zarvo.db");
  EXPECT_THAT(report, StartsWith("{")) << report.substr(0, 200);
  EXPECT_THAT(report, HasSubstr("\"queryReports\""));
}

// The pids of the children of process `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string text = testing::read_file(fs::path("/proc") / std::to_string(pid) / "task" /
                                              std::to_string(pid) / "children");
  std::istringstream in(text);
  for (pid_t child = 0; in >> child;) out.push_back(child);
  return out;
}

// Ctrl-C at a terminal signals its whole foreground group: the script that
// runs ostrevane and ostrevane itself. A shell goes on after a child that
// exited, whatever its status, and stops only when the child was killed by
// the signal; ended by it once tidied, ostrevane stops the script too, and
// the script's next line never runs.
TEST_F(LateFailureTest, CtrlCStopsTheScriptThatRunsIt) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "long.mp4", 60, "1280x720"));
  const Run run{dir_ / "run"};
  const fs::path log = dir_ / "script.log";
  std::optional<platform::process::Child> shell;
  ASSERT_NO_FATAL_FAILURE(start_until_encoding(
      run, dir_ / "long.mp4", log, shell,
      "\"$0\" \"$@\" >\"$ZARVO_TEST_LOG\" 2>&1; echo \"after, status $?\" >>\"$ZARVO_TEST_LOG\""));
  const std::vector<pid_t> programs = children_of(shell->pid());
  ASSERT_EQ(programs.size(), 1u);
  ASSERT_EQ(::kill(shell->pid(), SIGINT), 0);
  ASSERT_EQ(::kill(programs.front(), SIGINT), 0);
  auto ended = shell->wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(ended && ended->has_value());
  const std::string err = testing::read_file(log);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("after, status"))) << err;
  EXPECT_EQ((*ended)->signal(), SIGINT) << (*ended)->to_string() << "\n" << err;
  EXPECT_THAT(last_line(err), StartsWith("ostrevane: stopped by SIGINT while ingesting ")) << err;
  EXPECT_FALSE(fs::exists(run.report()));
}

// A second Ctrl-C does not wait for the run to tidy up: the process ends at
// once, saying that the next run tidies up, and the next run on the library
// does (no partial proxy, no video left 'pending').
TEST_F(LateFailureTest, ASecondCtrlCLeavesTheRestToTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "long.mp4", 60, "1280x720"));
  const Run run{dir_ / "run"};
  const fs::path log = dir_ / "ostrevane.log";
  std::optional<platform::process::Child> child;
  ASSERT_NO_FATAL_FAILURE(start_until_encoding(run, dir_ / "long.mp4", log, child));
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  // Apart, so that the two are not merged into one pending signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto ended = child->wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(ended && ended->has_value());
  const std::string err = testing::read_file(log);
  EXPECT_EQ((*ended)->signal(), SIGINT) << err;
  const std::string line = last_line(err);
  EXPECT_THAT(line, StartsWith("ostrevane: stopped by SIGINT while ingesting " + (dir_ / "long.mp4").string()))
      << err;
  // Either the run had tidied by the second signal, or it says who will.
  if (line.find("; tidied up now: ") == std::string::npos) {
    EXPECT_THAT(line, HasSubstr("the next ostrevane run on this library remove")) << line;
  }
  EXPECT_FALSE(fs::exists(run.report()));

  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "short.mp4", 4, "320x180"));
  const ChildRun next = finish(ostrevane(run, dir_ / "short.mp4", models(), overrides()));
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_THAT(entries_under(run.proxies()), ::testing::Each(::testing::Not(::testing::EndsWith(".partial"))));
  for (const std::string& status : video_statuses(run)) EXPECT_THAT(status, ::testing::AnyOf("ready", "failed"));
}

// Under an address-space limit too small for the run, the run ends in one
// line that says it ran out of memory and where, or it runs; never by
// glibc's abort when a thread could not register a thread_local's
// destructor, by an exception no caller caught, or not at all (OpenBLAS's
// threads waiting without end for buffers the limit has no room for).
// Where memory runs out moves with the machine's cores and load, so the
// limits span from the smallest in which a run starts to one that loads
// the models.
TEST_F(LateFailureTest, TooLittleMemoryEndsInOneLineThatSaysSo) {
  ASSERT_NO_FATAL_FAILURE(make_clip(dir_ / "clip.mp4", 5, "320x180"));
  for (const char* limit : {"4294967296", "3221225472", "2684354560", "2415919104", "2147483648", "1073741824"}) {
    SCOPED_TRACE(limit);
    const Run run{dir_ / (std::string("run-") + limit)};
    const platform::process::Command command = ostrevane(run, dir_ / "clip.mp4", models(), overrides());
    platform::process::Command limited("prlimit");
    limited.args({std::string("--as=") + limit});
    limited.args(command.argv());
    limited.env_clear();
    for (const std::string& entry : command.child_environment()) {
      const auto eq = entry.find('=');
      limited.env(entry.substr(0, eq), entry.substr(eq + 1));
    }
    limited.current_dir(dir_.path());
    limited.timeout(std::chrono::minutes(10));
    const ChildRun ended = finish(std::move(limited));
    EXPECT_THAT(ended.err, ::testing::Not(HasSubstr("failed to register TLS destructor"))) << last_line(ended.err);
    if (ended.code == 0) continue;
    EXPECT_EQ(ended.code, 1) << ended.err.substr(ended.err.size() > 6000 ? ended.err.size() - 6000 : 0);
    // Ours, or the system's words for ENOMEM where a map or a child failed.
    EXPECT_THAT(last_line(ended.err), ::testing::AnyOf(::testing::ContainsRegex("[Oo]ut of memory"),
                                                       HasSubstr("Cannot allocate memory")))
        << last_line(ended.err);
  }
}

}  // namespace
}  // namespace zarvo::engine
