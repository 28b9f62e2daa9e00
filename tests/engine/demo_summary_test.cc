// demo_summary run as a child on a small library made here and reports
// written by hand: the window section only for the demo's clip, what the
// ranks are worth next to them, and reports or stored rows it cannot use
// reported in one line instead of an abort or a hang.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "db/runtime.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/value.h"
#include "platform/process/command.h"
#include "storage/workspace_types.h"
#include "support/files.h"
#include "support/zstd_frames.h"
#include "vector/embedding_writes.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

constexpr char kVideoId[] = "5d9c0a8e-7f4e-4c1b-9a51-0d7c3f1e2b6a";

// A library with one video in the folder the reports name, and the reports.
class DemoSummaryTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }

  // The library's registry and database, with the video `file_name` of
  // `duration` seconds and, when given, its stored scene blob.
  void make_library(const std::string& file_name, double duration,
                    const std::optional<std::vector<std::uint8_t>>& scenes = std::nullopt) {
    testing::write_file(data() / "workspaces" / "registry.json", storage::registry_to_json(storage::default_registry()));
    fs::create_directories(data() / "workspaces" / "default");
    base::ScopedConsoleCapture console;
    auto runtime = db::init_db_runtime_from_path(data() / "workspaces" / "default" / "zarvo.db");
    // Statements go through the read pool: the write pool's one connection is the writer's.
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto video = runtime->read_pool.execute(
        "INSERT INTO videos (id, file_path, file_name, duration, status) VALUES (?, ?, ?, ?, 'ready')", kVideoId,
        (dir_ / file_name).string(), file_name, duration);
    ASSERT_TRUE(video) << video.error().message();
    if (scenes) {
      auto stored = runtime->read_pool.execute(
          "INSERT INTO video_scene_data (video_id, compressed_scenes, scene_count) VALUES (?, ?, 1)", kVideoId,
          db::sqlite::Blob(*scenes));
      ASSERT_TRUE(stored) << stored.error().message();
    }
  }

  // A report as ostrevane writes it, with three queries, of a library of
  // `rows` image-text rows: "blurry" finds the window first at rank 3 (among
  // the report's matches, with its score), "face" at rank 40 (past them),
  // "jacket" not at all.
  json report(const std::string& file_name, std::uint64_t rows = 12) const {
    auto variants = [](std::optional<int> rank, int hits) {
      json matches = json::array();
      for (int r = 1; r <= 10; ++r) {
        matches.push_back({{"rank", r}, {"timestamp", r == rank ? 272.0 : 10.0 * r}, {"score", 0.5 - 0.0123 * r},
                           {"rawDistance", 1.0}, {"coverageTier", "canonical"}, {"anchorKind", nullptr},
                           {"generation", 1}});
      }
      return json::array(
          {{{"variant", "legacyLetterbox"}, {"tableCount", 0}, {"searchElapsedMs", 0}, {"firstInWindowRank", nullptr},
            {"firstInWindowTimestamp", nullptr}, {"inWindowHitCount", 0}, {"matches", json::array()}},
           {{"variant", "hfResize"}, {"tableCount", 1}, {"searchElapsedMs", 4},
            {"firstInWindowRank", rank ? json(*rank) : json(nullptr)},
            {"firstInWindowTimestamp", rank ? json(272.0) : json(nullptr)}, {"inWindowHitCount", hits},
            {"matches", matches}}});
    };
    const bool every_row = rows <= 200;
    return {{"videoPath", (dir_ / file_name).string()},
            {"appDataDir", data().string()},
            {"videoId", kVideoId},
            {"mode", "cold"},
            {"elapsedMs", 1500},
            {"phaseTimings", json::array({{{"id", "scenes"}, {"durationMs", 300}}})},
            {"denseRefinementRan", true},
            {"prescan", {{"status", "completed"}, {"cutCount", 2}, {"shotCountCandidates", 3}}},
            {"siglipRowCounts", json::array({{{"variant", "hfResize"}, {"totalRows", rows}, {"canonicalRows", rows - 4},
                                              {"denseRows", 4}, {"unknownRows", 0}}})},
            {"queryReports",
             json::array({{{"query", "blurry"}, {"encodeElapsedMs", 2}, {"variants", variants(3, 2)}},
                          {{"query", "face"}, {"encodeElapsedMs", 2}, {"variants", variants(40, every_row ? 2 : 1)}},
                          // Every row comes back when there are few: none lies in the window then.
                          {{"query", "jacket"}, {"encodeElapsedMs", 2}, {"variants", variants({}, 0)}}})}};
  }

  fs::path write_report(const json& value, const std::string& name = "report.json") {
    testing::write_file(dir_ / name, value.dump(2));
    return dir_ / name;
  }

  ChildRun summary(const fs::path& report, const std::optional<std::string>& models_used = std::nullopt) {
    platform::process::Command command(ZARVO_DEMO_SUMMARY);
    command.args({"--report", report.string()});
    if (models_used) {
      testing::write_file(dir_ / "models-used.txt", *models_used);
      command.args({"--models-used", (dir_ / "models-used.txt").string()});
    }
    command.env_remove("ZARVO_APP_DATA_DIR");
    command.timeout(std::chrono::minutes(2));
    auto output = command.run();
    EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
    if (!output) return {};
    EXPECT_FALSE(output->timed_out);
    return {output->status.code().value_or(-1), output->stdout_data, output->stderr_data};
  }

  testing::TempDir dir_{"demo-summary"};
};

