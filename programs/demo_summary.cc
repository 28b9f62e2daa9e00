// demo_summary: reads a finished ostrevane run (its JSON report and the
// library it wrote) and prints what a newcomer wants to know about it: what
// ran, what was stored for the video, where the files are, how long each
// phase took and, for the demo's own clip, where the query results fall
// against that clip's distinct window. It only reads: the library is opened
// read-only, and the report through the bounded regular-file reader.
//
//   demo_summary --report <report.json> [--models-used <file>] [--log <file>]
//                [--shell-data <dir>]
//
// --models-used is the list scripts/demo_layout.sh writes ("real <file>" or
// "stand-in <file>" per line); --log and --shell-data are only named in the
// output.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/float_format.h"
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
// The demo's clip (scripts/demo_layout.sh): the name it is given and its
// length. The window above is a picture of that clip only; for any other
// video its ranks say nothing.
constexpr std::string_view kDemoClipName = "sample-5min.mp4";
constexpr double kDemoClipSeconds = 300.0;
// The list of models used is one short line per model file.
constexpr std::uint64_t kMaxModelsListBytes = std::uint64_t{1} << 20;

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

// Whether the image-text model, whose vectors the query ranks come from, was
// a generated stand-in: unknown without the list of models used, or when the
// list names no image-text model.
enum class ImageTextModel { kUnknown, kReal, kStandIn };

struct ModelsUsed {
  std::string line;
  ImageTextModel image_text = ImageTextModel::kUnknown;
};

// One line for the models: each model folder once, "real" when every file of
// it was the user's own, "stand-in" when every file was generated.
Result<ModelsUsed> models_used(const fs::path& list) {
  auto text = zarvo::storage::read_regular_file_bounded(list.native(), kMaxModelsListBytes);
  if (!text) return std::unexpected(std::move(text.error()).with_context(fmt::format("Failed to read {}", list.string())));
  std::vector<std::string> order;
  std::map<std::string, std::pair<int, int>> kinds;  // folder -> (real, stand-in)
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space);
    const std::string file = line.substr(space + 1);
    const std::string folder = file.substr(0, file.find('/'));
    if (!kinds.contains(folder)) order.push_back(folder);
    (kind == "real" ? kinds[folder].first : kinds[folder].second) += 1;
  }
  ModelsUsed used;
  std::vector<std::string> parts;
  bool any_stand_in = false;
  for (const std::string& folder : order) {
    const auto [real, stand_in] = kinds[folder];
    any_stand_in = any_stand_in || stand_in > 0;
    parts.push_back(fmt::format("{} ({})", folder, stand_in == 0 ? "real" : real == 0 ? "stand-in" : "partly stand-in"));
    // The catalog's image-text model folders are named after SigLIP.
    if (folder.starts_with("siglip")) {
      used.image_text = stand_in > 0 ? ImageTextModel::kStandIn : ImageTextModel::kReal;
    }
  }
  used.line = fmt::format("models: {}", joined(parts));
  if (any_stand_in) used.line += "; stand-ins are generated test models, not trained ones, so nothing they score means anything";
  return used;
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

// A moment prescan that ended "degraded" stored no shot, moment or keeper:
// the line that says so and why (its own error, or what it sampled and
// found), so that "moments: 0" is not taken for an empty video.
Result<std::optional<std::string>> prescan_degraded(zarvo::db::sqlite::Connection& db, const std::string& video) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row, db.fetch_optional("SELECT status, last_error, cut_count, packet_summary_json FROM "
                                  "video_visual_moment_prescans WHERE video_id = ?",
                                  video));
  if (!row) return std::optional<std::string>{};
  ZARVO_ASSIGN_OR_RETURN(std::string status, row->get<std::string>(std::size_t{0}));
  if (status != "degraded") return std::optional<std::string>{};
  ZARVO_ASSIGN_OR_RETURN(std::optional<std::string> last_error, row->get<std::optional<std::string>>(std::size_t{1}));
  ZARVO_ASSIGN_OR_RETURN(std::optional<std::int64_t> cuts, row->get<std::optional<std::int64_t>>(std::size_t{2}));
  ZARVO_ASSIGN_OR_RETURN(std::optional<std::string> summary, row->get<std::optional<std::string>>(std::size_t{3}));
  std::string why;
  if (last_error && !last_error->empty()) {
    why = *last_error;
  } else {
    const json parsed = json::parse(summary.value_or(""), nullptr, /*allow_exceptions=*/false);
    const json samples = parsed.is_object() ? parsed.value("sampleCount", json()) : json();
    why = fmt::format("it found no shot, moment or keeper candidate in {} sampled frames{}",
                      samples.is_number_unsigned() ? samples.dump() : "its",
                      cuts ? fmt::format(" and {} cuts", *cuts) : "");
  }
  return std::optional<std::string>(fmt::format(
      "moment prescan: \"degraded\" ({}), so no shot, moment or keeper was stored for this video", why));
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
  // Read-only: a summary must never create, upgrade or sweep what it only
  // counts (a writable open of a store whose catalogue is gone re-creates it
  // and removes the vector files no entry names).
  ZARVO_ASSIGN_OR_RETURN(auto store,
                         zarvo::vector::store::Store::open(dir, zarvo::vector::store::Access::kReadOnly));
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

