// ostrevane end to end, as a child: the demo's model layout and 5-minute
// clip, one cold and one warm run into the same data folder, every section
// of both reports, and the demo's summary of each run against the library. Slow (minutes), so it is a program of its own
// with the "e2e" label.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sqlite/connection.h"
#include "platform/process/command.h"
#include "storage/scene_storage.h"
#include "support/files.h"
#include "vector/store/store.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Far above the slowest run seen on a loaded machine; the child is stopped
// (not orphaned) when it is reached, before ctest's own limit.
constexpr std::chrono::minutes kChildLimit{20};

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

ChildRun run_child(platform::process::Command command) {
  command.timeout(kChildLimit);
  const auto start = std::chrono::steady_clock::now();
  auto output = command.run();
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
  if (!output) return run;
  run.code = output->status.code().value_or(-1);
  run.out = output->stdout_data;
  run.err = output->stderr_data;
  return run;
}

class OstrevaneEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::process::Command layout("bash");
    layout.args({ZARVO_DEMO_LAYOUT_SCRIPT, dir_.path().string()});
    // Stand-ins only: the checks below do not depend on the models' quality.
    layout.env_remove("ZARVO_DEMO_REAL_MODELS");
    ChildRun laid = run_child(std::move(layout));
    ASSERT_EQ(laid.code, 0) << laid.err;
    ASSERT_TRUE(fs::exists(dir_ / "sample-5min.mp4"));
  }

  ChildRun run_bench(const std::string& mode, const fs::path& report) {
    platform::process::Command command(ZARVO_OSTREVANE);
    command.args({"--video-path", (dir_ / "sample-5min.mp4").string(), "--app-data-dir", (dir_ / "data").string(),
                  "--output-json", report.string(), "--mode", mode});
    command.current_dir(dir_.path());
    command.env_remove("ZARVO_APP_DATA_DIR");
    // The shell's own folders (proxies, thumbnails, caches) and temporary
    // files land in the test's folder too, so nothing of the run is left
    // behind.
    command.env("XDG_DATA_HOME", (dir_ / "xdg-data").string());
    command.env("XDG_CACHE_HOME", (dir_ / "xdg-cache").string());
    fs::create_directories(dir_ / "tmp");
    command.env("TMPDIR", (dir_ / "tmp").string());
    command.env("ZARVO_EXTERNAL_INGESTION_WORKER", "");
    command.env("ZARVO_WORKER_MODEL_CACHE", (dir_ / "models").string());
    command.env("ZARVO_MODEL_DIGEST_OVERRIDES", (dir_ / "digest-overrides.json").string());
    ChildRun run = run_child(std::move(command));
    std::fprintf(stderr, "[e2e] ostrevane --mode %s: exit %d, wall %.1f s\n", mode.c_str(), run.code, run.seconds);
    return run;
  }

  // Every section of one report, and the completion line that names it.
  void check_report(const ChildRun& run, const fs::path& path, const std::string& mode, std::string* video_id) {
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_TRUE(fs::exists(path));
    const std::string text = testing::read_file(path);
    EXPECT_NE(text.back(), '\n');
    const json report = json::parse(text);

    // The console lines of the run come first; the completion line is last.
    ASSERT_TRUE(run.out.ends_with("\n"));
    const std::size_t last_start = run.out.rfind('\n', run.out.size() - 2);
    const std::string last_line = run.out.substr(last_start == std::string::npos ? 0 : last_start + 1);
    std::smatch line;
    const std::regex completed("ostrevane completed: elapsed_ms=([0-9]+) video_id=([0-9a-f-]{36}) output=(.*)\n");
    ASSERT_TRUE(std::regex_match(last_line, line, completed)) << last_line;
    EXPECT_EQ(line[1].str(), std::to_string(report.at("elapsedMs").get<std::uint64_t>()));
    EXPECT_EQ(line[2].str(), report.at("videoId").get<std::string>());
    EXPECT_EQ(line[3].str(), path.string());
    *video_id = line[2].str();

    EXPECT_EQ(report.at("videoPath"), (dir_ / "sample-5min.mp4").string());
    EXPECT_EQ(report.at("appDataDir"), (dir_ / "data").string());
    EXPECT_EQ(report.at("mode"), mode);
    EXPECT_TRUE(report.at("ingestionPerformance").is_object());
    EXPECT_FALSE(report.at("phaseTimings").empty());
    EXPECT_TRUE(report.at("prefilterDurationMs").is_number_unsigned());
    EXPECT_EQ(report.at("denseRefinementRan"), true);

    const json& prescan = report.at("prescan");
    for (const char* key : {"status", "packetCount", "cutCount", "candidateCount", "packetSummaryJson"}) {
      EXPECT_FALSE(prescan.at(key).is_null()) << key;
    }
    EXPECT_TRUE(prescan.at("shotCountPacketSummary").is_number_unsigned()) << prescan.dump();
    EXPECT_GE(prescan.at("shotCountCandidates").get<std::int64_t>(), 0);
    EXPECT_GT(prescan.at("packetCount").get<std::int64_t>(), 0);

    const json& counts = report.at("siglipRowCounts");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].at("variant"), "legacyLetterbox");
    EXPECT_EQ(counts[1].at("variant"), "hfResize");
    for (const json& c : counts) {
      EXPECT_EQ(c.at("canonicalRows").get<std::uint64_t>() + c.at("denseRows").get<std::uint64_t>() +
                    c.at("unknownRows").get<std::uint64_t>(),
                c.at("totalRows").get<std::uint64_t>())
          << c.dump();
      EXPECT_LE(c.at("denseRows").get<std::uint64_t>(), 8u) << c.dump();
    }
    EXPECT_GT(counts[1].at("totalRows").get<std::uint64_t>(), 0u);

    const json& queries = report.at("queryReports");
    const std::vector<std::string> texts = {"blurry", "jacket", "hair", "glitter", "champagne", "face"};
    ASSERT_EQ(queries.size(), texts.size());
    // The stand-in text model reads the words, so the queries do not all
    // return one list (which would tell a newcomer that search ignores them).
    std::set<std::vector<double>> result_lists;
    for (const json& query : queries) {
      std::vector<double> times;
      for (const json& match : query.at("variants")[1].at("matches")) times.push_back(match.at("timestamp"));
      result_lists.insert(times);
    }
    EXPECT_GT(result_lists.size(), 1u) << queries.dump();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(queries[i].at("query"), texts[i]);
      const json& variants = queries[i].at("variants");
      ASSERT_EQ(variants.size(), 2u);
      EXPECT_EQ(variants[0].at("variant"), "legacyLetterbox");
      EXPECT_EQ(variants[0].at("tableCount"), 0);
      EXPECT_TRUE(variants[0].at("matches").empty());
      EXPECT_EQ(variants[1].at("variant"), "hfResize");
      EXPECT_GT(variants[1].at("tableCount").get<std::uint64_t>(), 0u);
      EXPECT_FALSE(variants[1].at("matches").empty());
      EXPECT_LE(variants[1].at("matches").size(), 10u);
    }
  }

  // The run's library database, opened read-only.
  std::unique_ptr<db::sqlite::Connection> open_library() {
    std::vector<fs::path> dbs;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
      if (entry.path().filename() == "zarvo.db") dbs.push_back(entry.path());
    }
    EXPECT_EQ(dbs.size(), 1u);
    if (dbs.empty()) return nullptr;
    db::sqlite::ConnectionOptions options;
    options.create_if_missing = false;
    options.read_only = true;
    auto conn = db::sqlite::Connection::open(dbs.front(), options);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    return std::move(*conn);
  }

  // Starts of the stored scenes after the first, in time order.
  std::vector<double> stored_scene_boundaries(const std::string& video_id) {
    std::vector<double> starts = stored_scene_starts(video_id);
    if (!starts.empty()) starts.erase(starts.begin());
    return starts;
  }

  // Starts of every stored scene, in time order.
  std::vector<double> stored_scene_starts(const std::string& video_id) {
    std::vector<double> starts;
    auto conn = open_library();
    if (!conn) return starts;
    auto stmt = conn->prepare("SELECT compressed_scenes FROM video_scene_data WHERE video_id = ?");
    EXPECT_TRUE(stmt);
    if (!stmt) return starts;
    EXPECT_TRUE(stmt->bind_all(video_id));
    auto rows = stmt->collect();
    EXPECT_TRUE(rows && rows->size() == 1u);
    if (!rows || rows->size() != 1u) return starts;
    auto blob = rows->front().get<db::sqlite::Blob>(std::size_t{0});
    EXPECT_TRUE(blob);
    if (!blob) return starts;
    auto list = storage::CompressedSceneList::decompress(*blob);
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return starts;
    for (const auto& scene : list->scenes) starts.push_back(scene.start_time);
    std::sort(starts.begin(), starts.end());
    return starts;
  }

  // demo_summary on one report of this folder's library.
  ChildRun run_summary(const fs::path& report) {
    platform::process::Command command(ZARVO_DEMO_SUMMARY);
    command.args({"--report", report.string(), "--models-used", (dir_ / "models-used.txt").string()});
    command.env_remove("ZARVO_APP_DATA_DIR");
    return run_child(std::move(command));
  }

  std::int64_t count_rows(const std::string& sql, const std::string& video_id) {
    auto conn = open_library();
    if (!conn) return -1;
    auto n = conn->fetch_scalar<std::int64_t>(sql, video_id);
    EXPECT_TRUE(n) << sql << ": " << n.error().message();
    return n ? *n : -1;
  }

  // Rows of the video per vector table that holds any.
  std::map<std::string, std::uint64_t> vector_rows_of(const std::string& video_id) {
    std::map<std::string, std::uint64_t> rows;
    std::vector<fs::path> stores;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
      if (entry.path().filename() == vector::store::kStoreFileName) stores.push_back(entry.path().parent_path());
    }
    EXPECT_EQ(stores.size(), 1u);
    if (stores.size() != 1u) return rows;
    auto store = vector::store::Store::open(stores.front());
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return rows;
    auto names = (*store)->table_names();
    EXPECT_TRUE(names);
    if (!names) return rows;
    for (const std::string& name : *names) {
      auto table = (*store)->open_table(name);
      EXPECT_TRUE(table);
      if (!table) continue;
      auto n = table->count_rows("video_id = '" + video_id + "'");
      if (n && *n > 0) rows[name] = *n;
    }
    return rows;
  }

  std::set<std::string> stored_video_ids() {
    std::set<std::string> ids;
    auto conn = open_library();
    if (!conn) return ids;
    auto stmt = conn->prepare("SELECT id FROM videos");
    EXPECT_TRUE(stmt);
    if (!stmt) return ids;
    auto rows = stmt->collect();
    EXPECT_TRUE(rows);
    if (!rows) return ids;
    for (const auto& row : *rows) ids.insert(row.get<std::string>(std::size_t{0}).value());
    return ids;
  }

  // The demo's summary of one run: every count it prints is that of the run's
  // video in the library (which holds other videos too), and the ranks are
  // the report's.
  void check_summary(const fs::path& report_path, const std::string& video_id) {
    const ChildRun run = run_summary(report_path);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string& out = run.out;
    auto printed = [&out](const std::string& label) -> std::int64_t {
      std::smatch m;
      if (!std::regex_search(out, m, std::regex("\n  " + label + ": ([0-9]+)"))) {
        ADD_FAILURE() << "no \"" << label << "\" line in\n" << out;
        return -1;
      }
      return std::stoll(m[1].str());
    };
    const std::vector<double> starts = stored_scene_starts(video_id);
    EXPECT_EQ(printed("scenes"), static_cast<std::int64_t>(starts.size())) << out;
    std::string boundaries;
    for (std::size_t i = 1; i < starts.size(); ++i) {
      boundaries += fmt::format("{}{:.2f} s", i > 1 ? ", " : "", starts[i]);
    }
    EXPECT_THAT(out, HasSubstr("\n  scene boundaries: " + (boundaries.empty() ? "none" : boundaries) + "\n"));
    EXPECT_EQ(printed("moments"),
              count_rows("SELECT COUNT(*) FROM video_canonical_moments WHERE video_id = ?", video_id));
    EXPECT_EQ(printed("rare events"), count_rows("SELECT COUNT(*) FROM video_rare_events WHERE video_id = ?", video_id));
    EXPECT_EQ(printed("transcript segments"),
              count_rows("SELECT COUNT(*) FROM transcriptions WHERE video_id = ?", video_id));

    std::map<std::string, std::uint64_t> shown;
    const std::regex vector_line("\n  vector rows in (\\S+): ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), vector_line); it != std::sregex_iterator(); ++it) {
      shown[(*it)[1].str()] = std::stoull((*it)[2].str());
    }
    const std::map<std::string, std::uint64_t> stored = vector_rows_of(video_id);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(shown, stored) << out;

    const json report = json::parse(testing::read_file(report_path));
    std::uint64_t hf_rows = 0;
    for (const auto& [table, n] : stored) {
      if (table.starts_with("video_embeddings_siglip_hf_resize")) hf_rows += n;
    }
    EXPECT_EQ(hf_rows, report.at("siglipRowCounts")[1].at("totalRows").get<std::uint64_t>());

    EXPECT_THAT(out, HasSubstr("stand-in"));
    EXPECT_THAT(out, HasSubstr("\n  report: " + report_path.string() + "\n"));
    EXPECT_THAT(out, HasSubstr("window 270–285 s"));
    for (const json& query : report.at("queryReports")) {
      const std::string text = query.at("query").get<std::string>();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("\n  \"" + text + "\" +([^\n]*)"))) << text << "\n" << out;
      const std::string cells = m[1].str();
      EXPECT_THAT(cells, HasSubstr("legacyLetterbox: no table (expected)"));
      const json& hf = query.at("variants")[1];
      // The demo's library holds fewer rows than a search keeps: every
      // query ranks all of them, so the count in the window is said once,
      // and a query's cell holds where the window's first row ranks.
      ASSERT_LE(hf_rows, 200u);
      if (hf.at("firstInWindowRank").is_null()) {
        EXPECT_THAT(cells, HasSubstr("hfResize: no row in the window")) << cells;
      } else {
        EXPECT_THAT(cells, HasSubstr(fmt::format("hfResize: first at rank {} ({:.1f} s",
                                                 hf.at("firstInWindowRank").get<std::int64_t>(),
                                                 hf.at("firstInWindowTimestamp").get<double>())))
            << cells;
        EXPECT_THAT(cells, Not(HasSubstr("of the results in the window"))) << cells;
      }
      EXPECT_THAT(out, HasSubstr(fmt::format("\n  hfResize: {} of the {} rows lie in the window, for every query alike",
                                             hf.at("inWindowHitCount").get<std::int64_t>(), hf_rows)));
    }
  }

  testing::TempDir dir_{"ostrevane-e2e"};
};

