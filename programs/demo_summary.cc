// demo_summary: reads a finished ostrevane run (its JSON report and the
// library it wrote) and prints what a newcomer wants to know about it: what
// ran, what was stored for the video, where the files are, how long each
// phase took and where the query results fall against the sample clip's
// distinct window. It only reads: the library is opened read-only.
//
//   demo_summary --report <report.json> [--models-used <file>] [--log <file>]
//                [--shell-data <dir>]
//
// --models-used is the list scripts/demo_layout.sh writes ("real <file>" or
// "stand-in <file>" per line); --log and --shell-data are only named in the
// output.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/sqlite/connection.h"
#include "engine/bench_report.h"
#include "platform/shell/app_data_override.h"
#include "platform/shell/app_handle.h"
#include "program_support.h"
#include "storage/file_io.h"
#include "storage/scene_storage.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_registry.h"
#include "vector/store/store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo::Result;
using zarvo::Status;

constexpr char kUsage[] =
    "Usage: demo_summary --report <report.json> [--models-used <file>] [--log <file>] [--shell-data <dir>]";

// The window the bench's queries look for (the sample clip's distinct
// picture), and the number of results each of its searches asks for
// (bench_flow.cc), beyond which a window match is not seen.
constexpr double kWindowStart = zarvo::engine::kBenchWindowStartSeconds;
constexpr double kWindowEnd = zarvo::engine::kBenchWindowEndSeconds;
constexpr int kResultLimit = 200;
// Lists of times longer than this are cut, with the number left out.
constexpr std::size_t kListedTimes = 12;

struct Args {
  fs::path report;
  std::optional<fs::path> models_used;
  std::optional<fs::path> log;
  std::optional<fs::path> shell_data;
};

Result<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return zarvo::make_error(fmt::format("Missing value for {}", arg));
      return std::string(argv[++i]);
    };
    if (arg == "--report" || arg == "--models-used" || arg == "--log" || arg == "--shell-data") {
      ZARVO_ASSIGN_OR_RETURN(std::string v, value());
      if (arg == "--report") args.report = v;
      if (arg == "--models-used") args.models_used = fs::path(v);
      if (arg == "--log") args.log = fs::path(v);
      if (arg == "--shell-data") args.shell_data = fs::path(v);
    } else {
      return zarvo::make_error(fmt::format("Unknown argument '{}'", arg));
    }
  }
  if (args.report.empty()) return zarvo::make_error("Missing --report");
  return args;
}

std::string seconds(double s) { return fmt::format("{:.2f} s", s); }
std::string millis(std::uint64_t ms) { return ms >= 1000 ? fmt::format("{:.1f} s", ms / 1000.0) : fmt::format("{} ms", ms); }

// "a, b, c" of at most kListedTimes items, then "… (N more)".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kListedTimes; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > kListedTimes) out += fmt::format(", … ({} more)", items.size() - kListedTimes);
  return out;
}

// One line for the models: each model folder once, "real" when every file of
// it was the user's own, "stand-in" when every file was generated.
Result<std::string> models_line(const fs::path& list) {
  ZARVO_ASSIGN_OR_RETURN(std::string text, zarvo::storage::read_whole_file(list));
  std::vector<std::string> order;
  std::map<std::string, std::pair<int, int>> kinds;  // folder -> (real, stand-in)
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space);
    const std::string file = line.substr(space + 1);
    const std::string folder = file.substr(0, file.find('/'));
    if (!kinds.contains(folder)) order.push_back(folder);
    (kind == "real" ? kinds[folder].first : kinds[folder].second) += 1;
  }
  std::vector<std::string> parts;
  bool any_stand_in = false;
  for (const std::string& folder : order) {
    const auto [real, stand_in] = kinds[folder];
    any_stand_in = any_stand_in || stand_in > 0;
    parts.push_back(fmt::format("{} ({})", folder, stand_in == 0 ? "real" : real == 0 ? "stand-in" : "partly stand-in"));
  }
  std::string line = fmt::format("models: {}", joined(parts));
  if (any_stand_in) line += "; stand-ins have random weights, so their search scores mean nothing";
  return line;
}

