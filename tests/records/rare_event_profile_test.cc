// Rare-event profiles and prescan states: their JSON documents, the
// tolerant row-to-profile conversion and the row readers, the latter on
// hand-built rows and on a migrated library database.
#include "base/console.h"
#include "records/rare_event_profile.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/runtime.h"
#include "db/sqlite/errors.h"
#include "records/prescan_state_row.h"

namespace zarvo::records {
namespace {

using ::testing::HasSubstr;
using Value = db::sqlite::Value;

// Holds all seven keys in writer order. This text and migrated_settings() describe the same values
// and must change together.
constexpr std::string_view kMigratedSettings =
    R"({"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320,)"
    R"("diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5})";
// The writer keeps all seven keys even when nothing is set; reading this text gives the same
// result as reading {}.
constexpr std::string_view kNullSettings =
    R"({"preset":null,"scanMode":null,"scanFps":null,"scanWidth":null,"diffThreshold":null,)"
    R"("minChangedRatio":null,"mergeGapSec":null})";

RareEventScanSettings migrated_settings() {
  // The values are matched to members by position, so they follow the declaration order; a
  // reordered struct would fill them wrongly or not compile.
  return {"balanced", "uniform", 2.0, 320u, 30u, 0.0025, 1.5};
}

// Builds a result row without a database. The names sit behind a shared pointer to const; callers
// pass one value per name, in the same order.
db::sqlite::Row make_row(std::vector<std::string> names, std::vector<Value> values) {
  return db::sqlite::Row(std::make_shared<const std::vector<std::string>>(std::move(names)),
                         std::move(values));
}

// ---- scope ----

TEST(RareEventProfileScopeTest, TextsAndDecoding) {
  EXPECT_EQ(text_of(RareEventProfileScope::kFullVideo), "full_video");
  EXPECT_EQ(text_of(RareEventProfileScope::kSegment), "segment");
  struct Case {
    std::string_view text;
    RareEventProfileScope scope;
  };
  // Decoding is exact and has no failure: anything but "segment", including another case, a
  // trailing space or an empty string, becomes kFullVideo.
  for (const Case& c : std::vector<Case>{{"segment", RareEventProfileScope::kSegment},
                                         {"full_video", RareEventProfileScope::kFullVideo},
                                         {"Segment", RareEventProfileScope::kFullVideo},
                                         {"segment ", RareEventProfileScope::kFullVideo},
                                         {"", RareEventProfileScope::kFullVideo},
                                         {"whatever", RareEventProfileScope::kFullVideo}}) {
    EXPECT_EQ(scope_from_text(c.text), c.scope) << '"' << c.text << '"';
  }
}

// ---- JSON writers ----

TEST(RareEventJsonWriteTest, SettingsWriteEveryKeyInOrder) {
  EXPECT_EQ(to_json_text(RareEventScanSettings{}), kNullSettings);
  EXPECT_EQ(to_json_text(migrated_settings()), kMigratedSettings);

  RareEventScanSettings partial;
  partial.scan_width = 640;
  // An integer assigned to a floating member is still written as 3.0, whereas the unsigned width
  // stays 640.
  partial.merge_gap_sec = 3;
  EXPECT_EQ(to_json_text(partial),
            R"({"preset":null,"scanMode":null,"scanFps":null,"scanWidth":640,)"
            R"("diffThreshold":null,"minChangedRatio":null,"mergeGapSec":3.0})");
}

// JSON has no form for NaN or infinity, so they are written as null and would be read back as
// absent values.
TEST(RareEventJsonWriteTest, NonFiniteFloatsWriteNull) {
  RareEventScanSettings settings;
  settings.scan_fps = std::numeric_limits<double>::quiet_NaN();
  settings.min_changed_ratio = std::numeric_limits<double>::infinity();
  settings.merge_gap_sec = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json_text(settings), kNullSettings);
}