constexpr char kStandIns[] =
    "stand-in siglip2-base-patch16-256/vision_model.onnx\nstand-in siglip2-base-patch16-256/text_model_fp16.onnx\n"
    "stand-in minilm-l6-v2/model.safetensors\n";
constexpr char kReal[] =
    "real siglip2-base-patch16-256/vision_model.onnx\nreal siglip2-base-patch16-256/text_model_fp16.onnx\n"
    "stand-in minilm-l6-v2/model.safetensors\n";
constexpr char kWindowHeading[] =
    "\n[summary] queries: where the window 270–285 s ranks among all 12 stored rows (a search keeps the top 200, "
    "more than the library holds, so each query ranks every row)\n";
constexpr char kStandInRanks[] =
    "\n  the image-text model is a stand-in (a generated test model, not a trained one): these ranks mean nothing\n";
constexpr char kUnknownRanks[] =
    "\n  these ranks mean something only with the real image-text model; on stand-in models they mean nothing\n";
constexpr char kLeftOut[] =
    "\n[summary] queries\n  left out: the report's window ranks are about the demo clip (sample-5min.mp4, 300 s), "
    "whose window 270–285 s shows a different picture; for this video they say nothing. Each query's 10 best "
    "frames are the \"matches\" of the report\n";
// With every row ranked, what tells the queries apart is where the
// window's first row ranks and its score; the count in the window is the
// library's, said once.
constexpr char kBlurryRanks[] =
    "\n  \"blurry\"     legacyLetterbox: no table (expected), hfResize: first at rank 3 (272.0 s, score 0.4631)\n"
    "  \"face\"       legacyLetterbox: no table (expected), hfResize: first at rank 40 (272.0 s)\n"
    "  \"jacket\"     legacyLetterbox: no table (expected), hfResize: no row in the window\n"
    "  hfResize: 2 of the 12 rows lie in the window, for every query alike: a count of the library, not of what a "
    "query found\n";

// The demo's clip is its file name with its stored length; the ranks carry
// what they are worth on the models used, and another video has none.
TEST_F(DemoSummaryTest, WindowRanksOnlyForTheDemoClip) {
  struct Case {
    const char* label;
    std::string file_name;
    double duration;
    std::optional<std::string> models_used;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"demo clip, stand-ins", "sample-5min.mp4", 300.02, kStandIns, {kWindowHeading, kStandInRanks, kBlurryRanks},
       {kLeftOut, kUnknownRanks}},
      {"demo clip, models not named", "sample-5min.mp4", 299.5, std::nullopt, {kWindowHeading, kUnknownRanks, kBlurryRanks},
       {kStandInRanks}},
      {"demo clip, real image-text model", "sample-5min.mp4", 300.0, kReal, {kWindowHeading, kBlurryRanks},
       {kStandInRanks, kUnknownRanks}},
      {"own clip", "holiday.mp4", 30.0, kStandIns, {kLeftOut}, {kWindowHeading, "first at rank", kStandInRanks}},
      {"own clip under the demo's name", "sample-5min.mp4", 30.0, std::nullopt, {kLeftOut}, {kWindowHeading}},
      {"own clip of the demo's length", "holiday.mp4", 300.0, std::nullopt, {kLeftOut}, {kWindowHeading}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data());
    make_library(c.file_name, c.duration);
    const ChildRun run = summary(write_report(report(c.file_name)), c.models_used);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string& text : c.present) EXPECT_THAT(run.out, HasSubstr(text));
    for (const std::string& text : c.absent) EXPECT_THAT(run.out, Not(HasSubstr(text)));
    if (c.models_used) {
      EXPECT_THAT(run.out, HasSubstr("; stand-ins are generated test models, not trained ones, so nothing they "
                                     "score means anything\n"));
      EXPECT_THAT(run.out, Not(HasSubstr("random weights")));
    }
  }
}