// The library of the run: the active workspace of the report's data folder.
struct Library {
  fs::path db;
  fs::path vectors;
};

Result<Library> find_library(const fs::path& app_data_dir) {
  // The workspace storage reads the data folder from ZARVO_APP_DATA_DIR; point
  // it at the report's folder so that no other library is read by mistake.
  (void)zarvo::platform::shell::set_app_data_dir_variable(app_data_dir.string());
  const zarvo::platform::shell::AppHandle app;
  ZARVO_ASSIGN_OR_RETURN(zarvo::storage::WorkspaceRegistry registry, zarvo::storage::read_registry(app));
  ZARVO_ASSIGN_OR_RETURN(const zarvo::storage::WorkspaceSummary* active,
                         zarvo::storage::workspace_from_registry(registry, registry.active_workspace_id));
  ZARVO_ASSIGN_OR_RETURN(fs::path root, zarvo::storage::workspace_root_from_summary(app, *active));
  return Library{root / zarvo::storage::kWorkspaceDbFileName, root / "lancedb"};
}

Result<std::unique_ptr<zarvo::db::sqlite::Connection>> open_read_only(const fs::path& db) {
  zarvo::db::sqlite::ConnectionOptions options;
  options.create_if_missing = false;
  options.read_only = true;
  return zarvo::db::sqlite::Connection::open(db, options);
}

Result<std::vector<zarvo::storage::Scene>> stored_scenes(zarvo::db::sqlite::Connection& db, const std::string& video) {
  ZARVO_ASSIGN_OR_RETURN(auto row,
                         db.fetch_optional("SELECT compressed_scenes FROM video_scene_data WHERE video_id = ?", video));
  if (!row) return std::vector<zarvo::storage::Scene>{};
  ZARVO_ASSIGN_OR_RETURN(auto blob, row->get<std::optional<zarvo::db::sqlite::Blob>>(std::size_t{0}));
  if (!blob) return std::vector<zarvo::storage::Scene>{};
  ZARVO_ASSIGN_OR_RETURN(auto list, zarvo::storage::CompressedSceneList::decompress(*blob));
  std::sort(list.scenes.begin(), list.scenes.end(),
            [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  return std::move(list.scenes);
}

// (label, start, end) rows of a query whose columns are exactly those three.
Result<std::vector<std::string>> timed_rows(zarvo::db::sqlite::Connection& db, std::string_view sql,
                                            const std::string& video) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, db.fetch_all(sql, video));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto label, row.get<std::optional<std::string>>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(double start, row.get<double>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(double end, row.get<double>(std::size_t{2}));
    out.push_back(fmt::format("{}{:.2f}–{:.2f} s", label ? *label + " " : "", start, end));
  }
  return out;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Rows of the video in every vector table that has a video_id column.
Result<std::vector<std::pair<std::string, std::uint64_t>>> vector_rows(const fs::path& dir, const std::string& video) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::error_code ec;
  if (!fs::exists(dir / zarvo::vector::store::kStoreFileName, ec)) return out;
  ZARVO_ASSIGN_OR_RETURN(auto store, zarvo::vector::store::Store::open(dir));
  ZARVO_ASSIGN_OR_RETURN(auto names, store->table_names());
  for (const std::string& name : names) {
    ZARVO_ASSIGN_OR_RETURN(auto table, store->open_table(name));
    bool per_video = false;
    for (const auto& field : table.schema()->fields()) per_video = per_video || field.name == "video_id";
    if (!per_video) continue;
    ZARVO_ASSIGN_OR_RETURN(std::uint64_t n, table.count_rows("video_id = " + quoted_literal(video)));
    if (n > 0) out.emplace_back(name, n);
  }
  return out;
}

// A number member of the report as text; "unknown" when it is null or absent.
std::string number_or_unknown(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->dump() : "unknown";
}

void heading(std::string_view text) { fmt::print("[summary] {}\n", text); }
void line(std::string_view text) { fmt::print("  {}\n", text); }