TEST(RareEventJsonWriteTest, WindowsWriteFrameCountAlways) {
  EXPECT_EQ(to_json_text(std::vector<RareEventReferenceWindow>{}), "[]");
  // The second window covers a negative start and an end too large for 32 bits, 9000000000. A
  // missing frame count must still appear in the text, as null.
  std::vector<RareEventReferenceWindow> windows{{0, 1500, std::nullopt}, {-5, 9000000000, 12u}};
  EXPECT_EQ(to_json_text(windows),
            R"([{"startMs":0,"endMs":1500,"frameCount":null},)"
            R"({"startMs":-5,"endMs":9000000000,"frameCount":12}])");
}

// Feeds writer output straight into the reader, with limits that would expose narrowing: the
// largest u32 threshold, the smallest i64 start, and a frame count of 0, which must not turn into
// an absent one.
TEST(RareEventJsonWriteTest, WrittenDocumentsReadBack) {
  RareEventScanSettings partial;
  partial.scan_mode = "uniform";
  partial.diff_threshold = std::numeric_limits<std::uint32_t>::max();
  for (const auto& settings : {RareEventScanSettings{}, migrated_settings(), partial}) {
    auto back = parse_scan_settings(to_json_text(settings));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, settings);
  }
  std::vector<RareEventReferenceWindow> windows{
      {0, 1, std::nullopt}, {std::numeric_limits<std::int64_t>::min(), 7, 0u}};
  auto back = parse_reference_windows(to_json_text(windows));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, windows);
}

// ---- JSON readers ----

TEST(RareEventJsonReadTest, SettingsAcceptedForms) {
  RareEventScanSettings fps_only;
  fps_only.scan_fps = 2.0;
  RareEventScanSettings preset_only;
  preset_only.preset = "high";
  struct Case {
    std::string_view text;
    RareEventScanSettings expected;
  };
  // An object may leave out keys, and unknown ones are skipped with whatever they hold. "ScanFps"
  // differs in case from the real key, so it counts as unknown and its string value raises no type
  // error. An array is read by position and lists all seven values, null standing for an absent
  // one.
  for (const Case& c : std::vector<Case>{
           {"{}", {}},
           {" \n{ }\t", {}},
           {kMigratedSettings, migrated_settings()},
           {kNullSettings, {}},
           {R"({"scanFps":2})", fps_only},
           {R"({"scanFps":null})", {}},
           {R"({"preset":"high","extra":{"a":[1,{"b":null}]},"ScanFps":"x"})", preset_only},
           {R"(["balanced","uniform",2.0,320,30,0.0025,1.5])", migrated_settings()},
           {R"([null,null,null,null,null,null,null])", {}},
       }) {
    auto settings = parse_scan_settings(c.text);
    ASSERT_TRUE(settings) << c.text << ": " << settings.error().message();
    EXPECT_EQ(*settings, c.expected) << c.text;
  }
}