// The members of the report the summary shows, read with the types it needs.
// A member of another type is an error that names it (a report edited by
// hand or written by something else gives one line, not an abort); an
// absent or null member reads as its fallback.
class Members {
 public:
  Members(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  Result<std::string> text(const char* key, std::optional<std::string> fallback) const {
    const json* value = find(key);
    if (value == nullptr) {
      if (fallback) return *fallback;
      return zarvo::make_error(fmt::format("the report has no member {}", path(key)), zarvo::ErrorKind::kParse);
    }
    if (!value->is_string()) return wrong(key, *value, "a string");
    return value->get<std::string>();
  }
  Result<std::optional<std::uint64_t>> optional_count(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return std::optional<std::uint64_t>{};
    if (!value->is_number_unsigned()) return wrong(key, *value, "a whole number of 0 or more");
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  }
  Result<std::uint64_t> count(const char* key) const {
    ZARVO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> value, optional_count(key));
    return value.value_or(0);
  }
  // A signed count as text; "unknown" when absent or null.
  Result<std::string> count_or_unknown(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return std::string("unknown");
    if (!value->is_number_integer()) return wrong(key, *value, "a whole number");
    return value->dump();
  }
  Result<double> number(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return 0.0;
    if (!value->is_number()) return wrong(key, *value, "a number");
    return value->get<double>();
  }
  Result<bool> flag(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return wrong(key, *value, "true or false");
    return value->get<bool>();
  }
  Result<Members> object(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return Members(empty_object(), path(key));
    if (!value->is_object()) return wrong(key, *value, "an object");
    return Members(*value, path(key));
  }
  // The elements of an array of objects; none when absent or null.
  Result<std::vector<Members>> objects(const char* key) const {
    std::vector<Members> out;
    const json* value = find(key);
    if (value == nullptr) return out;
    if (!value->is_array()) return wrong(key, *value, "an array");
    for (std::size_t i = 0; i < value->size(); ++i) {
      const std::string where = fmt::format("{}[{}]", path(key), i);
      if (!(*value)[i].is_object()) {
        return zarvo::make_error(fmt::format("the report's member {} is {}, expected an object", where,
                                             type_phrase((*value)[i])),
                                 zarvo::ErrorKind::kParse);
      }
      out.emplace_back((*value)[i], where);
    }
    return out;
  }

 private:
  static const json& empty_object() {
    static const json empty = json::object();
    return empty;
  }
  static std::string type_phrase(const json& value) {
    switch (value.type()) {
      case json::value_t::string: return "a string";
      case json::value_t::boolean: return "true or false";
      case json::value_t::object: return "an object";
      case json::value_t::array: return "an array";
      case json::value_t::number_float: return "a fractional number";
      case json::value_t::number_integer: return value.get<std::int64_t>() < 0 ? "a negative number" : "a number";
      case json::value_t::number_unsigned: return "a number";
      default: return "null";
    }
  }
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }
  std::unexpected<zarvo::Error> wrong(const char* key, const json& value, std::string_view expected) const {
    return zarvo::make_error(
        fmt::format("the report's member {} is {}, expected {}", path(key), type_phrase(value), expected),
        zarvo::ErrorKind::kParse);
  }

  const json& object_;
  std::string where_;
};

struct VariantCell {
  std::string name;
  std::uint64_t table_count = 0;
  std::uint64_t search_ms = 0;
  std::optional<std::uint64_t> first_rank;
  double first_time = 0;
  // The score of the first result in the window, when it is among the
  // report's few best matches.
  std::optional<double> first_score;
  std::uint64_t hits = 0;
};