Status run(const Args& args) {
  Result<std::string> text = zarvo::storage::read_whole_file(args.report);
  if (!text) {
    return std::unexpected(std::move(text.error()).with_context(fmt::format("Failed to read {}", args.report.string())));
  }
  json report = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded() || !report.is_object()) {
    return zarvo::make_error(fmt::format("{} is not an ostrevane report", args.report.string()));
  }
  const std::string video = report.value("videoId", "");
  const fs::path app_data = report.value("appDataDir", "");
  ZARVO_ASSIGN_OR_RETURN(Library library, find_library(app_data));
  ZARVO_ASSIGN_OR_RETURN(auto db, open_read_only(library.db));

  heading("what ran");
  line(fmt::format("ostrevane, {} run, on {} (video id {})", report.value("mode", "?"),
                   report.value("videoPath", "?"), video));
  if (args.models_used) {
    ZARVO_ASSIGN_OR_RETURN(std::string models, models_line(*args.models_used));
    line(models);
  }
  line("ingestion features (fixed in ostrevane): on: scene detection, image-text (SigLIP) vectors with up to 8 "
       "refinement frames, metadata and file-name parsing; off: transcription, faces, audio search, chapters, "
       "scene descriptions, long-video enrichment, the rare-event scan");

  heading("what it found (read back from the library)");
  ZARVO_ASSIGN_OR_RETURN(std::optional<double> duration,
                         db->fetch_scalar<std::optional<double>>("SELECT duration FROM videos WHERE id = ?", video));
  line(fmt::format("video duration: {}", duration ? seconds(*duration) : "unknown"));
  ZARVO_ASSIGN_OR_RETURN(auto scenes, stored_scenes(*db, video));
  std::vector<std::string> spans, boundaries;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    spans.push_back(fmt::format("{:.2f}–{:.2f} s", scenes[i].start_time, scenes[i].end_time));
    if (i > 0) boundaries.push_back(fmt::format("{:.2f} s", scenes[i].start_time));
  }
  line(fmt::format("scenes: {} ({})", scenes.size(), joined(spans)));
  line(fmt::format("scene boundaries: {}", boundaries.empty() ? "none" : joined(boundaries)));
  const json prescan = report.value("prescan", json::object());
  if (prescan.value("status", json()).is_string()) {
    line(fmt::format("shots (moment prescan): cuts found in the compressed stream {}, shot candidates {}",
                     number_or_unknown(prescan, "cutCount"), number_or_unknown(prescan, "shotCountCandidates")));
  }
  ZARVO_ASSIGN_OR_RETURN(auto moments, timed_rows(*db,
                                                  "SELECT title, start_time, end_time FROM video_canonical_moments "
                                                  "WHERE video_id = ? ORDER BY start_time, end_time",
                                                  video));
  line(fmt::format("moments: {}{}", moments.size(), moments.empty() ? "" : " (" + joined(moments) + ")"));
  ZARVO_ASSIGN_OR_RETURN(auto events, timed_rows(*db,
                                                 "SELECT event_kind, start_time, end_time FROM video_rare_events "
                                                 "WHERE video_id = ? ORDER BY start_time",
                                                 video));
  line(fmt::format("rare events: {}{}", events.size(),
                   events.empty() ? " (ostrevane runs with the rare-event scan off)" : " (" + joined(events) + ")"));
  ZARVO_ASSIGN_OR_RETURN(auto segments, db->fetch_scalar<std::int64_t>(
                                            "SELECT COUNT(*) FROM transcriptions WHERE video_id = ?", video));
  line(fmt::format("transcript segments: {}{}", segments, segments == 0 ? " (ostrevane does not transcribe)" : ""));
  ZARVO_ASSIGN_OR_RETURN(auto rows, vector_rows(library.vectors, video));
  if (rows.empty()) line("vector rows: none");
  for (const auto& [table, n] : rows) line(fmt::format("vector rows in {}: {}", table, n));
  for (const json& counts : report.value("siglipRowCounts", json::array())) {
    line(fmt::format("image-text rows, {}: {} ({} canonical, {} dense, {} without tier)",
                     counts.value("variant", "?"), counts.value("totalRows", 0), counts.value("canonicalRows", 0),
                     counts.value("denseRows", 0), counts.value("unknownRows", 0)));
  }

  heading("where it is");
  line(fmt::format("database: {}", library.db.string()));
  line(fmt::format("vector store: {}", library.vectors.string()));
  line(fmt::format("report: {}", args.report.string()));
  if (args.log) line(fmt::format("full log of the run: {}", args.log->string()));
  if (args.shell_data) line(fmt::format("proxies and thumbnails: {}", args.shell_data->string()));

  heading("timings");
  std::vector<std::string> phases;
  for (const json& p : report.value("phaseTimings", json::array())) {
    phases.push_back(fmt::format("{} {}", p.value("id", "?"), millis(p.value("durationMs", std::uint64_t{0}))));
  }
  line(fmt::format("ingestion: {}{}", millis(report.value("elapsedMs", std::uint64_t{0})),
                   phases.empty() ? "" : "; time in each phase of the job: " + joined(phases)));
  std::uint64_t encode = 0, search = 0;
  for (const json& q : report.value("queryReports", json::array())) {
    encode += q.value("encodeElapsedMs", std::uint64_t{0});
    for (const json& v : q.value("variants", json::array())) search += v.value("searchElapsedMs", std::uint64_t{0});
  }
  line(fmt::format("queries: text encoding {}, searches {}", millis(encode), millis(search)));

  heading(fmt::format("queries: where the window {:.0f}–{:.0f} s ranks among the top {} results", kWindowStart,
                      kWindowEnd, kResultLimit));
  line("(the sample clip shows a different picture in that window; each query searches both image-text variants)");
  for (const json& q : report.value("queryReports", json::array())) {
    std::vector<std::string> cells;
    for (const json& v : q.value("variants", json::array())) {
      const std::string name = v.value("variant", "?");
      if (v.value("tableCount", 0) == 0) {
        cells.push_back(fmt::format("{}: no table (expected)", name));
      } else if (v.value("firstInWindowRank", json()).is_null()) {
        cells.push_back(fmt::format("{}: not in the top {}", name, kResultLimit));
      } else {
        cells.push_back(fmt::format("{}: first at rank {} ({:.1f} s), {} of the results in the window", name,
                                    v.at("firstInWindowRank").get<std::int64_t>(),
                                    v.value("firstInWindowTimestamp", 0.0), v.value("inWindowHitCount", 0)));
      }
    }
    line(fmt::format("{:<12} {}", fmt::format("\"{}\"", q.value("query", "?")), joined(cells)));
  }

  heading("what the names mean (the report's keys)");
  line("legacyLetterbox: vectors of frames letterboxed to a square (table video_embeddings_siglip), written only "
       "by older versions: a new library has no table for it, so tableCount 0 and no matches are expected");
  line("hfResize: vectors of frames resized straight to the model's input size, as its preprocessor config says "
       "(tables video_embeddings_siglip_hf_resize*): what this version writes");
  line("canonicalRows: rows of the sparse frame plan made during ingestion (a coarse cadence plus the times of the "
       "visual moment candidates)");
  line("denseRows: rows the visual-search refinement adds afterwards (a one-second cadence and windows around the "
       "candidates; ostrevane allows 8); unknownRows: rows without either tier");
  line(fmt::format("denseRefinementRan: the refinement recorded that it completed (here {})",
                   report.value("denseRefinementRan", false) ? "true" : "false"));
  line("tableCount: how many tables hold the variant's rows (the library splits them by month)");
  line(fmt::format("firstInWindowRank: the rank (1 = best score) of the first result from {:.0f}–{:.0f} s; "
                   "inWindowHitCount: how many of the up to {} results lie in that window",
                   kWindowStart, kWindowEnd, kResultLimit));
  std::fflush(stdout);
  return zarvo::ok();
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  zarvo::programs::handle_help(argc, argv, kUsage);
  auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "{}\n{}\n", args.error().message(), kUsage);
    return 2;
  }
  if (auto done = run(*args); !done) {
    fmt::print(stderr, "demo_summary: {}\n", done.error().message());
    return 1;
  }
  return 0;
}
