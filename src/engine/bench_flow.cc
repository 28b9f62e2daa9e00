#include "engine/bench_flow.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "db/runtime.h"
#include "engine/runtime_services.h"
#include "ingestion/steps/proxy_task.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "model_store/digest_overrides.h"
#include "model_store/model_manager.h"
#include "platform/shell/app_paths.h"
#include "platform/shell/app_data_override.h"
#include "records/prescan_state_row.h"
#include "storage/file_io.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_registry.h"
#include "vector/lancedb_paths.h"
#include "vector/search/query_tables.h"

namespace zarvo::engine {

namespace fs = std::filesystem;
using records::IngestionOptions;
using records::VisualSearchBenchOverrides;

namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::visual_search_bench";

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The path as text, invalid UTF-8 replaced.
std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.native()); }

template <typename T>
Result<T> fail_with(Error error, std::string_view context) {
  return std::unexpected(std::move(error).with_context(context));
}

Result<std::int64_t> count_query(db::DbPool& pool, std::string_view sql, std::string_view video_id,
                                 std::string_view context) {
  auto conn = pool.acquire();
  if (!conn) return fail_with<std::int64_t>(std::move(conn.error()), context);
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return fail_with<std::int64_t>(std::move(stmt.error()), context);
  if (auto b = stmt->bind_all(std::string(video_id)); !b) return fail_with<std::int64_t>(std::move(b.error()), context);
  auto rows = stmt->collect(1);
  if (!rows) return fail_with<std::int64_t>(std::move(rows.error()), context);
  if (rows->empty()) return std::int64_t{0};
  auto value = rows->front().get<std::int64_t>(std::size_t{0});
  if (!value) return fail_with<std::int64_t>(std::move(value.error()), context);
  return *value;
}