TEST(RareEventJsonReadTest, SettingsRefusedForms) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // 4294967296 is one above the u32 limit. The short array has six values where seven are needed,
  // and text after a complete document is refused even though {} alone is valid. Messages are
  // matched in part, so positions in the text are not pinned here.
  for (const Case& c : std::vector<Case>{
           {R"({"scanWidth":320.5})", "invalid type: floating point `320.5`, expected u32"},
           {R"({"scanWidth":-1})", "invalid value: integer `-1`, expected u32"},
           {R"({"diffThreshold":4294967296})", "expected u32"},
           {R"({"preset":3})", "invalid type: integer `3`, expected a string"},
           {R"({"scanFps":1,"scanFps":2})", "duplicate field `scanFps`"},
           {R"({} x)", "trailing characters"},
           {R"("balanced")", "expected struct RareEventScanSettings"},
           {R"(["balanced","uniform",2.0,320,30,0.0025])", "invalid length 6"},
       }) {
    auto settings = parse_scan_settings(c.text);
    ASSERT_FALSE(settings) << c.text;
    EXPECT_THAT(settings.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST(RareEventJsonReadTest, WindowForms) {
  struct Case {
    std::string_view text;
    std::vector<RareEventReferenceWindow> expected;
  };
  // Key order is free, an absent frameCount equals a null one, and extra keys are skipped. A
  // window may also be an array of start, end and frame count.
  for (const Case& c : std::vector<Case>{
           {"[]", {}},
           {R"([{"startMs":1,"endMs":2}])", {{1, 2, std::nullopt}}},
           {R"([{"endMs":2,"frameCount":null,"startMs":1,"note":"x"}])", {{1, 2, std::nullopt}}},
           {R"([{"startMs":1,"endMs":2,"frameCount":4294967295}])", {{1, 2, 4294967295u}}},
           {R"([[1,2,3],[4,5,null]])", {{1, 2, 3u}, {4, 5, std::nullopt}}},
       }) {
    auto windows = parse_reference_windows(c.text);
    ASSERT_TRUE(windows) << c.text << ": " << windows.error().message();
    EXPECT_EQ(*windows, c.expected) << c.text;
  }
}

TEST(RareEventJsonReadTest, WindowFailuresNameTheProblem) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // startMs and endMs have no default, so a window lacking one of them is refused, while
  // frameCount may be absent. A lone window object is refused because the document must be a list.
  for (const Case& c : std::vector<Case>{
           {R"([{"startMs":1}])", "missing field `endMs`"},
           {R"([{"endMs":1}])", "missing field `startMs`"},
           {R"([{"startMs":1,"endMs":2,"frameCount":-1}])", "expected u32"},
           {R"([{"startMs":1,"endMs":2,"frameCount":4294967296}])", "expected u32"},
           {R"([{"startMs":1.5,"endMs":2}])", "expected i64"},
           {R"([{"startMs":1,"startMs":1,"endMs":2}])", "duplicate field `startMs`"},
           {R"({"startMs":1,"endMs":2})", "expected a sequence"},
           {R"([] [])", "trailing characters"},
       }) {
    auto windows = parse_reference_windows(c.text);
    ASSERT_FALSE(windows) << c.text;
    EXPECT_THAT(windows.error().message(), HasSubstr(c.message)) << c.text;
  }
}

// ---- row to profile ----

VideoRareEventProfileRow sample_row() {
  // A complete row whose JSON columns are valid but empty. The four counts all differ (7, 1, 2,
  // 4), so two swapped fields would show. Later tests overwrite one JSON column and leave the rest
  // alone.
  VideoRareEventProfileRow row;
  row.id = "rare-profile-full:v1";
  row.video_id = "v1";
  row.segment_id = "seg-3";
  row.scope_kind = "segment";
  row.auto_run_enabled = true;
  row.reference_windows_json = "[]";
  row.scan_settings_json = "{}";
  row.status = "ready";
  row.last_error = "boom";
  row.last_run_at = "2024-01-02T03:04:05.000Z";
  row.event_count = 7;
  row.animal_like_count = 1;
  row.person_like_count = 2;
  row.generic_motion_count = 4;
  row.created_at = "c";
  row.updated_at = "u";
  return row;
}

// The conversion returns a plain profile with no error channel, so problems in the JSON columns
// show up only as default or empty members, as the two tests below check.
TEST(RareEventProfileConversionTest, CarriesPlainFieldsOver) {
  VideoRareEventProfile profile = to_profile(sample_row());
  EXPECT_EQ(profile.id, "rare-profile-full:v1");
  EXPECT_EQ(profile.video_id, "v1");
  EXPECT_EQ(profile.segment_id, "seg-3");
  EXPECT_EQ(profile.scope, RareEventProfileScope::kSegment);
  EXPECT_TRUE(profile.auto_run_enabled);
  EXPECT_TRUE(profile.reference_windows.empty());
  EXPECT_EQ(profile.scan_settings, RareEventScanSettings{});
  EXPECT_EQ(profile.status, "ready");
  EXPECT_EQ(profile.last_error, "boom");
  EXPECT_EQ(profile.last_run_at, "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(profile.event_count, 7);
  EXPECT_EQ(profile.animal_like_count, 1);
  EXPECT_EQ(profile.person_like_count, 2);
  EXPECT_EQ(profile.generic_motion_count, 4);
  EXPECT_EQ(profile.created_at, "c");
  EXPECT_EQ(profile.updated_at, "u");
}

TEST(RareEventProfileConversionTest, BrokenSettingsGiveDefaultsWhole) {
  RareEventScanSettings fps_only;
  fps_only.scan_fps = 2.0;
  struct Case {
    std::string_view json;
    RareEventScanSettings expected;
  };
  // Settings are kept whole or dropped whole. "[]" is valid JSON but lacks the seven positional
  // values, and an empty column is not valid JSON, so both give defaults. scanWidth 320.5 is the
  // single bad value in the long case.
  for (const Case& c : std::vector<Case>{
           {kMigratedSettings, migrated_settings()},
           {R"({"scanFps":2})", fps_only},
           {R"({"scanFps":null})", {}},
           // One bad value discards the good ones too.
           {R"({"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320.5,)"
            R"("diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5})",
            {}},
           {R"({"preset":"balanced"} trailing)", {}},
           {"[]", {}},
           {"", {}},
           {"not json", {}},
       }) {
    VideoRareEventProfileRow row = sample_row();
    row.scan_settings_json = c.json;
    EXPECT_EQ(to_profile(std::move(row)).scan_settings, c.expected) << c.json;
  }
}

