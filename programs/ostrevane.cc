// ostrevane: ingests one video end to end and reports how its stored
// image-text vectors answer a fixed set of text queries.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/bench_cli.h"
#include "engine/bench_flow.h"
#include "engine/bench_report.h"
#include "engine/ingestion_wiring.h"
#include "program_support.h"

namespace {

using zarvo::Result;
namespace engine = zarvo::engine;

Result<engine::ZarvoEngineOptions> production_options(const zarvo::platform::shell::AppHandle&,
                                                      zarvo::db::DbPool pool) {
  return engine::production_engine_options(std::move(pool));
}

// The bench's ingestion through the job lifecycle itself, which takes the
// candidate file's tuning overrides that the queue worker's runner does not.
zarvo::Status run_bench_ingestion(
    engine::ZarvoEngine& e, const std::string& video_id, const std::string& file_path,
    const zarvo::records::IngestionOptions& options,
    const std::optional<zarvo::records::VisualSearchBenchOverrides>& overrides) {
  auto* runner = dynamic_cast<engine::PipelineJobRunner*>(e.ingestion_pipeline().get());
  if (runner == nullptr) return zarvo::make_error("The engine's ingestion runner is not the job lifecycle");
  auto done = runner->pipeline()->run_local_pipeline_with_bundle_import(file_path, video_id, options, overrides,
                                                                       /*force=*/false);
  if (!done) return std::unexpected(std::move(done.error()));
  return zarvo::ok();
}

int fail(const zarvo::Error& error) {
  fmt::print(stderr, "{}\n", error.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = engine::parse_args(args);
  if (!parsed) return fail(parsed.error());
  if (parsed->help) {
    fmt::print("{}", engine::kOstrevaneUsage);
    return 0;
  }
  const engine::CliArgs& cli = parsed->args;
  if (auto distinct = engine::check_output_is_not_input(cli.output_json, engine::bench_input_files(cli)); !distinct) {
    return fail(distinct.error());
  }
  auto overrides = engine::load_overrides(cli.candidate_json);
  if (!overrides) return fail(overrides.error());
  // The report never lands among the library's or the application's files,
  // never replaces a file that is not an earlier report, and an output that
  // cannot be written fails now, not after the whole run.
  if (auto outside = engine::check_output_outside_folders(cli.output_json,
                                                          engine::bench_guarded_folders(cli.app_data_dir));
      !outside) {
    return fail(outside.error());
  }
  if (auto replaceable = engine::check_output_replaces_only_a_report(cli.output_json); !replaceable) {
    return fail(replaceable.error());
  }
  if (auto usable = engine::prepare_report_output(cli.output_json); !usable) return fail(usable.error());

  engine::OstrevaneArgs run_args;
  run_args.overrides = std::move(*overrides);
  run_args.video_path = cli.video_path;
  run_args.app_data_dir = cli.app_data_dir;
  run_args.mode = cli.mode;
  // A path that is no video fails here, in a line of its own, rather than
  // deep in the ingestion after the engine has started.
  if (auto paths = engine::check_bench_paths(run_args); !paths) return fail(paths.error());
  if (auto video = engine::check_bench_video_file(run_args.video_path); !video) return fail(video.error());
  engine::BenchFlowOptions options;
  options.make_engine_options = production_options;
  options.run_ingestion = run_bench_ingestion;
  auto report = engine::run_ostrevane(run_args, std::move(options));
  if (!report) return fail(report.error());

  if (auto written = engine::write_report_file(cli.output_json, engine::to_pretty_json_text(*report)); !written) {
    return fail(written.error());
  }
  fmt::print("ostrevane completed: elapsed_ms={} video_id={} output={}\n", report->elapsed_ms, report->video_id,
             cli.output_json);
  std::fflush(stdout);
  return 0;
}
