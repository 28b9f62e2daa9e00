// ostrevane: ingests one video end to end and reports how its stored
// image-text vectors answer a fixed set of text queries.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/bench_cli.h"
#include "engine/bench_flow.h"
#include "engine/bench_report.h"
#include "program_support.h"

namespace {

using zarvo::Result;
namespace engine = zarvo::engine;

// The production engine options for the run's application.
Result<engine::ZarvoEngineOptions> production_engine_options(const zarvo::platform::shell::AppHandle&, zarvo::db::DbPool) {
  return engine::ZarvoEngineOptions{};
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
  auto overrides = engine::load_overrides(cli.candidate_json);
  if (!overrides) return fail(overrides.error());

  engine::OstrevaneArgs run_args;
  run_args.overrides = std::move(*overrides);
  run_args.video_path = cli.video_path;
  run_args.app_data_dir = cli.app_data_dir;
  run_args.mode = cli.mode;
  engine::BenchFlowOptions options;
  options.make_engine_options = production_engine_options;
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