TEST(RareEventProfileConversionTest, OneBrokenWindowEmptiesTheList) {
  struct Case {
    std::string_view json;
    std::vector<RareEventReferenceWindow> expected;
  };
  // In the second case the first window is valid, yet the missing endMs in the other one empties
  // the list rather than shortening it.
  for (const Case& c : std::vector<Case>{
           {R"([{"startMs":0,"endMs":1000,"frameCount":8},{"startMs":5000,"endMs":6000}])",
            {{0, 1000, 8u}, {5000, 6000, std::nullopt}}},
           {R"([{"startMs":0,"endMs":1000},{"startMs":5000}])", {}},
           {R"([{"startMs":0,"endMs":1000,"frameCount":-3}])", {}},
           {R"([{"startMs":0,"endMs":1000}] x)", {}},
           {R"({"startMs":0,"endMs":1000})", {}},
           {"", {}},
       }) {
    VideoRareEventProfileRow row = sample_row();
    row.reference_windows_json = c.json;
    EXPECT_EQ(to_profile(std::move(row)).reference_windows, c.expected) << c.json;
  }
}

// ---- profile row reader on hand-built rows ----

const std::vector<std::string>& profile_columns() {
  // In table order.
  static const std::vector<std::string> names{
      "id", "video_id", "segment_id", "scope_kind", "auto_run_enabled",
      "reference_windows_json", "scan_settings_json", "status", "last_error", "last_run_at",
      "event_count", "animal_like_count", "person_like_count", "generic_motion_count",
      "created_at", "updated_at"};
  // The list is built on the first call and lives until the program ends, so the returned
  // reference stays valid. A test that changes a name works on a copy. The indexes used below
  // depend on this order.
  return names;
}

TEST(RareEventProfileRowTest, NullsInRequiredColumnsReadAsEmpty) {
  // A vector built with just a size holds default values, which stand for NULL in all columns. The
  // reader must give an empty string, zero or false for the required ones instead of failing.
  auto row = read_rare_event_profile_row(
      make_row(profile_columns(), std::vector<Value>(profile_columns().size())));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row, VideoRareEventProfileRow{});
}

TEST(RareEventProfileRowTest, FirstFailingColumnEndsTheRead) {
  std::vector<Value> values(profile_columns().size());
  // Two columns hold text where other types are due. The error has to name the one at index 4, so
  // the reader must check it before index 11 and stop at the first failure.
  values[4] = std::string("yes");    // auto_run_enabled
  values[11] = std::string("many");  // animal_like_count
  auto row = read_rare_event_profile_row(make_row(profile_columns(), values));
  ASSERT_FALSE(row);
  EXPECT_TRUE(db::sqlite::is_type_mismatch(row.error())) << row.error().message();
  EXPECT_THAT(row.error().message(), HasSubstr("`auto_run_enabled`"));

  std::vector<std::string> names = profile_columns();
  // Index 9 is last_run_at. A NULL there would be accepted, as the test above shows, but a column
  // that is missing by name is an error.
  names[9] = "last_run";
  row = read_rare_event_profile_row(make_row(names, std::vector<Value>(names.size())));
  ASSERT_FALSE(row);
  EXPECT_TRUE(db::sqlite::is_column_not_found(row.error())) << row.error().message();
  EXPECT_THAT(row.error().message(), HasSubstr("`last_run_at`"));
}