struct QueryRow {
  std::string query;
  std::uint64_t encode_ms = 0;
  std::vector<VariantCell> variants;
};

struct RowCounts {
  std::string variant;
  std::uint64_t total = 0, canonical = 0, dense = 0, unknown = 0;
};

// What the summary shows of the report, every member already of its type.
struct ReportView {
  std::string video_id;
  fs::path app_data_dir;
  std::string video_path;
  std::string mode;
  std::uint64_t elapsed_ms = 0;
  bool dense_refinement_ran = false;
  bool prescan_ran = false;
  std::string cut_count, shot_candidates;
  std::vector<RowCounts> row_counts;
  std::vector<std::pair<std::string, std::uint64_t>> phases;
  std::vector<QueryRow> queries;
};

Result<ReportView> read_report_view(const json& report) {
  const Members top(report, "");
  ReportView view;
  ZARVO_ASSIGN_OR_RETURN(view.video_id, top.text("videoId", std::nullopt));
  ZARVO_ASSIGN_OR_RETURN(std::string app_data, top.text("appDataDir", std::nullopt));
  view.app_data_dir = app_data;
  // The library is looked up in that folder; an empty or relative one would
  // be another library (the default one, or one under the working folder).
  if (!view.app_data_dir.is_absolute()) {
    return zarvo::make_error(fmt::format("the report's member appDataDir is not an absolute path: \"{}\"", app_data),
                             zarvo::ErrorKind::kParse);
  }
  ZARVO_ASSIGN_OR_RETURN(view.video_path, top.text("videoPath", "?"));
  ZARVO_ASSIGN_OR_RETURN(view.mode, top.text("mode", "?"));
  ZARVO_ASSIGN_OR_RETURN(view.elapsed_ms, top.count("elapsedMs"));
  ZARVO_ASSIGN_OR_RETURN(view.dense_refinement_ran, top.flag("denseRefinementRan"));
  ZARVO_ASSIGN_OR_RETURN(Members prescan, top.object("prescan"));
  ZARVO_ASSIGN_OR_RETURN(std::string status, prescan.text("status", ""));
  view.prescan_ran = !status.empty();
  ZARVO_ASSIGN_OR_RETURN(view.cut_count, prescan.count_or_unknown("cutCount"));
  ZARVO_ASSIGN_OR_RETURN(view.shot_candidates, prescan.count_or_unknown("shotCountCandidates"));
  ZARVO_ASSIGN_OR_RETURN(auto counts, top.objects("siglipRowCounts"));
  for (const Members& c : counts) {
    RowCounts row;
    ZARVO_ASSIGN_OR_RETURN(row.variant, c.text("variant", "?"));
    ZARVO_ASSIGN_OR_RETURN(row.total, c.count("totalRows"));
    ZARVO_ASSIGN_OR_RETURN(row.canonical, c.count("canonicalRows"));
    ZARVO_ASSIGN_OR_RETURN(row.dense, c.count("denseRows"));
    ZARVO_ASSIGN_OR_RETURN(row.unknown, c.count("unknownRows"));
    view.row_counts.push_back(std::move(row));
  }
  ZARVO_ASSIGN_OR_RETURN(auto phases, top.objects("phaseTimings"));
  for (const Members& p : phases) {
    ZARVO_ASSIGN_OR_RETURN(std::string id, p.text("id", "?"));
    ZARVO_ASSIGN_OR_RETURN(std::uint64_t ms, p.count("durationMs"));
    view.phases.emplace_back(std::move(id), ms);
  }
  ZARVO_ASSIGN_OR_RETURN(auto queries, top.objects("queryReports"));
  for (const Members& q : queries) {
    QueryRow row;
    ZARVO_ASSIGN_OR_RETURN(row.query, q.text("query", "?"));
    ZARVO_ASSIGN_OR_RETURN(row.encode_ms, q.count("encodeElapsedMs"));
    ZARVO_ASSIGN_OR_RETURN(auto variants, q.objects("variants"));
    for (const Members& v : variants) {
      VariantCell cell;
      ZARVO_ASSIGN_OR_RETURN(cell.name, v.text("variant", "?"));
      ZARVO_ASSIGN_OR_RETURN(cell.table_count, v.count("tableCount"));
      ZARVO_ASSIGN_OR_RETURN(cell.search_ms, v.count("searchElapsedMs"));
      ZARVO_ASSIGN_OR_RETURN(cell.first_rank, v.optional_count("firstInWindowRank"));
      ZARVO_ASSIGN_OR_RETURN(cell.first_time, v.number("firstInWindowTimestamp"));
      ZARVO_ASSIGN_OR_RETURN(cell.hits, v.count("inWindowHitCount"));
      ZARVO_ASSIGN_OR_RETURN(auto matches, v.objects("matches"));
      for (const Members& m : matches) {
        ZARVO_ASSIGN_OR_RETURN(std::uint64_t rank, m.count("rank"));
        if (!cell.first_rank || rank != *cell.first_rank) continue;
        ZARVO_ASSIGN_OR_RETURN(double score, m.number("score"));
        cell.first_score = score;
      }
      row.variants.push_back(std::move(cell));
    }
    view.queries.push_back(std::move(row));
  }
  return view;
}

