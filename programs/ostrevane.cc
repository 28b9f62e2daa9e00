// ostrevane: ingests one video end to end and reports how its stored
// image-text vectors answer a fixed set of text queries.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "base/project_version.h"
#include "engine/bench_cli.h"
#include "engine/bench_failure.h"
#include "engine/bench_flow.h"
#include "engine/bench_interrupt.h"
#include "engine/bench_phase_lines.h"
#include "engine/bench_report.h"
#include "engine/ingestion_wiring.h"
#include "program_support.h"

namespace {

using zarvo::Result;
namespace engine = zarvo::engine;

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::visual_search_bench";

Result<engine::ZarvoEngineOptions> production_options(const zarvo::platform::shell::AppHandle&,
                                                      zarvo::db::DbPool pool) {
  return engine::production_engine_options(std::move(pool));
}

// The bench's ingestion through the job lifecycle itself, which takes the
// candidate file's tuning overrides that the queue worker's runner does not.
// While it runs, a SIGINT, SIGTERM or SIGHUP cancels it; a run stopped so removes
// its video row too (its proxy and vector rows go on the run's own failure
// path), since no later run reuses the bench's video id. `tidied` tells
// whether that removal worked. A run that finished before the stop came
// keeps its video.
zarvo::Status run_bench_ingestion(
    engine::ZarvoEngine& e, const std::string& video_id, const std::string& file_path,
    const zarvo::records::IngestionOptions& options,
    const std::optional<zarvo::records::VisualSearchBenchOverrides>& overrides, engine::BenchInterrupt& interrupt,
    bool& tidied) {
  auto* runner = dynamic_cast<engine::PipelineJobRunner*>(e.ingestion_pipeline().get());
  if (runner == nullptr) return zarvo::make_error("The engine's ingestion runner is not the job lifecycle");
  std::shared_ptr<zarvo::ingestion::jobs::IngestionPipeline> pipeline = runner->pipeline();
  interrupt.set_stopper([pipeline, video_id] { pipeline->cancel_job(video_id); },
                        fmt::format("while ingesting {}, before the run could tidy up: the next ostrevane run on "
                                    "this library removes its partial proxy and vector rows and marks its video "
                                    "row {} failed",
                                    file_path, video_id));
  // A long phase is never silent: a line for it at least every 10 s.
  std::optional<engine::BenchPhaseLines> phase_lines;
  phase_lines.emplace(pipeline->jobs(), pipeline->phase_timings(), video_id);
  auto done = pipeline->run_local_pipeline_with_bundle_import(file_path, video_id, options, overrides,
                                                             /*force=*/false);
  phase_lines.reset();
  if (interrupt.received() && !done) {
    std::optional<zarvo::db::DbPool> pool = pipeline->services().pool;
    auto removed = pool ? pool->execute("DELETE FROM videos WHERE id = ?", video_id)
                        : zarvo::make_error("the run has no database pool");
    tidied = removed.has_value();
    if (!removed) {
      ZARVO_WARN(kLogTarget, "could not remove the stopped run's video row {}: {}", video_id,
                 removed.error().message());
    }
    // A second signal from here on ends the process before the proxy goes.
    interrupt.clear_stopper(
        tidied ? fmt::format("while ingesting {}, before the run had removed its partial proxy: the next ostrevane "
                             "run on this library removes it",
                             file_path)
               : fmt::format("while ingesting {}, before the run had tidied up: the next ostrevane run on this "
                             "library removes its partial proxy and vector rows and marks its video row {} failed",
                             file_path, video_id));
  } else {
    interrupt.clear_stopper(fmt::format("after {} was stored (video id {}): no report was written", file_path,
                                        video_id));
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return zarvo::ok();
}

int fail(const zarvo::Error& error) {
  fmt::print(stderr, "{}\n", error.message());
  return 1;
}

// A failed run's error: its cause in one line when it is one the user can
// act on (the whole chain then goes to the log), else the chain itself.
int fail_run(const zarvo::Error& error, const engine::CliArgs& cli) {
  const std::vector<std::filesystem::path> folders = engine::bench_write_folders(cli.app_data_dir);
  fmt::print(stderr, "{}\n", engine::bench_failure_text(error, folders));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  // Before any other thread starts, so that every one inherits the block.
  std::unique_ptr<engine::BenchInterrupt> interrupt = engine::BenchInterrupt::start();
  interrupt->clear_stopper("before its run began: nothing of it was stored");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = engine::parse_args(args);
  if (!parsed) {
    fmt::print(stderr, "{}\n{}\n", parsed.error().message(), engine::ostrevane_usage_line());
    return engine::kUsageExitStatus;
  }
  if (parsed->help) {
    fmt::print("{}", engine::kOstrevaneUsage);
    return 0;
  }
  if (parsed->version) {
    fmt::print("{}\n", zarvo::base::version_line("ostrevane"));
    return 0;
  }
  // The engines' console lines are its log, which goes to standard error;
  // standard output holds the result line alone.
  zarvo::base::send_console_lines_to_stderr();
  const engine::CliArgs& cli = parsed->args;
  // The report's folder is held from here to the write, so that what the
  // checks below saw is where the report goes.
  auto report_target = engine::open_report_output(cli.output_json);
  if (!report_target) return fail(report_target.error());
  if (auto distinct = report_target->check_not_input(engine::bench_input_files(cli)); !distinct) {
    return fail(distinct.error());
  }
  auto overrides = engine::load_overrides(cli.candidate_json);
  if (!overrides) return fail(overrides.error());
  // The report never lands among the library's or the application's files,
  // never replaces a file that is not an earlier report, and an output that
  // cannot be written fails now, not after the whole run.
  if (auto outside = report_target->check_outside_folders(engine::bench_guarded_folders(cli.app_data_dir));
      !outside) {
    return fail(outside.error());
  }
  if (auto replaceable = report_target->check_replaces_only_a_report(); !replaceable) {
    return fail(replaceable.error());
  }

  engine::OstrevaneArgs run_args;
  run_args.overrides = std::move(*overrides);
  run_args.video_path = cli.video_path;
  run_args.app_data_dir = cli.app_data_dir;
  run_args.mode = cli.mode;
  // A path that is no video fails here, in a line of its own, rather than
  // deep in the ingestion after the engine has started.
  if (auto paths = engine::check_bench_paths(run_args); !paths) return fail(paths.error());
  if (auto video = engine::check_bench_video_file(run_args.video_path); !video) return fail(video.error());
  interrupt->clear_stopper(fmt::format("before the ingestion of {} began: nothing of it was stored",
                                       cli.video_path));
  bool tidied = false;
  engine::BenchFlowOptions options;
  options.make_engine_options = production_options;
  options.run_ingestion = [&interrupt, &tidied](engine::ZarvoEngine& e, const std::string& video_id,
                                                const std::string& file_path,
                                                const zarvo::records::IngestionOptions& ingestion,
                                                const std::optional<zarvo::records::VisualSearchBenchOverrides>& o) {
    // Memory that runs out on the ingestion's own thread (an address-space
    // limit too small for the video) ends the run in one line, not by
    // std::terminate; its video stays for the next run to tidy.
    try {
      return run_bench_ingestion(e, video_id, file_path, ingestion, o, *interrupt, tidied);
    } catch (const std::bad_alloc&) {
      return zarvo::Result<void>(zarvo::make_errorf(zarvo::ErrorKind::kInternal,
                                "Out of memory while ingesting {}: the memory this process may use is too little for it; "
                                "the next ostrevane run on this library tidies up what this one left",
                                file_path));
    }
  };
  auto report = engine::run_ostrevane(run_args, std::move(options));
  if (interrupt->received()) {
    // Stopped: the run's own failure path has removed its proxy, and its
    // video row went above; nothing of it is reported.
    if (report) {
      interrupt->exit_now(
          fmt::format("after {} was stored (video id {}): no report was written", cli.video_path, report->video_id));
    }
    if (tidied) {
      interrupt->exit_now(fmt::format("while ingesting {}; tidied up now: its video row, vector rows and partial "
                                      "proxy are removed, and no report was written",
                                      cli.video_path));
    }
    interrupt->exit_now(fmt::format("while ingesting {}: the next ostrevane run on this library tidies up what is "
                                    "left of it; no report was written",
                                    cli.video_path));
  }
  if (!report) return fail_run(report.error(), cli);

  if (auto written = engine::write_report_file(*report_target, engine::to_pretty_json_text(*report)); !written) {
    return fail(written.error());
  }
  fmt::print("ostrevane completed: elapsed_ms={} video_id={} output={}\n", report->elapsed_ms, report->video_id,
             cli.output_json);
  std::fflush(stdout);
  return 0;
}