// ---- on a migrated library database ----

class ScratchLibrary {
 public:
  ScratchLibrary() {
    // mkdtemp replaces the six X characters in place, so the path is kept in a writable string and
    // read back only after the call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarvo-rare-profile-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    base::ScopedConsoleCapture console;
    auto runtime = db::init_db_runtime_from_path(dir_ / "zarvo.db");
    if (!runtime) {
      // ASSERT macros return from the function and cannot be used in a constructor, so the failure
      // is added by hand. runtime_ then stays empty.
      ADD_FAILURE() << "cannot open the library: " << runtime.error().message();
      return;
    }
    runtime_ = std::move(*runtime);
  }
  ~ScratchLibrary() {
    // The runtime is destroyed before its files are deleted, so nothing it owns outlives them. The
    // error_code overload reports a failed removal through ec instead of throwing from the
    // destructor.
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Valid only once the constructor has opened the library, since it dereferences runtime_.
  db::DbPool& pool() { return runtime_->write_pool; }

 private:
  std::filesystem::path dir_;
  std::optional<db::DbRuntime> runtime_;
};

// Runs the row readers against real tables. One library is opened for the suite and shared by its
// tests through library_; SetUp clears videos before each test, and each test then adds a video
// under its own id. run() and fetch() turn SQL errors into test failures.
class RareEventLibraryRowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new ScratchLibrary(); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  // ASSERT inside run() only returns from run(). This wrapper ends SetUp as well, and GoogleTest
  // then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(run("DELETE FROM videos")); }

  static void run(const std::string& sql) {
    auto done = library_->pool().execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  static db::sqlite::Row fetch(const std::string& sql) {
    auto row = library_->pool().fetch_one(sql);
    // A function with a return value cannot use ASSERT, so a failed query is reported here and an
    // empty row goes back; a reader then finds its columns missing. The streamed text is evaluated
    // on failure only, so error() is not called on a good result.
    EXPECT_TRUE(row) << sql << ": " << row.error().message();
    return row ? std::move(*row) : make_row({}, {});
  }
  static void add_video(const std::string& id) {
    // The id is pasted into the SQL text, so it must contain no quote. It also forms the path and
    // file name: v1 becomes /v1.mp4 and v1.mp4.
    run("INSERT INTO videos (id, file_path, file_name) VALUES ('" + id + "', '/" + id +
        ".mp4', '" + id + ".mp4')");
  }

  static ScratchLibrary* library_;
};

ScratchLibrary* RareEventLibraryRowsTest::library_ = nullptr;

TEST_F(RareEventLibraryRowsTest, ProfileWithTableDefaultsReadsAndConverts) {
  add_video("v1");
  // Just the two ids are given. The remaining values come from the table's defaults, so the checks
  // below fail if a migration changes them.
  run("INSERT INTO video_rare_event_profiles (id, video_id) VALUES ('rare-profile-full:v1', 'v1')");
  auto row = read_rare_event_profile_row(
      fetch(fmt::format("SELECT {} FROM video_rare_event_profiles", kRareEventProfileColumns)));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->id, "rare-profile-full:v1");
  EXPECT_EQ(row->video_id, "v1");
  EXPECT_EQ(row->segment_id, std::nullopt);
  EXPECT_EQ(row->scope_kind, "full_video");
  EXPECT_TRUE(row->auto_run_enabled);
  EXPECT_EQ(row->reference_windows_json, "[]");
  EXPECT_EQ(row->scan_settings_json, "{}");
  EXPECT_EQ(row->status, "idle");
  EXPECT_EQ(row->last_error, std::nullopt);
  EXPECT_EQ(row->event_count, 0);
  EXPECT_FALSE(row->created_at.empty());

  VideoRareEventProfile profile = to_profile(*row);
  EXPECT_EQ(profile.scope, RareEventProfileScope::kFullVideo);
  EXPECT_TRUE(profile.reference_windows.empty());
  EXPECT_EQ(profile.scan_settings, RareEventScanSettings{});
}