TEST_F(OstrevaneEndToEndTest, ColdThenWarmOnTheDemoClip) {
  std::string cold_id, warm_id;
  const ChildRun cold = run_bench("cold", dir_ / "cold.json");
  check_report(cold, dir_ / "cold.json", "cold", &cold_id);
  const ChildRun warm = run_bench("warm", dir_ / "warm.json");
  check_report(warm, dir_ / "warm.json", "warm", &warm_id);
  EXPECT_NE(cold_id, warm_id);
  EXPECT_EQ(stored_video_ids(), (std::set<std::string>{cold_id, warm_id}));
  // The clip's two cuts, at 270 s and 285 s, are scene boundaries, within
  // half of the 1/3 s analysis interval.
  for (const std::string& id : {cold_id, warm_id}) {
    const std::vector<double> boundaries = stored_scene_boundaries(id);
    for (double cut : {270.0, 285.0}) {
      EXPECT_TRUE(std::any_of(boundaries.begin(), boundaries.end(),
                              [cut](double b) { return std::fabs(b - cut) <= 1.0 / 6.0; }))
          << "no stored scene boundary at " << cut << " s; boundaries: " << ::testing::PrintToString(boundaries);
    }
  }
  check_summary(dir_ / "cold.json", cold_id);
  check_summary(dir_ / "warm.json", warm_id);
  // A report that is not there is named in the error.
  const ChildRun missing = run_summary(dir_ / "no-such-report.json");
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("no-such-report.json"));
}

}  // namespace
}  // namespace zarvo::engine