// A library of more rows than a search keeps: the count in the window is
// then each query's own, among its top 200.
TEST_F(DemoSummaryTest, ALargerLibraryCountsEachQuerysResultsInTheWindow) {
  make_library("sample-5min.mp4", 300.0);
  const ChildRun run = summary(write_report(report("sample-5min.mp4", 900)), kStandIns);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\n[summary] queries: where the window 270–285 s ranks among the top 200 results\n"));
  EXPECT_THAT(run.out,
              HasSubstr("\n  \"blurry\"     legacyLetterbox: no table (expected), hfResize: first at rank 3 (272.0 s, "
                        "score 0.4631), 2 of the results in the window\n"
                        "  \"face\"       legacyLetterbox: no table (expected), hfResize: first at rank 40 (272.0 s), 1 "
                        "of the results in the window\n"
                        "  \"jacket\"     legacyLetterbox: no table (expected), hfResize: not in the top 200\n"
                        "[summary] what the names mean"))
      << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("for every query alike")));
}

// A member of the wrong type is one error line naming it, whatever its
// depth; the summary prints nothing else.
TEST_F(DemoSummaryTest, WronglyTypedMembersAreOneErrorLine) {
  make_library("sample-5min.mp4", 300.0);
  struct Case {
    json::json_pointer member;
    json value;
    std::string error;
  };
  const Case cases[] = {
      {json::json_pointer("/videoId"), 7, "the report's member videoId is a number, expected a string"},
      {json::json_pointer("/appDataDir"), "relative/data",
       "the report's member appDataDir is not an absolute path: \"relative/data\""},
      {json::json_pointer("/elapsedMs"), "1500", "the report's member elapsedMs is a string, expected a whole number of 0 or more"},
      {json::json_pointer("/denseRefinementRan"), "yes",
       "the report's member denseRefinementRan is a string, expected true or false"},
      {json::json_pointer("/prescan"), json::array(), "the report's member prescan is an array, expected an object"},
      {json::json_pointer("/prescan/cutCount"), 2.5,
       "the report's member prescan.cutCount is a fractional number, expected a whole number"},
      {json::json_pointer("/phaseTimings"), json::object(),
       "the report's member phaseTimings is an object, expected an array"},
      {json::json_pointer("/siglipRowCounts/0"), 12, "the report's member siglipRowCounts[0] is a number, expected an object"},
      {json::json_pointer("/queryReports/1/variants/1/firstInWindowRank"), "3",
       "the report's member queryReports[1].variants[1].firstInWindowRank is a string, expected a whole number of 0 "
       "or more"},
      {json::json_pointer("/queryReports/0/variants/1/tableCount"), -1,
       "the report's member queryReports[0].variants[1].tableCount is a negative number, expected a whole number of 0 "
       "or more"},
      {json::json_pointer("/queryReports/0/query"), true,
       "the report's member queryReports[0].query is true or false, expected a string"},
  };
  for (const Case& c : cases) {
    json bad = report("sample-5min.mp4");
    bad[c.member] = c.value;
    const fs::path path = write_report(bad);
    const ChildRun run = summary(path);
    EXPECT_EQ(run.code, 1) << c.member.to_string();
    EXPECT_EQ(run.err, "demo_summary: " + path.string() + ": " + c.error + "\n");
    EXPECT_EQ(run.out, "");
  }
  json missing = report("sample-5min.mp4");
  missing.erase("videoId");
  const ChildRun run = summary(write_report(missing));
  EXPECT_EQ(run.err, "demo_summary: " + (dir_ / "report.json").string() + ": the report has no member videoId\n");
}