TEST_F(RareEventLibraryRowsTest, WrittenDocumentsSurviveTheColumns) {
  add_video("v2");
  std::vector<RareEventReferenceWindow> windows{{1000, 4000, 6u}, {9000, 12000, std::nullopt}};
  // Both documents are bound to the ? marks in order, windows first, so their quotes need no
  // escaping in the SQL.
  auto inserted = library_->pool().execute(
      "INSERT INTO video_rare_event_profiles (id, video_id, auto_run_enabled, "
      "reference_windows_json, scan_settings_json, status, last_run_at, event_count, "
      "animal_like_count) VALUES ('p2', 'v2', 0, ?, ?, 'ready', '2024-05-06', 3, 2)",
      to_json_text(windows), to_json_text(migrated_settings()));
  ASSERT_TRUE(inserted) << inserted.error().message();

  auto row = read_rare_event_profile_row(fetch(fmt::format(
      "SELECT {} FROM video_rare_event_profiles WHERE id = 'p2'", kRareEventProfileColumns)));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_FALSE(row->auto_run_enabled);
  // The stored text must match byte for byte; the converted profile further down is compared by
  // value.
  EXPECT_EQ(row->scan_settings_json, kMigratedSettings);
  VideoRareEventProfile profile = to_profile(std::move(*row));
  EXPECT_EQ(profile.reference_windows, windows);
  EXPECT_EQ(profile.scan_settings, migrated_settings());
  EXPECT_EQ(profile.status, "ready");
  EXPECT_EQ(profile.last_run_at, "2024-05-06");
  EXPECT_EQ(profile.event_count, 3);
  EXPECT_EQ(profile.animal_like_count, 2);
}

TEST_F(RareEventLibraryRowsTest, PrescanRowReadsEveryColumn) {
  add_video("v3");
  // The numbers all differ, so a reader that takes one numeric column for another is caught.
  run("INSERT INTO video_visual_moment_prescans (video_id, status, score_version, packet_count, "
      "cut_count, candidate_count, input_hash, packet_summary_json, last_error, video_mode, "
      "route_kind, route_confidence, motion_distribution, cut_density, global_variance, "
      "camera_stability) VALUES ('v3', 'degraded', 2, 900, 12, 40, 'h', '{\"n\":1}', 'slow', "
      "'static_long_take', 'rare_event_finder', 0.75, 0.5, 0.25, 3, 0.125)");
  auto state = read_prescan_state_row(fetch(fmt::format(
      "SELECT {} FROM video_visual_moment_prescans WHERE video_id = 'v3'", kPrescanStateColumns)));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->video_id, "v3");
  EXPECT_EQ(state->status, "degraded");
  EXPECT_EQ(state->score_version, 2);
  EXPECT_EQ(state->packet_count, 900);
  EXPECT_EQ(state->cut_count, 12);
  EXPECT_EQ(state->candidate_count, 40);
  EXPECT_EQ(state->input_hash, "h");
  EXPECT_EQ(state->packet_summary_json, R"({"n":1})");
  EXPECT_EQ(state->video_mode, VideoMode::kStaticLongTake);
  EXPECT_EQ(state->route_kind, SceneMapRouteKind::kRareEventFinder);
  EXPECT_EQ(state->route_confidence, 0.75);
  EXPECT_EQ(state->motion_distribution, 0.5);
  EXPECT_EQ(state->cut_density, 0.25);
  EXPECT_EQ(state->global_variance, 3.0);  // an INTEGER in a REAL column reads too
  EXPECT_EQ(state->camera_stability, 0.125);
  EXPECT_EQ(state->last_error, "slow");
  EXPECT_TRUE(state->created_at.has_value());
  EXPECT_TRUE(state->updated_at.has_value());
}