// Whether the run's video is the demo's clip: its file name and, as the
// library stored it, its length. A clip of its own with that name and
// length would be taken for it; nothing else is.
bool is_demo_clip(const std::string& video_path, std::optional<double> duration) {
  return fs::path(video_path).filename() == kDemoClipName && duration &&
         std::fabs(*duration - kDemoClipSeconds) <= 1.0;
}

void heading(std::string_view text) { fmt::print("[summary] {}\n", text); }
void line(std::string_view text) { fmt::print("  {}\n", text); }

// The window section: for the demo's clip, where the window ranks for each
// query (with what the ranks are worth on the models used); for any other
// video one line saying why it is left out.
void print_query_ranks(const ReportView& report, bool demo_clip, ImageTextModel image_text) {
  if (!demo_clip) {
    heading("queries");
    line(fmt::format("left out: the report's window ranks are about the demo clip ({}, {:.0f} s), whose window "
                     "{:.0f}–{:.0f} s shows a different picture; for this video they say nothing. Each query's "
                     "10 best frames are the \"matches\" of the report",
                     kDemoClipName, kDemoClipSeconds, kWindowStart, kWindowEnd));
    return;
  }
  // A library of fewer rows than a search keeps gives every row back to
  // every query: the count in the window is then the library's, the same
  // for all six, and only where the window's first row ranks (and its
  // score) tells the queries apart.
  std::uint64_t stored_rows = 0;
  for (const RowCounts& c : report.row_counts) stored_rows = std::max(stored_rows, c.total);
  const bool every_row = stored_rows <= kResultLimit;
  if (every_row) {
    heading(fmt::format("queries: where the window {:.0f}–{:.0f} s ranks among all {} stored rows (a search keeps "
                        "the top {}, more than the library holds, so each query ranks every row)",
                        kWindowStart, kWindowEnd, stored_rows, kResultLimit));
  } else {
    heading(fmt::format("queries: where the window {:.0f}–{:.0f} s ranks among the top {} results", kWindowStart,
                        kWindowEnd, kResultLimit));
  }
  line("(the demo clip shows a different picture in that window; each query searches both image-text variants)");
  if (image_text == ImageTextModel::kStandIn) {
    line("the image-text model is a stand-in (a generated test model, not a trained one): these ranks mean nothing");
  } else if (image_text == ImageTextModel::kUnknown) {
    line("these ranks mean something only with the real image-text model; on stand-in models they mean nothing");
  }
  // Per variant, the count in the window when it is the same for every query.
  std::vector<std::pair<std::string, std::uint64_t>> window_rows;
  for (const QueryRow& q : report.queries) {
    std::vector<std::string> cells;
    for (const VariantCell& v : q.variants) {
      if (v.table_count == 0) {
        cells.push_back(fmt::format("{}: no table (expected)", v.name));
        continue;
      }
      if (every_row && std::none_of(window_rows.begin(), window_rows.end(),
                                    [&](const auto& w) { return w.first == v.name; })) {
        window_rows.emplace_back(v.name, v.hits);
      }
      if (!v.first_rank) {
        cells.push_back(every_row ? fmt::format("{}: no row in the window", v.name)
                                  : fmt::format("{}: not in the top {}", v.name, kResultLimit));
        continue;
      }
      std::string cell = fmt::format("{}: first at rank {} ({:.1f} s", v.name, *v.first_rank, v.first_time);
      if (v.first_score) cell += fmt::format(", score {}", zarvo::json::display_rounded(*v.first_score, 4));
      cell += ")";
      if (!every_row) cell += fmt::format(", {} of the results in the window", v.hits);
      cells.push_back(std::move(cell));
    }
    line(fmt::format("{:<12} {}", fmt::format("\"{}\"", q.query), joined(cells)));
  }
  for (const auto& [name, hits] : window_rows) {
    line(fmt::format("{}: {} of the {} rows lie in the window, for every query alike: a count of the library, "
                     "not of what a query found",
                     name, hits, stored_rows));
  }
}

