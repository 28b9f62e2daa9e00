#include "engine/bench_flow.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ingestion/worker/fake_runner.h"
#include "base/console.h"
#include "db/sqlite/connection.h"
#include "engine/bench_failure.h"
#include "media/tool_paths.h"
#include "storage/workspace_paths.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/tool_time_limits.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> app_data_variable() {
  const char* raw = std::getenv("ZARVO_APP_DATA_DIR");
  return raw ? std::optional<std::string>(raw) : std::nullopt;
}

// Runs the bench against a scratch application whose engine ingests with a
// fake runner; no model is present, and the check of the models before the
// work is left out (the runs of the program make it).
class BenchFlowTest : public ::testing::Test {
 protected:
  BenchFlowOptions options(Status ingestion_result = ok()) {
    BenchFlowOptions o;
    o.check_models = [](ZarvoEngine&) { return ok(); };
    o.app_builder.paths(std::make_shared<platform::shell::FixedAppPaths>(
        platform::shell::FixedAppPaths::Dirs{.app_data = dir_ / "shell"}));
    o.make_engine_options = [](const platform::shell::AppHandle&, db::DbPool) -> Result<ZarvoEngineOptions> {
      ZarvoEngineOptions engine;
      engine.make_ingestion_pipeline = [](const IngestionPipelineParts&)
          -> Result<std::shared_ptr<ingestion::worker::IngestionJobRunner>> {
        return std::make_shared<ingestion::worker::testing::FakeRunner>();
      };
      return engine;
    };
    o.run_ingestion = [this, ingestion_result](ZarvoEngine& engine, const std::string& id, const std::string& path,
                                               const records::IngestionOptions& opts,
                                               const std::optional<records::VisualSearchBenchOverrides>&) {
      // The variable points at the run's directory while the engine runs.
      seen_variable_ = app_data_variable();
      ingested_path_ = path;
      seen_options_ = opts;
      auto done = engine.ingestion_pipeline()->run_local_pipeline_with_bundle_import(id, path, opts, false);
      return ingestion_result ? done : ingestion_result;
    };
    return o;
  }

  OstrevaneArgs args(fs::path video) {
    OstrevaneArgs a;
    a.video_path = std::move(video);
    a.app_data_dir = dir_ / "bench-data";
    return a;
  }

  base::ScopedConsoleCapture console_;
  testing::TempDir dir_{"bench-flow"};
  std::optional<std::string> seen_variable_;
  std::string ingested_path_;
  records::IngestionOptions seen_options_;
};