TEST_F(RareEventLibraryRowsTest, PrescanRowWithoutRoutingColumns) {
  add_video("v4");
  // The row does hold a mode and a confidence. The first query leaves those columns out, so their
  // absent results come from the missing columns and not from NULL.
  run("INSERT INTO video_visual_moment_prescans (video_id, video_mode, route_confidence) "
      "VALUES ('v4', 'edited', 0.9)");
  // The eleven columns of the table before routing was added.
  auto state = read_prescan_state_row(fetch(
      "SELECT video_id, status, score_version, packet_count, cut_count, candidate_count, "
      "input_hash, packet_summary_json, last_error, created_at, updated_at "
      "FROM video_visual_moment_prescans WHERE video_id = 'v4'"));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->status, "pending");
  EXPECT_EQ(state->score_version, 1);
  EXPECT_EQ(state->input_hash, std::nullopt);
  EXPECT_EQ(state->video_mode, std::nullopt);
  EXPECT_EQ(state->route_kind, std::nullopt);
  EXPECT_EQ(state->route_confidence, std::nullopt);
  EXPECT_EQ(state->camera_stability, std::nullopt);

  // With every column selected, NULL routing values read as absent.
  state = read_prescan_state_row(fetch(fmt::format(
      "SELECT {} FROM video_visual_moment_prescans WHERE video_id = 'v4'", kPrescanStateColumns)));
  ASSERT_TRUE(state) << state.error().message();
  // The same row now yields its two stored values, while the routing columns that the INSERT left
  // alone stay absent.
  EXPECT_EQ(state->video_mode, VideoMode::kEdited);
  EXPECT_EQ(state->route_kind, std::nullopt);
  EXPECT_EQ(state->route_confidence, 0.9);
  EXPECT_EQ(state->cut_density, std::nullopt);
}

TEST_F(RareEventLibraryRowsTest, PrescanRowFailures) {
  add_video("v5");
  // Enum text is matched by exact case: 'edited' was read in the test above, while 'Edited' is an
  // error that names both the column and the enum.
  run("INSERT INTO video_visual_moment_prescans (video_id, video_mode, route_kind) "
      "VALUES ('v5', 'Edited', 'scene_map')");
  const std::string all = fmt::format(
      "SELECT {} FROM video_visual_moment_prescans WHERE video_id = 'v5'", kPrescanStateColumns);
  auto state = read_prescan_state_row(fetch(all));
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error().message(), HasSubstr("`video_mode`"));
  EXPECT_THAT(state.error().message(), HasSubstr(R"(invalid value "Edited" for enum VideoMode)"));

  // The mode is now one the reader knows, so reading gets as far as route_kind, and the unknown
  // route 'scenemap' is what fails.
  run("UPDATE video_visual_moment_prescans SET video_mode = 'handheld', route_kind = 'scenemap' "
      "WHERE video_id = 'v5'");
  state = read_prescan_state_row(fetch(all));
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error().message(),
              HasSubstr(R"(invalid value "scenemap" for enum SceneMapRouteKind)"));

  // A routing column of the wrong type is a failure, not an absent value.
  state = read_prescan_state_row(fetch(
      "SELECT video_id, status, score_version, packet_count, cut_count, candidate_count, "
      "input_hash, packet_summary_json, last_error, created_at, updated_at, "
      "'high' AS route_confidence FROM video_visual_moment_prescans WHERE video_id = 'v5'"));
  // The alias puts the text 'high' under a routing column's name without touching the table.
  // Leaving such a column out is accepted, but one that is present must have the right type.
  ASSERT_FALSE(state);
  EXPECT_TRUE(db::sqlite::is_type_mismatch(state.error())) << state.error().message();
  EXPECT_THAT(state.error().message(), HasSubstr("`route_confidence`"));

  // Only the routing columns may be left out.
  state = read_prescan_state_row(fetch(
      "SELECT video_id, status, score_version, packet_count, cut_count, candidate_count, "
      "input_hash, packet_summary_json, created_at, updated_at "
      "FROM video_visual_moment_prescans WHERE video_id = 'v5'"));
  // This query leaves out last_error as well as the routing columns. The error must name
  // last_error, which shows that the reader did not object to the routing columns.
  ASSERT_FALSE(state);
  EXPECT_TRUE(db::sqlite::is_column_not_found(state.error())) << state.error().message();
  EXPECT_THAT(state.error().message(), HasSubstr("`last_error`"));
}

}  // namespace
}  // namespace zarvo::records