Status run(const Args& args) {
  Result<std::string> text = zarvo::storage::read_regular_file_bounded(args.report.native(), zarvo::engine::kMaxReportBytes);
  if (!text) {
    return std::unexpected(std::move(text.error()).with_context(fmt::format("Failed to read {}", args.report.string())));
  }
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return zarvo::make_error(fmt::format("{} is not an ostrevane report", args.report.string()));
  }
  Result<ReportView> read = read_report_view(parsed);
  if (!read) return std::unexpected(std::move(read.error()).with_context(args.report.string()));
  const ReportView& report = *read;
  const std::string& video = report.video_id;
  std::optional<ModelsUsed> models;
  if (args.models_used) {
    ZARVO_ASSIGN_OR_RETURN(ModelsUsed used, models_used(*args.models_used));
    models = std::move(used);
  }
  ZARVO_ASSIGN_OR_RETURN(Library library, find_library(report.app_data_dir));
  ZARVO_ASSIGN_OR_RETURN(auto db, open_read_only(library.db));

  heading("what ran");
  line(fmt::format("ostrevane, {} run, on {} (video id {})", report.mode, report.video_path, video));
  if (models) line(models->line);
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
  if (report.prescan_ran) {
    line(fmt::format("shots (moment prescan): cuts found in the compressed stream {}, shot candidates {}",
                     report.cut_count, report.shot_candidates));
  }
  ZARVO_ASSIGN_OR_RETURN(std::optional<std::string> degraded, prescan_degraded(*db, video));
  if (degraded) line(*degraded);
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
  for (const RowCounts& counts : report.row_counts) {
    line(fmt::format("image-text rows, {}: {} ({} canonical, {} dense, {} without tier)", counts.variant,
                     counts.total, counts.canonical, counts.dense, counts.unknown));
  }

  heading("where it is");
  line(fmt::format("database: {}", library.db.string()));
  line(fmt::format("vector store: {}", library.vectors.string()));
  line(fmt::format("report: {}", args.report.string()));
  if (args.log) line(fmt::format("full log of the run: {}", args.log->string()));
  if (args.shell_data) line(fmt::format("proxies and thumbnails: {}", args.shell_data->string()));

  heading("timings");
  std::vector<std::string> phases;
  for (const auto& [id, ms] : report.phases) phases.push_back(fmt::format("{} {}", id, millis(ms)));
  line(fmt::format("ingestion: {}{}", millis(report.elapsed_ms),
                   phases.empty() ? "" : "; time in each phase of the job: " + joined(phases)));
  std::uint64_t encode = 0, search = 0;
  for (const QueryRow& q : report.queries) {
    encode += q.encode_ms;
    for (const VariantCell& v : q.variants) search += v.search_ms;
  }
  line(fmt::format("queries: text encoding {}, searches {}", millis(encode), millis(search)));

  const bool demo_clip = is_demo_clip(report.video_path, duration);
  print_query_ranks(report, demo_clip, models ? models->image_text : ImageTextModel::kUnknown);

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
                   report.dense_refinement_ran ? "true" : "false"));
  line("tableCount: how many tables hold the variant's rows (the library splits them by month)");
  line(fmt::format("firstInWindowRank: the rank (1 = best score) of the first result from {:.0f}–{:.0f} s "
                   "(its score is shown when it is among the report's {} matches); inWindowHitCount: how many of "
                   "the up to {} results lie in that window, every stored row of it when the library holds fewer{}",
                   kWindowStart, kWindowEnd, zarvo::engine::kBenchKeptMatches, kResultLimit,
                   demo_clip ? "" : " (the demo clip's window: for this video these say nothing)"));
  std::fflush(stdout);
  return zarvo::ok();
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  zarvo::programs::handle_help(argc, argv, "demo_summary", kUsage);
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