// The report is read only when it is a regular file of report size: a FIFO
// without a writer, a device and a huge file each give one line at once.
TEST_F(DemoSummaryTest, ReportIsReadBounded) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  fs::create_directories(dir_ / "folder.json");
  testing::write_file(dir_ / "huge.json", "");
  fs::resize_file(dir_ / "huge.json", (std::uint64_t{64} << 20) + 1);  // sparse
  struct Case {
    std::string name;
    std::string cause;
  };
  const Case cases[] = {
      {"fifo.json", "not a regular file"},
      {"zero.json", "not a regular file"},
      {"folder.json", "Is a directory (os error 21)"},
      {"huge.json", "file is larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    const ChildRun run = summary(dir_ / c.name);
    EXPECT_EQ(run.code, 1) << c.name;
    EXPECT_EQ(run.err, "demo_summary: Failed to read " + (dir_ / c.name).string() + ": " + c.cause + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// A stored scene blob that inflates past any scene list (a 0.3 MB frame of
// zeros) is the reader's error, not an abort of the program.
TEST_F(DemoSummaryTest, SceneBlobInflatingPastTheCapIsAnError) {
  make_library("sample-5min.mp4", 300.0, zarvo::testing::zeros_frame((std::uint64_t{256} << 20) + (1 << 20)));
  const ChildRun run = summary(write_report(report("sample-5min.mp4")));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "demo_summary: Failed to decompress/deserialize scenes: scene list text is longer than 268435456 bytes\n");
}

// A summary only counts: a vector store whose catalogue is gone is shown as
// empty and left as it is, its vector files included.
TEST_F(DemoSummaryTest, AStoreWithoutItsCatalogueIsReadAndLeftAlone) {
  make_library("clip.mp4", 20.0);
  const fs::path lancedb = data() / "workspaces" / "default" / "lancedb";
  vector::VectorData row;
  row.text = "t";
  row.vector = {1, 0, 0, 0};
  ASSERT_TRUE(vector::save_embeddings_to_table(lancedb, kVideoId, "siglip_embeddings", {row},
                                               std::string("video_id = '") + kVideoId + "'"));
  {
    auto db = db::sqlite::Connection::open(lancedb / "vector_store.sqlite", {});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->execute_script("DROP TABLE vector_files; DROP TABLE vector_indexes; DROP TABLE vector_tables;"));
  }
  auto listing = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(lancedb)) {
      // SQLite's own side files of a reader (an empty -wal, the -shm) aside.
      const std::string name = entry.path().string();
      if (entry.is_regular_file() && !name.ends_with("-shm") && !name.ends_with("-wal")) {
        files.emplace_back(fs::relative(entry.path(), lancedb).string(), entry.file_size());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = listing();
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& f) { return f.first.find("vectors") != std::string::npos; }))
      << "no vector file was written";
  const ChildRun run = summary(write_report(report("clip.mp4")));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(listing(), before);
  db::sqlite::ConnectionOptions reading;
  reading.create_if_missing = false;
  reading.read_only = true;
  auto db = db::sqlite::Connection::open(lancedb / "vector_store.sqlite", reading);
  ASSERT_TRUE(db) << db.error().message();
  auto tables = (*db)->fetch_all("SELECT name FROM sqlite_master WHERE name LIKE 'vector_%'");
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_TRUE(tables->empty()) << "the catalogue was re-created";
}

// A moment prescan that ended "degraded" stored no shot, moment or keeper;
// the summary says so and why, instead of a bare "moments: 0".
TEST_F(DemoSummaryTest, ADegradedPrescanIsNamedWithItsReason) {
  struct Case {
    const char* label;
    std::string status;
    std::optional<std::string> last_error;
    std::optional<std::string> expected;
  };
  const std::string tail = "), so no shot, moment or keeper was stored for this video\n";
  const Case cases[] = {
      {"found nothing", "degraded", std::nullopt,
       "  moment prescan: \"degraded\" (it found no shot, moment or keeper candidate in 40 sampled frames and 0 "
       "cuts" + tail},
      {"its own error", "degraded", "Unable to resolve video duration for moment prescan",
       "  moment prescan: \"degraded\" (Unable to resolve video duration for moment prescan" + tail},
      {"not degraded", "provisional_ready", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data());
    make_library("holiday.mp4", 30.0);
    {
      auto conn = db::sqlite::Connection::open(data() / "workspaces" / "default" / "zarvo.db", {});
      ASSERT_TRUE(conn) << conn.error().message();
      auto stored = (*conn)->execute(
          "INSERT INTO video_visual_moment_prescans (video_id, status, cut_count, packet_summary_json, last_error) "
          "VALUES (?, ?, 0, ?, ?)",
          kVideoId, c.status, std::string(R"({"sampleCount": 40, "candidateCount": 0})"), c.last_error);
      ASSERT_TRUE(stored) << stored.error().message();
    }
    const ChildRun run = summary(write_report(report("holiday.mp4")));
    ASSERT_EQ(run.code, 0) << run.err;
    if (c.expected) {
      EXPECT_THAT(run.out, HasSubstr(*c.expected));
    } else {
      EXPECT_THAT(run.out, Not(HasSubstr("degraded")));
    }
  }
}

}  // namespace
}  // namespace zarvo::engine
