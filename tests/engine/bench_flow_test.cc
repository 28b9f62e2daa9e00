#include "engine/bench_flow.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../ingestion/worker/fake_runner.h"
#include "base/console.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> app_data_variable() {
  const char* raw = std::getenv("ZARVO_APP_DATA_DIR");
  return raw ? std::optional<std::string>(raw) : std::nullopt;
}

// Runs the bench against a scratch application whose engine ingests with a
// fake runner; no model is present.
class BenchFlowTest : public ::testing::Test {
 protected:
  BenchFlowOptions options(Status ingestion_result = ok()) {
    BenchFlowOptions o;
    o.app = platform::shell::AppHandle::for_test({.app_data = dir_ / "shell"});
    o.make_engine_options = [](const platform::shell::AppHandle&, db::DbPool) -> Result<ZarvoEngineOptions> {
      ZarvoEngineOptions engine;
      engine.make_ingestion_pipeline = [](const IngestionPipelineParts&)
          -> Result<std::shared_ptr<ingestion::worker::IngestionJobRunner>> {
        return std::make_shared<ingestion::worker::testing::FakeRunner>();
      };
      return engine;
    };
    o.run_ingestion = [this, ingestion_result](ZarvoEngine& engine, const std::string& id, const std::string& path,
                                               const ingestion::model::IngestionOptions& opts,
                                               const std::optional<ingestion::model::VisualSearchBenchOverrides>&) {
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
  ingestion::model::IngestionOptions seen_options_;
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
  EXPECT_EQ(app_data_variable(), std::nullopt);
}

TEST_F(BenchFlowTest, NoImageTextModelFailsBeforeTheQueries) {
  testing::write_file(dir_ / "clip.mp4", "x");
  auto run = run_ostrevane(args(dir_ / "clip.mp4"), options());
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("Failed to prepare SigLIP for benchmark queries: "))
      << run.error().message();
  EXPECT_EQ(app_data_variable(), std::nullopt);
}

}  // namespace
}  // namespace zarvo::engine
