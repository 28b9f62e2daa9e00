// The ostrevane run: composes the indexing runtime around one video file,
// ingests it through the engine's pipeline and measures how the stored
// image-text vectors answer a fixed set of text queries.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "engine/bench_cli.h"
#include "engine/bench_report.h"
#include "engine/zarvo_engine.h"
#include "platform/shell/app_handle.h"
#include "records/ingestion_options.h"
#include "shell/application.h"

namespace zarvo::engine {

struct OstrevaneArgs {
  std::optional<records::VisualSearchBenchOverrides> overrides;
  std::filesystem::path video_path;
  std::filesystem::path app_data_dir;
  BenchMode mode = BenchMode::Cold;
};

// Sets ZARVO_APP_DATA_DIR for its life and puts the previous state back
// (removed when it was unset) when destroyed. Both changes go through the
// lock that the variable's readers take.
class ScopedEnvVar {
 public:
  static ScopedEnvVar set_path(const std::filesystem::path& path);
  ~ScopedEnvVar();
  ScopedEnvVar(ScopedEnvVar&& other) noexcept;
  ScopedEnvVar& operator=(ScopedEnvVar&&) = delete;
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  ScopedEnvVar() = default;
  std::optional<std::string> previous_;
  bool armed_ = false;
};

// The fixed per-video options of every bench ingestion.
records::IngestionOptions bench_ingestion_options();

using BenchIngestionRunner =
    std::function<Status(ZarvoEngine& engine, const std::string& video_id, const std::string& file_path,
                         const records::IngestionOptions& options,
                         const std::optional<records::VisualSearchBenchOverrides>& overrides)>;

// What the run is built from; the engine's own parts come from outside so
// that the program passes the production wiring and tests pass fakes.
struct BenchFlowOptions {
  // The engine options for the run's application and library pool (required).
  std::function<Result<ZarvoEngineOptions>(const platform::shell::AppHandle&, db::DbPool)> make_engine_options;
  // Runs one ingestion to its end. Default: the engine's pipeline, which
  // takes no tuning overrides (a run with overrides then fails).
  BenchIngestionRunner run_ingestion;
  // Checks every model file the run will read before its work starts.
  // Default: the engine's model manager checks the models the bench
  // ingestion and its queries use, in the models folder it resolves.
  std::function<Status(ZarvoEngine&)> check_models;
  // Builds the run's headless shell application; a default builder gives
  // the system layout. Tests give it their own directories.
  shell::AppBuilder app_builder;
};

// Points the media tools at the application package's ffmpeg and ffprobe:
// the bundle root is the resource directory of the application's path
// resolver. Without a resource directory nothing is configured.
void configure_ffmpeg_runtime(const shell::ShellApplication& app);

// Step 1's checks of the run's paths, before anything exists: the video
// path is absolute and its metadata readable, and the data directory is
// absolute (a relative one would store the video and then fail where the
// vector store insists on an absolute path).
Status check_bench_paths(const OstrevaneArgs& args);

// The command line's own checks of the video beyond check_bench_paths, made
// before the run starts the engine: a regular file (a folder or a device
// would fail only deep in the ingestion), pictures within the bound (refused
// in the proxy step's words, ingestion::steps::kSourceRefusedLead), and one
// in which ffprobe finds a video stream. A file ffprobe refuses is "not a
// video file"; an ffprobe that stalls or fails (its run, not the file) is
// named as such, with the step. Without a usable ffprobe the last check is
// skipped (the run then names the missing tool itself).
Status check_bench_video_file(const std::filesystem::path& video);

// The files the run reads, which its report never replaces: the video, the
// candidate file and the model digest override file (its variable).
std::vector<GuardedPath> bench_input_files(const CliArgs& args);

// The folders the report is never written into: the library under the data
// directory (its workspaces folder, the external workspace roots of its
// registry and the names of the older single-library layout) and the
// application's own data and cache folders and the models folder.
std::vector<GuardedPath> bench_guarded_folders(const std::filesystem::path& app_data_dir);

// The whole run; once per process at a time (it changes a process-wide
// variable). ZARVO_APP_DATA_DIR has its previous state back when this
// returns, on every path, and only after the engine has been stopped.
Result<OstrevaneReport> run_ostrevane(const OstrevaneArgs& args, BenchFlowOptions options);

// The query step over both variants.
Result<std::vector<VisualSearchBenchQueryReport>> collect_query_reports(
    const std::filesystem::path& lancedb_dir, const std::string& video_id, const ai::SiglipEngine& siglip,
    db::DbPool& pool);

Result<VisualSearchBenchVariantQueryReport> collect_variant_query_report(
    const std::filesystem::path& lancedb_dir, const std::string& video_id, const std::vector<float>& query,
    std::string variant, std::string_view base_table, db::DbPool& pool);

}  // namespace zarvo::engine