TEST_F(BenchFlowTest, FailuresPastTheEngineRestoreTheVariable) {
  testing::write_file(dir_ / "clip.mp4", "x");
  for (const std::optional<std::string>& before : {std::optional<std::string>{}, std::optional<std::string>("/earlier")}) {
    if (before) {
      ::setenv("ZARVO_APP_DATA_DIR", before->c_str(), 1);
    } else {
      ::unsetenv("ZARVO_APP_DATA_DIR");
    }
    // A path ending in ".." has no file name: it fails after the engine was built.
    auto dotdot = run_ostrevane(args(dir_.path() / ".."), options());
    ASSERT_FALSE(dotdot);
    EXPECT_EQ(dotdot.error().message(),
              "Benchmark video path has no valid file name: " + (dir_.path() / "..").string());
    EXPECT_EQ(app_data_variable(), before);

    auto failed = run_ostrevane(args(dir_ / "clip.mp4"), options(make_error("Failed to ensure SigLIP model availability: none")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Benchmark ingestion failed: Failed to ensure SigLIP model availability: none");
    EXPECT_EQ(seen_variable_, (dir_ / "bench-data").string());
    EXPECT_EQ(ingested_path_, (dir_ / "clip.mp4").string());
    EXPECT_EQ(app_data_variable(), before);
  }
  ::unsetenv("ZARVO_APP_DATA_DIR");
  // The fixed options of every bench ingestion.
  EXPECT_EQ(seen_options_, bench_ingestion_options());
  EXPECT_TRUE(seen_options_.siglip && seen_options_.scene_detection && !seen_options_.transcription);
  EXPECT_EQ(seen_options_.dense_refinement_max_frames_raw, 8u);
}

TEST_F(BenchFlowTest, EarlyFailuresCreateNothing) {
  auto relative = run_ostrevane(args("clip.mp4"), options());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Benchmark video path must be absolute: clip.mp4");
  auto missing = run_ostrevane(args(dir_ / "none.mp4"), options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Benchmark video path does not exist: " + (dir_ / "none.mp4").string());
  EXPECT_FALSE(fs::exists(dir_ / "bench-data"));
  // A relative data directory would store the video and only then fail
  // where the vector store needs an absolute path.
  testing::write_file(dir_ / "clip.mp4", "x");
  OstrevaneArgs relative_data = args(dir_ / "clip.mp4");
  relative_data.app_data_dir = "bench-data";
  auto refused = run_ostrevane(relative_data, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Benchmark app data dir must be absolute: bench-data");
  EXPECT_FALSE(fs::exists("bench-data"));
  EXPECT_EQ(app_data_variable(), std::nullopt);
}

// The bench's video does not go through the queue: a failed ingestion is
// settled by the bench itself, and the proxy of the run is removed (other
// videos' proxies stay).
TEST_F(BenchFlowTest, FailedIngestionSettlesTheVideoAndRemovesItsProxy) {
  testing::write_file(dir_ / "clip.mp4", "x");
  const fs::path proxies = dir_ / "shell" / "proxies";
  fs::create_directories(proxies);
  testing::write_file(proxies / "other-video.mp4", "kept");
  std::string video_id;
  fs::path db_path;
  BenchFlowOptions o = options();
  o.run_ingestion = [&](ZarvoEngine& engine, const std::string& id, const std::string&,
                        const records::IngestionOptions&,
                        const std::optional<records::VisualSearchBenchOverrides>&) -> Status {
    video_id = id;
    auto path = storage::active_workspace_db_path(*engine.app_handle());
    if (path) db_path = *path;
    testing::write_file(proxies / (id + ".mp4"), "encoded before the failure");
    testing::write_file(proxies / (id + ".mp4.partial"), "cut short");
    return make_error("FFmpeg failed: No space left on device");
  };
  auto run = run_ostrevane(args(dir_ / "clip.mp4"), std::move(o));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "Benchmark ingestion failed: FFmpeg failed: No space left on device");
  ASSERT_FALSE(video_id.empty());
  EXPECT_FALSE(fs::exists(proxies / (video_id + ".mp4")));
  EXPECT_FALSE(fs::exists(proxies / (video_id + ".mp4.partial")));
  EXPECT_EQ(testing::read_file(proxies / "other-video.mp4"), "kept");

  ASSERT_FALSE(db_path.empty());
  auto conn = db::sqlite::Connection::open(db_path, {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto status = (*conn)->fetch_scalar<std::string>("SELECT status FROM videos WHERE id = ?", video_id);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "failed");
  auto cause = (*conn)->fetch_scalar<std::string>("SELECT status_message FROM videos WHERE id = ?", video_id);
  EXPECT_EQ(cause.value_or("no cause stored"), "FFmpeg failed: No space left on device");
}

TEST_F(BenchFlowTest, NoImageTextModelFailsBeforeTheQueries) {
  testing::write_file(dir_ / "clip.mp4", "x");
  auto run = run_ostrevane(args(dir_ / "clip.mp4"), options());
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("Failed to prepare SigLIP for benchmark queries: "))
      << run.error().message();
  EXPECT_EQ(app_data_variable(), std::nullopt);
}

// Records the variable's value when the application releases its sink, which
// happens when the last holder of the application goes.
class ReleaseRecordingSink final : public platform::shell::EventSink {
 public:
  explicit ReleaseRecordingSink(std::shared_ptr<std::optional<std::optional<std::string>>> seen)
      : seen_(std::move(seen)) {}
  ~ReleaseRecordingSink() override { *seen_ = app_data_variable(); }
  Status emit(std::string_view, const nlohmann::ordered_json&) override { return ok(); }

 private:
  std::shared_ptr<std::optional<std::optional<std::string>>> seen_;
};

TEST_F(BenchFlowTest, ApplicationIsReleasedWholeBeforeTheVariable) {
  testing::write_file(dir_ / "clip.mp4", "x");
  ::setenv("ZARVO_APP_DATA_DIR", "/earlier", 1);
  for (const fs::path& video : {dir_ / "clip.mp4", dir_.path() / ".."}) {
    auto seen = std::make_shared<std::optional<std::optional<std::string>>>();
    BenchFlowOptions o = options();
    o.app_builder.events(std::make_shared<ReleaseRecordingSink>(seen));
    auto run = run_ostrevane(args(video), std::move(o));
    ASSERT_FALSE(run);
    // Nothing of the application (services, engine, managed state) outlives
    // the run, and it is all gone while the variable still names the run's
    // directory.
    ASSERT_TRUE(seen->has_value()) << video;
    EXPECT_EQ(**seen, (dir_ / "bench-data").string());
    EXPECT_EQ(app_data_variable(), "/earlier");
  }
  ::unsetenv("ZARVO_APP_DATA_DIR");
}

// An ffprobe whose run fails before it says anything of the file (it
// stalls, or cannot be started) is named with the step, as the tool's
// failure: the file is not called "not a video file".
TEST(CheckBenchVideoFileTest, AnFfprobeThatStallsOrFailsIsTheToolsFailureNotTheFiles) {
  testing::TempDir dir("bench-video-check");
  ASSERT_NO_FATAL_FAILURE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=160x90:rate=10", "-c:v",
                                                "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()}));
  testing::ScopedToolTimeLimits limits(media::ToolTimeLimits{.ffprobe = std::chrono::seconds(1)});
  struct Case {
    const char* what;
    std::string ffprobe;  // the script, or empty for a file that cannot run
    std::string message;
  };
  const std::string clip_path = (dir / "clip.mp4").string();
  const Case cases[] = {
      {"stalls", "#!/bin/sh\nexec sleep 120\n",
       "Benchmark video could not be checked: ffprobe stalled while listing the streams of " + clip_path +
           " before the run ("},
      {"cannot start", "",
       "Benchmark video could not be checked: ffprobe failed while listing the streams of " + clip_path +
           " before the run (failed to spawn process: "},
      {"refuses the file", "#!/bin/sh\necho \"$*: Invalid data found when processing input\" >&2\nexit 1\n",
       "Benchmark video path is not a video file: " + clip_path + " (ffprobe: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tools = dir / c.what;
    testing::write_file(tools / "ffmpeg", "#!/bin/sh\nexit 0\n");
    testing::write_file(tools / "ffprobe", c.ffprobe.empty() ? "not a program" : c.ffprobe);
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    if (!c.ffprobe.empty()) fs::permissions(tools / "ffprobe", fs::perms::owner_all);
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_path((tools / "ffmpeg").string());
    Status checked = check_bench_video_file(dir / "clip.mp4");
    media::reset_ffmpeg_tool_settings();
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message(), ::testing::StartsWith(c.message));
    // The tool's own failure leaves the file's soundness open; a refusal
    // by ffprobe does not.
    EXPECT_EQ(checked.error().message().ends_with("); the file itself may be sound"),
              std::string_view(c.what) != "refuses the file")
        << checked.error().message();
    EXPECT_EQ(checked.error().message().find('\n'), std::string::npos) << checked.error().message();
  }
}

// A run that a video's own content ended says so in one line, with what the
// library keeps of it (its failed row, a thumbnail made before), not that
// nothing was stored.
TEST(BenchFailureCauseTest, AVideoRefusedForItsContentSaysWhatTheLibraryKeeps) {
  constexpr std::string_view kKept =
      "; the library keeps its row, marked failed, and its thumbnail if one was made; nothing else was stored for "
      "it (the full error is logged above)";
  const std::pair<std::string, std::string> cases[] = {
      {"Benchmark ingestion failed: Proxy: The video is refused: pictures of 16000x16000 are larger than the "
       "8192x8192 a video may have here (damaged or hostile parameter sets) | not run: Indexing, Moment Prescan",
       "The video is refused: pictures of 16000x16000 are larger than the 8192x8192 a video may have here "
       "(damaged or hostile parameter sets)"},
      {"Benchmark ingestion failed: Moment Prescan: damaged or incomplete: pictures end at 47 s of 120 s | not run: "
       "Indexing",
       "The video is damaged or incomplete: pictures end at 47 s of 120 s"},
  };
  for (const auto& [error, cause] : cases) {
    EXPECT_EQ(bench_failure_cause(error, {}), cause + std::string(kKept)) << error;
  }
}

// A library kept in the application's own data folder still takes a report
// beside it; the application's folders in it stay guarded.
TEST(BenchGuardedFoldersTest, ALibraryInTheApplicationsDataFolderTakesAReportBesideIt) {
  testing::TempDir dir("bench-guarded");
  const std::optional<std::string> xdg = [] {
    const char* v = std::getenv("XDG_DATA_HOME");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  const fs::path shell_data = dir / "xdg" / "com.trevanok.zarvo";
  fs::create_directories(shell_data / "proxies");
  const auto guarded = bench_guarded_folders(shell_data);
  const auto elsewhere = bench_guarded_folders(dir / "data");
  if (xdg) {
    ::setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_TRUE(check_output_outside_folders(shell_data / "report.json", guarded));
  for (const char* inside : {"proxies/report.json", "workspaces/default/zarvo.db", "models/m.json", "storage/t.json"}) {
    EXPECT_FALSE(check_output_outside_folders(shell_data / inside, guarded)) << inside;
  }
  // A library elsewhere keeps the whole application data folder guarded.
  EXPECT_FALSE(check_output_outside_folders(shell_data / "report.json", elsewhere));
}

TEST(ConfigureFfmpegRuntimeTest, BundleRootIsTheResourceDirectoryWhenThereIsOne) {
  auto build = [](std::optional<fs::path> resource) {
    auto app = shell::AppBuilder()
                   .paths(std::make_shared<platform::shell::FixedAppPaths>(
                       platform::shell::FixedAppPaths::Dirs{.resource = std::move(resource)}))
                   .build([] {
                     shell::ShellContext context = shell::build_shell_context();
                     context.config.app.windows.clear();
                     return context;
                   }());
    EXPECT_TRUE(app) << app.error().message();
    return std::move(*app);
  };
  media::reset_ffmpeg_tool_settings();
  configure_ffmpeg_runtime(build(std::nullopt));
  EXPECT_TRUE(media::ffmpeg_candidate_roots().empty());

  const fs::path resources = "/opt/zarvo/Contents/Resources";
  configure_ffmpeg_runtime(build(resources));
  const auto roots = media::ffmpeg_candidate_roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), resources), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), resources / "binaries" / "ffmpeg"), roots.end());

  // A later application without resources leaves the earlier root alone.
  configure_ffmpeg_runtime(build(std::nullopt));
  EXPECT_EQ(media::ffmpeg_candidate_roots(), roots);
  media::reset_ffmpeg_tool_settings();
}

}  // namespace
}  // namespace zarvo::engine