Status insert_benchmark_video(db::DbPool& pool, const std::string& video_id, const fs::path& video_path) {
  const fs::path name = video_path.filename();
  if (name.empty() || name == ".." || name == "." || !base::is_valid_utf8(name.native())) {
    return make_error(fmt::format("Benchmark video path has no valid file name: {}", path_text(video_path)));
  }
  constexpr std::string_view kContext = "Failed to insert benchmark video row";
  auto conn = pool.acquire();
  if (!conn) return fail_with<void>(std::move(conn.error()), kContext);
  auto stmt = (*conn)->prepare(
      "INSERT INTO videos (id, file_path, file_name, status, created_at, updated_at)\n"
      "         VALUES (?, ?, ?, 'pending', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  if (!stmt) return fail_with<void>(std::move(stmt.error()), kContext);
  if (auto b = stmt->bind_all(video_id, path_text(video_path), name.string()); !b) {
    return fail_with<void>(std::move(b.error()), kContext);
  }
  if (auto r = stmt->run(); !r) return fail_with<void>(std::move(r.error()), kContext);
  return {};
}

Result<std::optional<records::IngestionPerformanceSummary>> load_ingestion_performance_summary(
    db::DbPool& pool, const std::string& video_id) {
  using Out = std::optional<records::IngestionPerformanceSummary>;
  constexpr std::string_view kContext = "Failed to load ingestion performance summary";
  auto conn = pool.acquire();
  if (!conn) return fail_with<Out>(std::move(conn.error()), kContext);
  auto stmt = (*conn)->prepare("SELECT ingestion_performance FROM videos WHERE id = ? LIMIT 1");
  if (!stmt) return fail_with<Out>(std::move(stmt.error()), kContext);
  if (auto b = stmt->bind_all(video_id); !b) return fail_with<Out>(std::move(b.error()), kContext);
  auto rows = stmt->collect(1);
  if (!rows) return fail_with<Out>(std::move(rows.error()), kContext);
  if (rows->empty()) return Out{};
  auto text = rows->front().get<std::optional<std::string>>(std::size_t{0});
  if (!text) return fail_with<Out>(std::move(text.error()), kContext);
  if (!*text) return Out{};
  auto summary = records::parse_performance_summary(**text);
  if (!summary) return fail_with<Out>(std::move(summary.error()), "Failed to parse ingestion_performance JSON");
  return Out(std::move(*summary));
}

Result<VisualSearchBenchPrescanReport> load_prescan_report(db::DbPool& pool, const std::string& video_id) {
  constexpr std::string_view kContext = "Failed to load visual moment prescan state";
  VisualSearchBenchPrescanReport report;
  {
    auto conn = pool.acquire();
    if (!conn) return fail_with<VisualSearchBenchPrescanReport>(std::move(conn.error()), kContext);
    auto stmt = (*conn)->prepare(
        "SELECT video_id, status, score_version, packet_count, cut_count, candidate_count, input_hash, "
        "packet_summary_json,\n"
        "                video_mode, route_kind, route_confidence, motion_distribution, cut_density,\n"
        "                global_variance, camera_stability, last_error, created_at, updated_at\n"
        "         FROM video_visual_moment_prescans\n"
        "         WHERE video_id = ?\n"
        "         LIMIT 1");
    if (!stmt) return fail_with<VisualSearchBenchPrescanReport>(std::move(stmt.error()), kContext);
    if (auto b = stmt->bind_all(video_id); !b) {
      return fail_with<VisualSearchBenchPrescanReport>(std::move(b.error()), kContext);
    }
    auto rows = stmt->collect(1);
    if (!rows) return fail_with<VisualSearchBenchPrescanReport>(std::move(rows.error()), kContext);
    if (!rows->empty()) {
      auto state = records::read_prescan_state_row(rows->front());
      if (!state) return fail_with<VisualSearchBenchPrescanReport>(std::move(state.error()), kContext);
      report.status = state->status;
      report.packet_count = state->packet_count;
      report.cut_count = state->cut_count;
      report.candidate_count = state->candidate_count;
      report.shot_count_packet_summary = parse_shot_count_from_packet_summary(state->packet_summary_json);
      report.packet_summary_json = state->packet_summary_json;
    }
  }
  auto shots = count_query(pool,
                           "SELECT COUNT(*) FROM visual_moment_candidates WHERE video_id = ? AND "
                           "candidate_kind = 'shot'",
                           video_id, "Failed to load shot candidate count");
  if (!shots) return std::unexpected(std::move(shots.error()));
  report.shot_count_candidates = *shots;
  return report;
}

// The bench's video never goes through the queue, whose worker would settle
// a failed run: the row is set 'failed' here, and the proxy the run made is
// removed, since no later run reuses this video id. The proxy goes first:
// on a full disk its space is what lets the row's update be written.
// Problems are logged; the run's own error is what the caller reports.
void settle_failed_ingestion(db::DbPool& pool, const platform::shell::AppHandle& app, const std::string& video_id,
                             const std::string& cause) {
  if (auto data_dir = app.app_data_dir()) {
    const fs::path proxy = ingestion::steps::proxy_output_path(*data_dir, video_id);
    for (const fs::path& file : {proxy, fs::path(proxy.string() + ".partial")}) {
      std::error_code ec;
      fs::remove(file, ec);
      if (ec) {
        ZARVO_WARN(kLogTarget, "could not remove {} of the failed benchmark run: {}", file.string(), ec.message());
      }
    }
  }
  auto settled = pool.execute(
      "UPDATE videos SET status = 'failed', status_message = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", cause,
      video_id);
  if (!settled) {
    ZARVO_WARN(kLogTarget, "could not mark the failed benchmark video {} failed: {}", video_id,
               settled.error().message());
  }
}

// Disposes of the engine and waits for its loops to stop, so nothing of it
// reads the environment once the guard restores it.
void dispose_and_wait(std::shared_ptr<ZarvoEngine> engine) {
  if (engine) dispose_zarvo_engine_and_wait(std::move(engine));
}

}  // namespace

ScopedEnvVar ScopedEnvVar::set_path(const fs::path& path) {
  ScopedEnvVar guard;
  guard.previous_ = platform::shell::set_app_data_dir_variable(path.string());
  guard.armed_ = true;
  return guard;
}

ScopedEnvVar::ScopedEnvVar(ScopedEnvVar&& other) noexcept
    : previous_(std::move(other.previous_)), armed_(std::exchange(other.armed_, false)) {}

ScopedEnvVar::~ScopedEnvVar() {
  if (armed_) platform::shell::set_app_data_dir_variable(previous_);
}

void configure_ffmpeg_runtime(const shell::ShellApplication& app) {
  auto resolver = app.handle().state<shell::PathResolver>();
  if (!resolver) base::log_fatal_and_abort("zarvo::engine::bench_flow", "fatal: the shell's path resolver is not managed state");
  if (auto resources = resolver->resource_dir()) media::set_ffmpeg_bundle_root(*resources);
}

IngestionOptions bench_ingestion_options() {
  IngestionOptions o;
  o.transcription = false;
  o.scene_detection = true;
  o.chapters = false;
  o.scene_description = false;
  o.siglip = true;
  o.audio_search = false;
  o.face_detection = false;
  o.long_video_enrichment = false;
  o.use_proxy = false;
  o.use_proxy_user_set = false;
  o.proxy_profile.reset();
  o.analyze_from_proxy = false;
  o.time_range.reset();
  o.source_segment_id.reset();
  o.scene_detection_method.reset();
  o.scene_detection_threshold.reset();
  o.scene_detection_resolution.reset();
  o.auto_tag_speakers = false;
  o.skip_immediate_processing = false;
  o.parse_metadata_and_filename = true;
  o.dense_refinement_max_frames_raw = 8;
  o.rare_event_mode = records::RareEventMode::kOff;
  o.rare_event_sensitivity = records::RareEventSensitivity::kBalanced;
  o.storage_mode = records::IngestionStorageMode::kLink;
  o.performance_profile = records::PerformanceProfile::kBalanced;
  o.max_memory_mb.reset();
  o.max_temp_disk_mb.reset();
  o.release_models_after_processing = true;
  return o;
}

Result<VisualSearchBenchVariantQueryReport> collect_variant_query_report(
    const fs::path& lancedb_dir, const std::string& video_id, const std::vector<float>& query, std::string variant,
    std::string_view base_table, db::DbPool& pool) {
  auto tables = vector::resolve_embedding_query_tables_for_search(video_id, lancedb_dir, base_table, pool,
                                                                  vector::SearchFilters{});
  if (!tables) return std::unexpected(std::move(tables.error()));
  const std::uint64_t table_count = tables->size();
  const auto search_start = std::chrono::steady_clock::now();
  std::vector<vector::SearchVectorMatch> matches;
  std::error_code ec;
  const bool store_exists = fs::exists(fs::status(lancedb_dir, ec)) && !ec;
  if (!tables->empty() && store_exists) {
    auto normalized = vector::normalize_lancedb_search_path(lancedb_dir);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    vector::VectorSearchRequest request;
    request.lancedb_path = *normalized;
    request.tables = std::move(*tables);
    request.query_vector = query;
    request.limit = 200;
    request.nprobes = 20;
    request.refine_factor = 10;
    request.allowed_video_ids = std::unordered_set<std::string>{video_id};
    request.kind = vector::SearchVectorKind::DotNarrow;  // kind value 1
    auto found = vector::execute_query_search_tables_on_dedicated_stack(std::move(request));
    if (!found) return std::unexpected(std::move(found.error()));
    matches = std::move(*found);
  }
  const std::uint64_t search_elapsed_ms = elapsed_ms_since(search_start);
  return build_variant_query_report(std::move(variant), table_count, search_elapsed_ms, std::move(matches));
}

Result<std::vector<VisualSearchBenchQueryReport>> collect_query_reports(const fs::path& lancedb_dir,
                                                                        const std::string& video_id,
                                                                        const ai::SiglipEngine& siglip,
                                                                        db::DbPool& pool) {
  std::vector<VisualSearchBenchQueryReport> reports;
  for (const char* text : kBenchQueries) {
    const auto start = std::chrono::steady_clock::now();
    auto vector = siglip.encode_text_safe_for_search(text);
    if (!vector) {
      return std::unexpected(std::move(vector.error()).with_context("Failed to encode SigLIP query text for benchmark"));
    }
    VisualSearchBenchQueryReport report;
    report.query = text;
    report.encode_elapsed_ms = elapsed_ms_since(start);
    for (const BenchVariant& variant : kBenchVariants) {
      auto one = collect_variant_query_report(lancedb_dir, video_id, *vector, variant.label, variant.base_table, pool);
      if (!one) return std::unexpected(std::move(one.error()));
      report.variants.push_back(std::move(*one));
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

Status check_bench_paths(const OstrevaneArgs& args) {
  const fs::path& video_path = args.video_path;
  if (!video_path.is_absolute()) {
    return make_error(fmt::format("Benchmark video path must be absolute: {}", path_text(video_path)));
  }
  if (!storage::metadata_readable(video_path)) return make_error(fmt::format("Benchmark video path does not exist: {}", path_text(video_path)));
  return require_absolute_app_data_dir(args.app_data_dir);
}

namespace {

// The refusal of a video whose pictures pass the bound, in the words the
// proxy step refuses it with during a run (kSourceRefusedLead).
Error picture_bound_refusal(std::string_view refused, const fs::path& video) {
  return Error(fmt::format("{} ({}); nothing was stored for it", refused, path_text(video)), ErrorKind::kInvalidInput);
}

// ffprobe's refusal of the file, or the tool's own failure: a tool that
// stalled, could not start, could not be read or ran out of memory says
// nothing about the file, and is named with the step it failed in.
Error probe_failure(const Error& error, const fs::path& video) {
  constexpr std::string_view kProbeFailed = "ffprobe strict probe failed: ";
  std::string_view cause = base::trim_ascii(error.message());
  if (cause.starts_with(kProbeFailed)) cause.remove_prefix(kProbeFailed.size());
  // The picture bound, when ffprobe's own decoder met it first.
  if (cause.starts_with("pictures of ") && media::names_decode_bound(cause)) {
    return picture_bound_refusal(fmt::format("{}: {}", ingestion::steps::kSourceRefusedLead, cause), video);
  }
  // ffprobe's run, not the file: the runner's errors (a stall, a spawn or a
  // read that failed) carry kinds of their own, and memory that ran out is
  // the tool's limit.
  const bool file_refused = error.kind() == ErrorKind::kGeneric || error.kind() == ErrorKind::kInvalidInput;
  if (!file_refused || cause.starts_with("out of memory")) {
    return Error(fmt::format("Benchmark video could not be checked: ffprobe {} while listing the streams of {} "
                             "before the run ({}); the file itself may be sound",
                             error.kind() == ErrorKind::kTimeout ? "stalled" : "failed", path_text(video),
                             base::trim_ascii(cause)),
                 file_refused ? ErrorKind::kUnavailable : error.kind());
  }
  // ffprobe's last line says what is wrong ("<path>: Invalid data found
  // when processing input"); the lines before it are the demuxers' notes.
  if (auto last = cause.rfind('\n'); last != std::string_view::npos) cause.remove_prefix(last + 1);
  // The path as ffprobe was given it, which the line starts with.
  if (auto argument = media::tool_path_argument(path_text(video)); argument && cause.starts_with(*argument + ": ")) {
    cause.remove_prefix(argument->size() + 2);
  }
  return Error(fmt::format("Benchmark video path is not a video file: {} (ffprobe: {})", path_text(video),
                           base::trim_ascii(cause)),
               ErrorKind::kInvalidInput);
}

// Before the run a refusal is the program's only line: what the check's own
// reads log at the default level (the tools' choice noted at info, FFmpeg's
// complaints about the pictures it refuses) is held back while it lives;
// a debug level still shows everything.
class QuietCheck {
 public:
  QuietCheck() : level_(base::log_level()) {
    if (level_ >= spdlog::level::info && level_ < spdlog::level::critical) base::set_log_level(spdlog::level::critical);
  }
  ~QuietCheck() { base::set_log_level(level_); }
  QuietCheck(const QuietCheck&) = delete;
  QuietCheck& operator=(const QuietCheck&) = delete;

 private:
  spdlog::level::level_enum level_;
};

}  // namespace

Status check_bench_video_file(const fs::path& video) {
  std::error_code ec;
  if (!fs::is_regular_file(video, ec)) {
    return make_error(fmt::format("Benchmark video path is not a regular file: {}", path_text(video)),
                      ErrorKind::kInvalidInput);
  }
  // The header read in process that the proxy step makes during the run:
  // pictures past the bound are refused now, in the same words, whatever
  // ffprobe makes of them (it refuses some as unreadable, takes others).
  const Result<int> admitted = [&] {
    QuietCheck quiet;
    return media::admit_source(path_text(video), ingestion::steps::kSourceRefusedLead);
  }();
  if (!admitted && media::names_decode_bound(admitted.error().message())) {
    return std::unexpected(picture_bound_refusal(admitted.error().message(), video));
  }
  // The tools of the application package, as the run itself finds them.
  if (auto resources = platform::shell::SystemAppPaths().resource_dir()) media::set_ffmpeg_bundle_root(*resources);
  Result<std::string> streams = [&] {
    // Finding the tools notes the choice at the info level.
    QuietCheck quiet;
    return media::ffprobe_strict(path_text(video), {"-v", "error", "-select_streams", "v", "-show_entries",
                                                    "stream=codec_type", "-of", "csv=p=0"});
  }();
  if (!streams && streams.error().message() == media::kNoHealthyFfprobe) {
    ZARVO_DEBUG(kLogTarget, "no ffprobe to look into {} before the run", path_text(video));
    return {};
  }
  if (!streams) return std::unexpected(probe_failure(streams.error(), video));
  if (streams->find("video") == std::string::npos) {
    return make_error(fmt::format("Benchmark video path has no video stream: {}", path_text(video)),
                      ErrorKind::kInvalidInput);
  }
  return {};
}

std::vector<GuardedPath> bench_input_files(const CliArgs& args) {
  std::vector<GuardedPath> inputs{{args.video_path, "the benchmark video"}};
  if (args.candidate_json) inputs.push_back({*args.candidate_json, "the candidate JSON"});
  if (const char* overrides = std::getenv(model_store::kDigestOverridesVariable); overrides && *overrides) {
    inputs.push_back({overrides, "the model digest override file"});
  }
  return inputs;
}

std::vector<GuardedPath> bench_guarded_folders(const fs::path& app_data_dir) {
  const fs::path data = fs::absolute(app_data_dir);
  std::vector<GuardedPath> folders{{data / "workspaces", "the library's workspaces folder"}};
  // Workspaces kept elsewhere; a registry that cannot be read names none
  // (the run sets a broken one aside and starts a new one).
  constexpr std::uint64_t kMaxRegistryBytes = std::uint64_t{16} << 20;
  if (auto text = storage::read_regular_file_bounded((data / "workspaces" / "registry.json").native(), kMaxRegistryBytes)) {
    if (auto registry = storage::registry_from_json(*text)) {
      const platform::shell::AppHandle app;
      for (const storage::WorkspaceSummary& workspace : registry->workspaces) {
        if (workspace.storage_kind != storage::WorkspaceStorageKind::External) continue;
        if (auto root = storage::workspace_root_from_summary(app, workspace)) {
          folders.push_back({*root, "the library's workspace"});
        }
      }
    }
  }
  for (std::string_view name : storage::kLegacyItems) {
    folders.push_back({data / name, "the library's older layout entry"});
  }
  const platform::shell::SystemAppPaths shell_paths(platform::shell::SystemAppPaths::Options{});
  if (auto dir = shell_paths.app_data_dir()) {
    std::error_code ec;
    if (fs::equivalent(*dir, data, ec)) {
      // The library lives in the application's data folder itself: a report
      // beside the library stays allowed, the application's own folders in
      // it are guarded one by one.
      for (std::string_view name : {"proxies", "storage", "models", "binaries"}) {
        folders.push_back({*dir / name, "the application's data folder"});
      }
    } else {
      folders.push_back({*dir, "the application's data folder"});
    }
  }
  if (auto dir = shell_paths.app_cache_dir()) folders.push_back({*dir, "the application's cache folder"});
  // Only the models folder of the variables is outside the data folder.
  if (auto models = model_store::ModelManager(std::nullopt, nullptr).get_models_dir()) {
    folders.push_back({*models, "the models folder"});
  }
  return folders;
}

Result<OstrevaneReport> run_ostrevane(const OstrevaneArgs& args, BenchFlowOptions options) {
  const fs::path& video_path = args.video_path;
  ZARVO_TRY(check_bench_paths(args));
  std::error_code ec;
  fs::create_directories(args.app_data_dir, ec);
  if (ec) {
    return fail_with<OstrevaneReport>(storage::fs_error(ec),
                                      fmt::format("Failed to create benchmark app data dir: {}",
                                                  path_text(args.app_data_dir)));
  }

  // Declared first so that it is destroyed last: every holder of the engine
  // below is gone, and the engine stopped, before the variable changes back.
  ScopedEnvVar env_guard = ScopedEnvVar::set_path(args.app_data_dir);

  // The application runs headless: no window and no tray icon.
  Result<shell::ShellContext> built_context = shell::try_build_shell_context();
  if (!built_context) {
    return fail_with<OstrevaneReport>(std::move(built_context.error()),
                                      "Failed to build the benchmark's shell application");
  }
  shell::ShellContext context = std::move(*built_context);
  context.config.app.windows.clear();
  context.config.app.tray_icon.reset();
  auto built = std::move(options.app_builder).build(std::move(context));
  if (!built) {
    return fail_with<OstrevaneReport>(std::move(built.error()), "Failed to build the benchmark's shell application");
  }
  // Declared in the reverse of their release order: every return releases
  // the application handle, then the runtime services, then the shell
  // application (which drops the managed state), and the guard last.
  shell::ShellApplication shell_app = std::move(*built);
  configure_ffmpeg_runtime(shell_app);
  RuntimeServices services = RuntimeServices::install(shell_app.handle());
  platform::shell::AppHandle app = shell_app.handle();

  // Every failure past this point first stops an installed engine and
  // waits for it, then lets the guard restore the variable.
  auto stop_engine = [&services] { dispose_and_wait(services.daemon.engine.take()); };
  auto fail = [&](Error error) -> Result<OstrevaneReport> {
    stop_engine();
    return std::unexpected(std::move(error));
  };

  constexpr std::string_view kDbContext = "Failed to initialize benchmark DB runtime";
  if (auto ok = storage::ensure_initialized(app); !ok) return fail(std::move(ok.error()).with_context(kDbContext));
  auto db_path = storage::active_workspace_db_path(app);
  if (!db_path) return fail(std::move(db_path.error()).with_context(kDbContext));
  auto runtime = db::init_db_runtime_from_path(*db_path);
  if (!runtime) return fail(std::move(runtime.error()).with_context(kDbContext));
  db::DbPool pool = runtime->write_pool;
  services.daemon.db.set_runtime(std::move(*runtime));

  if (!options.make_engine_options) return fail(Error("No engine options were given to the benchmark"));
  auto engine_options = options.make_engine_options(app, pool);
  if (!engine_options) return fail(std::move(engine_options.error()).with_context("Failed to initialize ZarvoEngine for benchmark"));
  auto created = ZarvoEngine::create(app, pool, std::move(*engine_options));
  if (!created) return fail(std::move(created.error()).with_context("Failed to initialize ZarvoEngine for benchmark"));
  // A replaced engine is disposed of after the slot's lock is released.
  services.daemon.engine.install(std::move(*created));

  std::shared_ptr<ZarvoEngine> engine;
  {
    auto slot = app.state<ZarvoEngineState>();
    if (!slot) base::log_fatal_and_abort("zarvo::engine::bench_flow", "fatal: the engine slot is not managed state");
    while (!(engine = slot->try_get())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The run's own handle must be gone before the wait for the engine's end.
  auto fail_engine = [&](Error error) -> Result<OstrevaneReport> {
    engine.reset();
    return fail(std::move(error));
  };

  const IngestionOptions ingestion_options = bench_ingestion_options();
  // Every model file the run reads, checked before the work starts, so a
  // run names all that are missing or wrong at once, not one per run.
  std::function<Status(ZarvoEngine&)> check_models = options.check_models;
  if (!check_models) {
    check_models = [&ingestion_options](ZarvoEngine& e) {
      std::vector<ai::ModelType> run_models{ai::ModelType::kEmbedding};
      if (ingestion_options.siglip) run_models.push_back(ai::ModelType::kSiglip);
      return e.model_manager()->check_models_for_run(run_models);
    };
  }
  if (auto ready = check_models(*engine); !ready) return fail_engine(std::move(ready.error()));
  auto& model_manager = engine->ai_services().model_manager;
  if (args.mode == BenchMode::Warm && ingestion_options.siglip) {
    if (auto ok = model_manager->prepare_siglip_for_ingestion(); !ok) {
      return fail_engine(Error(fmt::format("Failed to warm SigLIP before benchmark: {}", ok.error().message())));
    }
    if (auto warm = engine->siglip_engine()->encode_text_safe_for_search("warmup"); !warm) {
      return fail_engine(std::move(warm.error()));
    }
  }

  const std::string video_id = base::uuid_v4();
  if (auto ok = insert_benchmark_video(pool, video_id, video_path); !ok) return fail_engine(std::move(ok.error()));

  BenchIngestionRunner run_ingestion = options.run_ingestion;
  if (!run_ingestion) {
    run_ingestion = [](ZarvoEngine& e, const std::string& id, const std::string& path, const IngestionOptions& o,
                       const std::optional<VisualSearchBenchOverrides>& overrides) -> Status {
      if (overrides) return make_error("this engine's pipeline takes no tuning overrides");
      return e.ingestion_pipeline()->run_local_pipeline_with_bundle_import(id, path, o, false);
    };
  }
  const auto ingest_start = std::chrono::steady_clock::now();
  if (auto ok = run_ingestion(*engine, video_id, path_text(video_path), ingestion_options, args.overrides); !ok) {
    settle_failed_ingestion(pool, app, video_id, ok.error().message());
    return fail_engine(Error(fmt::format("Benchmark ingestion failed: {}", ok.error().message())));
  }
  OstrevaneReport report;
  report.elapsed_ms = elapsed_ms_since(ingest_start);

  if (auto ok = model_manager->prepare_siglip_for_ingestion(); !ok) {
    return fail_engine(Error(fmt::format("Failed to prepare SigLIP for benchmark queries: {}", ok.error().message())));
  }
  auto root = storage::active_workspace_root(app);
  if (!root) return fail_engine(std::move(root.error()).with_context("Failed to resolve benchmark LanceDB path"));
  const fs::path lancedb_dir = *root / "lancedb";

  auto summary = load_ingestion_performance_summary(pool, video_id);
  if (!summary) return fail_engine(std::move(summary.error()));
  if (*summary) {
    report.phase_timings = (*summary)->phases;
    if ((*summary)->prefilter) report.prefilter_duration_ms = (*summary)->prefilter->duration_ms;
  }
  report.ingestion_performance = std::move(*summary);

  auto refined = count_query(pool,
                             "SELECT COUNT(*) FROM processing_steps WHERE video_id = ? AND phase = "
                             "'visual-search-refinement' AND message = 'Completed'",
                             video_id, "Failed to inspect visual-search-refinement steps");
  if (!refined) return fail_engine(std::move(refined.error()));
  report.dense_refinement_ran = *refined > 0;

  auto prescan = load_prescan_report(pool, video_id);
  if (!prescan) return fail_engine(std::move(prescan.error()));
  report.prescan = std::move(*prescan);

  for (const BenchVariant& variant : kBenchVariants) {
    auto rows = vector::load_visual_embedding_rows_for_video(lancedb_dir, variant.base_table, pool, video_id);
    if (!rows) return fail_engine(Error(rows.error().message()));
    report.siglip_row_counts.push_back(count_rows_for_variant(variant.label, *rows));
  }

  auto queries = collect_query_reports(lancedb_dir, video_id, *engine->siglip_engine(), pool);
  if (!queries) return fail_engine(std::move(queries.error()));
  report.query_reports = std::move(*queries);

  // A run that an ended process left unfinished, which this start's queue
  // took over, would otherwise be handed back by the stop below on every
  // bench run and never finish.
  if (const auto& worker = engine->queue_worker()) worker->finish_taken_over_runs();
  engine.reset();
  stop_engine();

  report.video_path = path_text(video_path);
  report.app_data_dir = path_text(args.app_data_dir);
  report.video_id = video_id;
  report.mode = args.mode;
  return report;
}

}  // namespace zarvo::engine
