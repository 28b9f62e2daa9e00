// The rare-event pipeline: its settings helpers, records and summaries, and
// whole runs on a generated fixed-camera clip through both detectors and
// both database routes, with switched-off runs, a stuck writer and
// cancellation.
#include "ingestion/prescan/rare_event_pipeline.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/time.h"
#include "db/state.h"
#include "ingestion/persist/rare_event_tables.h"
#include "ingestion/prescan/rare_event_test_support.h"
#include "media/worker_supervisor.h"
#include "platform/shell/recording_event_sink.h"
#include "static_scan/gray_stream.h"
#include "static_scan/registry.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace fs = std::filesystem;
using records::RareEventReferenceWindow;
using records::RareEventSensitivity;
using records::VideoRareEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using Window = RareEventReferenceWindow;

// --- Helpers of the run ---

TEST(RareEventPipelineHelpers, ProfileIdsFollowTheScope) {
  // The segment id takes the place of the video id, so a segment profile is keyed by its segment
  // alone and does not share an id with the full-video profile.
  EXPECT_EQ(profile_id_for_scope("vid", std::nullopt), "rare-profile-full:vid");
  EXPECT_EQ(profile_id_for_scope("vid", std::string("seg")), "rare-profile-segment:seg");
}

TEST(RareEventPipelineHelpers, StoredSettingsWinFieldByField) {
  records::RareEventScanSettings stored;
  stored.preset = "custom";
  stored.scan_width = 200;
  const auto merged = merge_scan_settings(stored, RareEventSensitivity::kMaxRecallExperimental);
  EXPECT_EQ(merged.preset, "custom");
  EXPECT_EQ(merged.scan_width, 200u);
  EXPECT_EQ(merged.scan_fps, 10.0);
  EXPECT_EQ(merged.scan_mode, "uniform");
  EXPECT_EQ(merged.diff_threshold, 20u);
  EXPECT_EQ(merged.min_changed_ratio, 0.001);
  EXPECT_EQ(merged.merge_gap_sec, 1.0);
  const auto balanced = default_scan_settings_for_sensitivity(RareEventSensitivity::kBalanced);
  // Comparing the whole text pins the key names, their order and the number format: a whole rate
  // is written as 2.0, while the integer fields carry no decimal point.
  EXPECT_EQ(records::to_json_text(balanced),
            R"({"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":256,"diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5})");
  EXPECT_EQ(default_scan_settings_for_sensitivity(RareEventSensitivity::kHigh).scan_fps, 6.0);
}

// A full video uses its first second, cut to the duration when that is shorter. A segment tries
// the second before its start, then the second after its end, and then falls back to its own
// opening, cut at the segment's end but never under 200 ms. Each window is given in milliseconds.
TEST(RareEventPipelineHelpers, DefaultReferenceWindows) {
  struct Case {
    bool segment;
    double start, end, duration;
    Window want;
  };
  // An unknown duration cannot shorten the window, so the NaN case still expects the full first
  // second, 0 to 1000 ms.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {
           Case{false, 0, 0.4, 0.4, Window{0, 400, std::nullopt}},
           Case{false, 0, 30, 30, Window{0, 1000, std::nullopt}},
           Case{false, 0, nan, nan, Window{0, 1000, std::nullopt}},
           Case{true, 5.0, 9.0, 30, Window{4000, 5000, std::nullopt}},         // the second before
           Case{true, 0.2, 9.0, 30, Window{9000, 10000, std::nullopt}},        // the second after
           Case{true, 0.2, 29.5, 30, Window{200, 1200, std::nullopt}},         // neither: from the start
           Case{true, 0.5, 29.7, 30, Window{500, 1500, std::nullopt}},         // 0.3 s before the end
           Case{true, 0.5, 0.6, 1.0, Window{500, 700, std::nullopt}},          // at least 200 ms
           Case{true, 0.0, 0.0015, 0.0015, Window{0, 200, std::nullopt}},
       }) {
    // The boundaries decide the case: a segment from 0.5 to 29.7 s has no second before it, and
    // 29.7 + 1 runs past 30, so it gets 500 to 1500 ms. A segment from 0.5 to 0.6 s would get only
    // 100 ms and is stretched to 500 to 700 ms.
    EXPECT_THAT(default_reference_windows_for_scope(c.segment, c.start, c.end, c.duration),
                ElementsAre(c.want))
        << c.segment << " " << c.start << " " << c.end << " " << c.duration;
  }
}

// The text is the plain one when the router itself chose the rare-event route, or when confidence
// reaches 0.65 on a suitable video mode; otherwise it carries the forced suffix. The fields of one
// route object are changed step by step, so each expectation depends on the assignments before it.
TEST(RareEventPipelineHelpers, ScanModeTextAndSamplingMode) {
  records::SceneMapRouteDiagnostics route;
  route.route_confidence = 0.64;
  route.video_mode = records::VideoMode::kStaticLongTake;
  EXPECT_EQ(rare_event_scan_mode_text(route), "static_experimental_forced");
  route.route_kind = records::SceneMapRouteKind::kRareEventFinder;
  EXPECT_EQ(rare_event_scan_mode_text(route), "static_experimental")
      << "the router took the rare-event route from 0.62";
  route.route_kind = records::SceneMapRouteKind::kSceneMap;
  // Exactly 0.65 is enough where 0.64 was not, so the limit is inclusive. The low-cut mode
  // qualifies at this confidence; the edited mode below does not.
  route.route_confidence = 0.65;
  route.video_mode = records::VideoMode::kLowCut;
  EXPECT_EQ(rare_event_scan_mode_text(route), "static_experimental");
  route.video_mode = records::VideoMode::kEdited;
  EXPECT_EQ(rare_event_scan_mode_text(route), "static_experimental_forced");
  route.video_mode = records::VideoMode::kStaticLongTake;
  // Ordered comparisons with NaN are false, so an unusable confidence counts as below the limit
  // even for a static long take.
  route.route_confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(rare_event_scan_mode_text(route), "static_experimental_forced");

  // Matching is exact and case-sensitive. Unknown text and absent text both give nullopt, so a
  // caller cannot tell a misspelt mode from a missing one.
  EXPECT_EQ(parse_scan_mode(std::string("uniform")), static_scan::StaticCameraScanMode::kUniform);
  EXPECT_EQ(parse_scan_mode(std::string("keyframes")), static_scan::StaticCameraScanMode::kKeyframes);
  EXPECT_EQ(parse_scan_mode(std::string("Uniform")), std::nullopt);
  EXPECT_EQ(parse_scan_mode(std::nullopt), std::nullopt);
}

// The request merges three sources: scan mode and rate from the profile, the remaining detection
// values from the balanced sensitivity, and the start and end from the options' time range.
TEST(RareEventPipelineHelpers, StaticRequestFromTheProfileAndOptions) {
  records::VideoRareEventProfile profile;
  profile.id = "rare-profile-segment:s1";
  profile.scan_settings.scan_mode = "keyframes";
  profile.scan_settings.scan_fps = 4.0;
  records::IngestionOptions options;
  options.rare_event_sensitivity = RareEventSensitivity::kBalanced;
  options.source_segment_id = "s1";
  options.time_range = records::TimeRange{12.0, 20.0};
  const auto r = build_static_scan_request(profile, options, "/v.mp4", 60.0);
  // The key is a fixed prefix followed by the profile id, so it identifies the scan by its scope.
  // The cancellation test below looks up the same form in the scan registry.
  EXPECT_EQ(r.request_key, "ingestion-rare-event-scan:rare-profile-segment:s1");
  EXPECT_EQ(r.video_path, "/v.mp4");
  EXPECT_EQ(r.start_sec, 12.0);
  EXPECT_EQ(r.end_sec, 20.0);
  EXPECT_EQ(r.mode, static_scan::StaticCameraScanMode::kKeyframes);
  EXPECT_EQ(r.scan_fps, 4.0);
  EXPECT_EQ(r.scan_width, 256u);
  EXPECT_EQ(r.diff_threshold, 30u);
  EXPECT_EQ(r.min_changed_ratio, 0.0025);
  EXPECT_EQ(r.merge_gap_sec, 1.5);
  EXPECT_EQ(r.decoder_count, std::nullopt);
  EXPECT_EQ(r.execution_mode, std::nullopt);
  EXPECT_EQ(r.hardware_decode, static_scan::StaticCameraScanHardwareDecode::kAuto);
  EXPECT_FALSE(r.emit_partial_events);
  ASSERT_THAT(r.reference_windows, SizeIs(1));
  // With no stored window the default rule applies: the segment starts at 12 s, so the reference
  // is the second before it, converted from 11000 and 12000 ms to 11 and 12 s.
  EXPECT_EQ(r.reference_windows[0], (static_scan::StaticCameraScanReferenceWindow{11.0, 12.0, std::nullopt}));
  // A stored window replaces the computed one instead of being added to it. Its milliseconds
  // become seconds, 1500 to 1.5, and its frame count of 7 is carried over.
  profile.reference_windows = {{1500, 2500, 7u}};
  EXPECT_THAT(static_scan_reference_windows(profile, options, 60.0),
              ElementsAre(static_scan::StaticCameraScanReferenceWindow{1.5, 2.5, 7u}));
}

// --- Records ---

VideoRareEvent record(std::string id, double score, double start, std::string kind = "high_novelty") {
  VideoRareEvent r;
  r.id = std::move(id);
  r.event_score = score;
  r.start_time = start;
  r.event_kind = std::move(kind);
  return r;
}

// Comparing ids alone keeps the ordering checks short and makes a failed match print a readable
// sequence.
std::vector<std::string> ids(const std::vector<VideoRareEvent>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(RareEventRecords, OrderAndSummaryCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<VideoRareEvent> records{record("low", 0.2, 1), record("late", 0.5, 9), record("early", 0.5, 3),
                                      record("top", 0.9, 20)};
  // Higher scores come first, and equal scores are ordered by start time: both records at 0.5 sit
  // between 0.9 and 0.2, with the one at 3 s ahead of the one at 9 s.
  sort_records(records);
  EXPECT_THAT(ids(records), ElementsAre("top", "early", "late", "low"));
  // A score that is not a number ties with any other: start times decide.
  std::vector<VideoRareEvent> tied{record("nan", nan, 5), record("number", 0.1, 1)};
  sort_records(tied);
  EXPECT_THAT(ids(tied), ElementsAre("number", "nan"));

  // The two spellings of animal_like show that the kind is matched with its case: only one of them
  // is counted. The class counts need not add up to the total, as here 1 + 0 + 2 stands against 4
  // events.
  std::vector<VideoRareEvent> kinds{record("a", 1, 0, "object_like"), record("b", 1, 0, "Animal_like"),
                                    record("c", 1, 0, "animal_like"), record("d", 1, 0, "high_novelty_motion")};
  const auto s = build_summary("vid", "ready", "static_experimental", kinds);
  EXPECT_EQ(s.video_id, "vid");
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.scan_mode, "static_experimental");
  EXPECT_EQ(s.event_count, 4);
  EXPECT_EQ(s.animal_like_count, 1);
  EXPECT_EQ(s.person_like_count, 0);
  EXPECT_EQ(s.generic_motion_count, 2);
  // The time of the update differs on every run, so only its presence and its RFC 3339 form can be
  // checked.
  ASSERT_TRUE(s.last_updated_at);
  EXPECT_TRUE(base::parse_rfc3339(*s.last_updated_at));
  const auto empty = build_summary("vid", "scanned", "static_experimental_forced", {});
  EXPECT_EQ(empty.event_count + empty.animal_like_count + empty.person_like_count + empty.generic_motion_count, 0);
}

TEST(RareEventRecords, StaticAndDenseConversions) {
  records::VideoRareEventProfile profile;
  profile.id = "rare-profile-full:vid";
  profile.video_id = "vid";
  static_scan::StaticCameraScanEvent e;
  e.id = "event-3";
  e.start_sec = 1;
  e.end_sec = 2;
  e.peak_sec = 1.5;
  e.score = 0.5f;
  e.changed_ratio = 0.02f;
  const VideoRareEvent s = static_scan_event_to_record(profile, e);
  // The scan's own event id is prefixed with the profile id, so the same event id found under two
  // profiles gives two different record ids.
  EXPECT_EQ(s.id, "rare-profile-full:vid:event-3");
  EXPECT_EQ(s.video_id, "vid");
  EXPECT_EQ(s.event_kind, "high_novelty_motion");
  EXPECT_EQ(s.reason, "Rare visual change detected by static scan");
  // The static scan has a single score, which fills both the event score and the novelty score,
  // while the changed ratio becomes the motion score. 0.5 is exact in float and double, so it
  // needs no cast.
  EXPECT_EQ(s.event_score, 0.5);
  EXPECT_EQ(s.novelty_score, 0.5);
  // 0.02f is not exactly 0.02, and widening it to double keeps the float's error. Comparing with
  // the double literal 0.02 would fail.
  EXPECT_EQ(s.motion_score, static_cast<double>(0.02f));
  EXPECT_EQ(s.stability_penalty, 0.0);
  EXPECT_EQ(s.source, "static_camera_scan");
  EXPECT_EQ(s.review_state, "unreviewed");
  // This detector supplies none of these optional values, so they must stay unset and not turn
  // into zeros or empty text.
  EXPECT_FALSE(s.objectness_score || s.semantic_hint || s.thumbnail_path || s.crop_path);
  EXPECT_TRUE(s.created_at && s.created_at == s.updated_at);

  RareEventCandidate c;
  c.id = "vid:rare:1000:0";
  c.event_kind = "high_novelty";
  c.reason = "rare localized motion";
  c.stability_penalty = 0.25;
  const VideoRareEvent d = event_to_record(c, "vid");
  // A dense candidate's id already begins with the video id and is kept unchanged, unlike the
  // static scan's id, which needs the profile prefix.
  EXPECT_EQ(d.id, c.id);
  EXPECT_EQ(d.video_id, "vid");
  EXPECT_EQ(d.source, "static_experimental_dense_scan");
  EXPECT_EQ(d.stability_penalty, 0.25);
  EXPECT_EQ(d.event_kind, "high_novelty");
}

// --- Whole runs ---

constexpr const char* kBaseSchema =
    "CREATE TABLE videos (id TEXT PRIMARY KEY NOT NULL);"
    "CREATE TABLE video_index_segments (id TEXT PRIMARY KEY NOT NULL);"
    "INSERT INTO videos (id) VALUES ('vid');";

// Every profile write, in order, as "status:event_count".
constexpr const char* kSnapshotLog =
    "CREATE TABLE snapshot_log (entry TEXT NOT NULL);"
    "CREATE TRIGGER log_insert AFTER INSERT ON video_rare_event_profiles BEGIN "
    "INSERT INTO snapshot_log VALUES (NEW.status || ':' || NEW.event_count); END;"
    "CREATE TRIGGER log_update AFTER UPDATE ON video_rare_event_profiles BEGIN "
    "INSERT INTO snapshot_log VALUES (NEW.status || ':' || NEW.event_count); END;"
    "CREATE TABLE event_log (start_time REAL NOT NULL, end_time REAL NOT NULL);"
    "CREATE TRIGGER log_event AFTER INSERT ON video_rare_events BEGIN "
    "INSERT INTO event_log VALUES (NEW.start_time, NEW.end_time); END;";

// Each test has its own temporary directory and database file, which the fixture's pools and the
// run share. The default options and route describe a confident static video, so a test changes
// only what it is about, and does so before calling run().
class RareEventRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZARVO_APP_DATA_DIR");
    // The tool settings outlive a single test, so they are reset both before and after it.
    // Otherwise a bundle chosen in one test would still be in force in the next.
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_bundle_root(testing::bundle_resources());
    static_scan::set_static_scan_hwaccel("");
    ASSERT_FALSE(testing::box_clip().empty());
    auto pool = open_pool(std::chrono::milliseconds(5000));
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(*pool);
    // Only the base tables and the one video row are created here. The rare-event tables are left
    // out because the run has to create them itself.
    ASSERT_TRUE(pool_->execute_script(kBaseSchema));
    options_.rare_event_mode = records::RareEventMode::kStaticExperimental;
    // Full confidence on a static long take makes the runs unforced, which the expected scan mode
    // text and the forced=false log line rely on.
    route_.route_confidence = 1.0;
    route_.video_mode = records::VideoMode::kStaticLongTake;
  }
  void TearDown() override { media::reset_ffmpeg_tool_settings(); }

  // Every call opens a separate pool on the same file. WAL mode lets readers go on while another
  // connection holds the write lock; the busy timeout is how long a connection waits for a lock
  // before its statement fails.
  Result<db::DbPool> open_pool(std::chrono::milliseconds busy) {
    db::sqlite::ConnectionOptions options;
    options.journal_mode = "WAL";
    options.busy_timeout = busy;
    return db::DbPool::create(dir_ / "library.db", options, db::PoolOptions{});
  }

  // Call this before the run. The triggers need their tables to exist, so the tables are created
  // and committed first. The triggers then keep a history that the live tables lose when a later
  // stage replaces the rows of an earlier one.
  void log_snapshots() {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(persist::ensure_video_rare_event_tables_with_tx(*tx));
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(pool_->execute_script(kSnapshotLog));
  }

  // Only the first column is read, and as text, so callers join several columns into one string
  // with the SQL || operator. That operator gives NULL as soon as one operand is NULL, which is
  // why nullable columns are wrapped in COALESCE.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto fetched = pool_->fetch_all(sql);
    EXPECT_TRUE(fetched) << fetched.error().message();
    // The fatal gtest assertions cannot be used in a function that returns a value, so the failure
    // is recorded above and an empty list is returned.
    if (!fetched) return out;
    for (const auto& r : *fetched) out.push_back(*r.get<std::string>(std::size_t{0}));
    return out;
  }

  // A job without an application handle: dense detector, writes on the pool.
  std::shared_ptr<scheduler::IngestionContext> plain_context() {
    auto ctx = std::make_shared<scheduler::IngestionContext>();
    ctx->video_id = "vid";
    ctx->video_path = testing::box_clip().string();
    ctx->db_pool = *pool_;
    return ctx;
  }

  // A job with the application: media worker, database state, events.
  std::shared_ptr<scheduler::IngestionContext> app_context(std::chrono::milliseconds writer_busy = std::chrono::milliseconds(5000)) {
    // The paths point into the test's own directory, except for the resources, which are the real
    // tool bundle.
    platform::shell::AppHandle::Options o;
    o.paths = std::make_shared<platform::shell::FixedAppPaths>(platform::shell::FixedAppPaths::Dirs{
        .app_data = dir_.path() / "data", .app_local_data = dir_.path() / "local",
        .app_cache = dir_.path() / "cache", .resource = testing::bundle_resources(), .failure_message = "no dir"});
    o.events = sink_;
    app_ = platform::shell::AppHandle(o);
    // The supervisor is built from the application handle, so app_ has to be assigned before this
    // line.
    app_->manage(std::make_shared<media::MediaWorkerState>(
        media::MediaWorkerState{std::make_shared<media::MediaWorkerSupervisor>(*app_)}));
    auto read = open_pool(std::chrono::milliseconds(5000));
    // Only the write pool takes the caller's busy timeout; the read pool keeps 5 s. That lets a
    // test shorten the wait of the writer alone.
    auto write = open_pool(writer_busy);
    EXPECT_TRUE(read && write);
    auto writer = db::DbWriter::start(*write);
    EXPECT_TRUE(writer);
    // Take the handle before the next step: the writer itself is moved into the runtime there and
    // must not be used through this variable afterwards.
    db::DbWriterHandle handle = writer->handle();
    db::DbState state;
    state.set_runtime(db::DbRuntime{*read, *write, std::move(handle), std::move(*writer)});
    app_->manage(std::make_shared<db::DbState>(state));
    auto ctx = plain_context();
    // The handle is what separates this context from the plain one. With it the run writes through
    // the database state and emits progress events.
    ctx->app_handle = *app_;
    ctx->db_pool = *read;
    return ctx;
  }

  // Returns the percentages in the order they were emitted and checks on the way that each event
  // belongs to the rare-events phase.
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& e : sink_->events_named("ingestion-progress")) {
      EXPECT_EQ(e.payload["phase"], "rare-events");
      out.push_back(e.payload["progress"].get<int>());
    }
    return out;
  }

  // The 20.0 is the video's duration in seconds. With default settings the detector follows the
  // context: a plain context runs the dense detector, one with an application handle runs the
  // static scan.
  Status run(scheduler::IngestionContext& ctx, RareEventPipelineSettings settings = {}) {
    return run_static_rare_event_pipeline(ctx, options_, ctx.video_path, 20.0, route_, settings);
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the pools and the application below have gone.
  zarvo::testing::TempDir dir_{"zarvo-rare-run"};
  std::optional<db::DbPool> pool_;
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ =
      std::make_shared<platform::shell::RecordingEventSink>();
  std::optional<platform::shell::AppHandle> app_;
  records::IngestionOptions options_;
  records::SceneMapRouteDiagnostics route_;
};

// The tolerances allow for sampling: the box is visible from 8 to 10 s, and the detector can place
// an edge only near the frames it looked at. An unrefined window, several seconds wider, would
// fail these bounds.
void expect_refined_dense_box(const std::vector<VideoRareEvent>& events) {
  ASSERT_THAT(events, SizeIs(1));
  const VideoRareEvent& e = events[0];
  EXPECT_EQ(e.video_id, "vid");
  EXPECT_EQ(e.source, "static_experimental_dense_scan");
  EXPECT_THAT(e.id, ::testing::StartsWith("vid:rare:"));
  EXPECT_NEAR(e.start_time, 8.0, 0.5);
  EXPECT_NEAR(e.end_time, 10.0, 0.6);
  EXPECT_GE(e.peak_time, 7.5);
  EXPECT_LE(e.peak_time, 10.5);
}

// The dense route stores its result three times, after the scan, on entering refinement and when
// ready. The logs show each write, while the live tables show that the last one replaced the
// others.
TEST_F(RareEventRunTest, DenseRunWithoutHandleWritesEachStageOnThePool) {
  log_snapshots();
  auto ctx = plain_context();
  ASSERT_TRUE(run(*ctx)) << "run failed";
  EXPECT_THAT(rows("SELECT entry FROM snapshot_log"), ElementsAre("scanned:1", "refining:1", "ready:1"));
  // The scanned window is the widened one; refinement narrows it.
  auto windows = pool_->fetch_all("SELECT start_time, end_time FROM event_log ORDER BY rowid");
  ASSERT_TRUE(windows);
  // One event inserted by each of the three writes gives three rows here, although the live event
  // table ends with a single one.
  ASSERT_THAT(*windows, SizeIs(3));
  // The scan's window reaches 3.35 s beyond the box on both sides, so about 4.65 to 13.35 s is
  // expected before refinement and about 8 to 10 s after it.
  EXPECT_NEAR(*(*windows)[0].get<double>("start_time"), 8.0 - 0.35 - 3.0, 0.5);
  EXPECT_NEAR(*(*windows)[0].get<double>("end_time"), 10.0 + 0.35 + 3.0, 0.5);
  EXPECT_NEAR(*(*windows)[1].get<double>("start_time"), 8.0, 0.5);
  EXPECT_NEAR(*(*windows)[1].get<double>("end_time"), 10.0, 0.6);
  const auto summary = ctx->outputs->rare_event_summary.get();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, "ready");
  EXPECT_EQ(summary->scan_mode, "static_experimental");
  EXPECT_EQ(summary->generic_motion_count, 1);
  expect_refined_dense_box(ctx->outputs->rare_events.snapshot());
  EXPECT_THAT(rows("SELECT status || ':' || event_count FROM video_rare_event_summaries"), ElementsAre("ready:1"));
  EXPECT_THAT(rows("SELECT profile_id || '|' || video_id || '|' || source FROM video_rare_events"),
              ElementsAre("rare-profile-full:vid|vid|static_experimental_dense_scan"));
  // No reference window was configured, so the profile stores the default one that the run used:
  // the first second of a full video, without a frame count.
  EXPECT_THAT(rows("SELECT scope_kind || '|' || COALESCE(last_error, 'NULL') || '|' || reference_windows_json "
                   "FROM video_rare_event_profiles"),
              ElementsAre(R"(full_video|NULL|[{"startMs":0,"endMs":1000,"frameCount":null}])"));
}

TEST_F(RareEventRunTest, DenseRunWithHandleGoesThroughTheWriterAndReportsProgress) {
  log_snapshots();
  auto ctx = app_context();
  base::ScopedLogCapture logs;
  RareEventPipelineSettings settings;
  // The detector must be named here, because a run with an application handle would otherwise take
  // the static scan.
  settings.detector = RareEventDetector::kDense;
  ASSERT_TRUE(run(*ctx, settings));
  // The 40 marks the start of refinement and lines up with the second message and the second
  // stored status below.
  EXPECT_THAT(progress(), ElementsAre(1, 40, 100));
  std::vector<std::string> messages;
  for (const auto& e : sink_->events_named("ingestion-progress")) messages.push_back(e.payload["message"]);
  EXPECT_THAT(messages, ElementsAre("Scanning rare events...", "Refining rare events...", "Rare events ready"));
  EXPECT_THAT(rows("SELECT entry FROM snapshot_log"), ElementsAre("scanned:1", "refining:1", "ready:1"));
  EXPECT_TRUE(logs.sink().contains("Static rare-event pipeline completed video_id=vid event_count=1 forced=false"));
}

TEST_F(RareEventRunTest, StaticRunMakesOneRecordOfTheBox) {
  log_snapshots();
  auto ctx = app_context();
  ASSERT_TRUE(run(*ctx));
  // The static scan has no refinement stage, so both the 40 percent step and the refining snapshot
  // are absent.
  EXPECT_THAT(progress(), ElementsAre(1, 100));
  EXPECT_THAT(rows("SELECT entry FROM snapshot_log"), ElementsAre("scanned:1", "ready:1"));
  const auto events = ctx->outputs->rare_events.snapshot();
  ASSERT_THAT(events, SizeIs(1));
  const VideoRareEvent& e = events[0];
  EXPECT_THAT(e.id, ::testing::StartsWith("rare-profile-full:vid:"));
  EXPECT_EQ(e.event_kind, "high_novelty_motion");
  EXPECT_EQ(e.stability_penalty, 0.0);
  EXPECT_EQ(e.source, "static_camera_scan");
  EXPECT_NEAR(e.start_time, 8.0, 0.6);
  EXPECT_NEAR(e.end_time, 10.0, 0.6);
  EXPECT_THAT(rows("SELECT id FROM video_rare_events"), ElementsAre(e.id));
  EXPECT_THAT(rows("SELECT status FROM video_rare_event_summaries"), ElementsAre("ready"));
}

TEST_F(RareEventRunTest, EventsEndAtTheVideosEnd) {
  // The box is seen from 8 s to 10 s of the scanned file; a video that the
  // metadata says ends at 9 s stores nothing past 9 s, on either detector.
  for (const auto detector : {RareEventDetector::kDense, RareEventDetector::kStaticScan}) {
    SCOPED_TRACE(detector == RareEventDetector::kDense ? "dense" : "static scan");
    // The context is new in each pass but the database is not, so the second detector starts with
    // the profile and events that the first one stored.
    auto ctx = app_context();
    RareEventPipelineSettings settings;
    settings.detector = detector;
    // The run() helper always passes 20 s, so the pipeline is called directly to give it the
    // shorter duration.
    ASSERT_TRUE(run_static_rare_event_pipeline(*ctx, options_, ctx->video_path, 9.0, route_, settings));
    const auto events = ctx->outputs->rare_events.snapshot();
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_NEAR(events[0].start_time, 8.0, 0.6);
    EXPECT_GT(events[0].end_time, events[0].start_time);
    EXPECT_LE(events[0].end_time, 9.0);
    EXPECT_LE(events[0].peak_time, events[0].end_time);
  }
}

TEST_F(RareEventRunTest, SwitchedOffRunWritesAnEmptySnapshotAndCreatesTheTables) {
  auto ctx = app_context();
  // A leftover event is planted in the outputs to show that a switched-off run clears them and
  // does not merely add nothing.
  ctx->set_rare_events({record("stale", 1, 0)});
  options_.rare_event_mode = records::RareEventMode::kOff;
  ASSERT_TRUE(run(*ctx));
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(ctx->outputs->rare_event_summary.get());
  EXPECT_TRUE(ctx->outputs->rare_events.snapshot().empty());
  EXPECT_THAT(rows("SELECT id || '|' || status || '|' || event_count || '|' || auto_run_enabled FROM "
                   "video_rare_event_profiles"),
              ElementsAre("rare-profile-full:vid|idle|0|1"));
  // Appending an empty string turns the integer count into text, the only type that rows() reads.
  EXPECT_THAT(rows("SELECT COUNT(*) || '' FROM video_rare_event_summaries"), ElementsAre("0"));
}

// The stored switch belongs to the profile and is separate from the mode in the options, which
// stays on here. The run still reports and stores a summary, with the status skipped, whereas a
// switched-off mode leaves none.
TEST_F(RareEventRunTest, AutoRunOffIsSkippedWithoutScanning) {
  media::testing::ToolBundle tools;
  tools.use_fakes();
  records::VideoRareEventProfile stored;
  stored.id = "rare-profile-full:vid";
  stored.video_id = "vid";
  stored.auto_run_enabled = false;
  stored.status = "ready";
  stored.last_error = "old";
  stored.created_at = "2024-01-01T00:00:00+00:00";
  // Stored before the run so that the run finds it under the full-video id. Its old status, error
  // and creation time show which fields get replaced and which are kept.
  ASSERT_TRUE(persist::replace_video_rare_events_for_profile(*pool_, stored, {}, std::nullopt));
  auto ctx = plain_context();
  ASSERT_TRUE(run(*ctx));
  const auto summary = ctx->outputs->rare_event_summary.get();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, "skipped");
  EXPECT_EQ(summary->event_count, 0);
  // The fake tool counts its calls, so zero proves that the skip is decided before any decoding
  // starts.
  EXPECT_EQ(tools.ffmpeg().calls(), 0);
  // The status is replaced and the old error cleared, while the creation time and the switch
  // survive. The stored profile had no scan settings, so they are filled in from the high
  // sensitivity.
  EXPECT_THAT(rows("SELECT status || '|' || auto_run_enabled || '|' || COALESCE(last_error, 'NULL') || '|' || "
                   "created_at || '|' || scan_settings_json FROM video_rare_event_profiles"),
              ElementsAre("skipped|0|NULL|2024-01-01T00:00:00+00:00|"
                          R"({"preset":"high","scanMode":"uniform","scanFps":6.0,"scanWidth":320,)"
                          R"("diffThreshold":24,"minChangedRatio":0.0015,"mergeGapSec":1.5})"));
  EXPECT_THAT(rows("SELECT status FROM video_rare_event_summaries"), ElementsAre("skipped"));
}

TEST_F(RareEventRunTest, AStuckWriterIsLoggedAndTheRunGoesOn) {
  // The writer's wait of 1 s is ten times the 100 ms persist limit set below, so the limit runs
  // out first, yet each blocked write still ends by itself.
  auto ctx = app_context(std::chrono::milliseconds(1000));
  // Another connection holds the write lock, so every snapshot waits on it
  // (a busy wait the writer's interrupt does not cut short) well past its
  // 100 ms limit.
  auto holder = open_pool(std::chrono::milliseconds(5000));
  ASSERT_TRUE(holder);
  auto lock = holder->begin();
  ASSERT_TRUE(lock);
  // A deferred SQLite transaction takes the write lock only at its first write, so this insert
  // makes sure that the lock is really held.
  ASSERT_TRUE(lock->execute("INSERT INTO videos (id) VALUES ('other')"));
  base::ScopedLogCapture logs;
  RareEventPipelineSettings settings;
  settings.detector = RareEventDetector::kDense;
  settings.persist_time_limit = std::chrono::milliseconds(100);
  ASSERT_TRUE(run(*ctx, settings));
  EXPECT_THAT(progress(), ElementsAre(1, 40, 100));
  int warnings = 0;
  for (const auto& m : logs.sink().messages()) {
    if (m.starts_with("Failed to persist rare-event snapshot through DbState video_id=vid error=")) {
      ++warnings;
      EXPECT_THAT(m, HasSubstr("db write timed out label=ingestion.persist_rare_events timeout_ms=100"));
    }
  }
  // One warning for each of the three snapshots: a failed write is neither fatal nor a reason to
  // give up the later ones. The outputs in memory still reach ready.
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(ctx->outputs->rare_event_summary.get()->status, "ready");
  ASSERT_TRUE(lock->rollback());
}

// A hung scan ends by the cancel or, without it, by the stall limit at the
// earliest (or never): an end well before that limit is the cancel's doing
// however busy the machine is.
constexpr auto kCancelledWellBeforeTheStallLimit = kDenseStallLimit / 2;

TEST_F(RareEventRunTest, CancellingTheDenseScanEndsTheRunAtOnce) {
  media::testing::ToolBundle tools;
  tools.use_fakes();
  tools.ffmpeg().hang_on(0);
  auto ctx = plain_context();
  std::optional<Status> outcome;
  // The thread writes outcome through a reference, so it may be read only after join(), which also
  // makes the write visible to this thread.
  std::thread job([&] { outcome = run(*ctx); });
  // Cancelling before a decoder process exists would test only an early exit. Waiting for the
  // child process makes the cancel hit a scan that is really hanging.
  ASSERT_TRUE(zarvo::testing::eventually([] { return !testing::decoder_children().empty(); }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  ctx->cancel.cancel();
  job.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kCancelledWellBeforeTheStallLimit);
  // Two things are checked at once: the run has returned a status, and that status is a failure.
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), "Canceled by user");
  // The run must also take its decoder down with it; a child process left alive would go on after
  // the job has ended.
  EXPECT_TRUE(testing::decoder_children_after_settling().empty());
}

TEST_F(RareEventRunTest, CancellingTheStaticScanEndsTheRunAtOnce) {
  auto ctx = app_context();
  // The scan's ffmpeg never answers; the media worker still probes the real clip.
  media::testing::ToolBundle tools;
  tools.use_fakes();
  tools.ffmpeg().hang_on(0);
  std::optional<Status> outcome;
  std::thread job([&] { outcome = run(*ctx); });
  // This progress phase shows that the scan is under way. The result is kept and checked later, so
  // that the cancel and the join happen even when the phase never appears.
  const bool scanning = zarvo::testing::eventually([&] {
    for (const auto& e : sink_->events_named("static-camera-scan-progress")) {
      if (e.payload["phase"] == "building_background") return true;
    }
    return false;
  });
  const auto cancelled_at = std::chrono::steady_clock::now();
  ctx->cancel.cancel();
  job.join();
  // Asserted only after the join, because leaving the test with a joinable std::thread would
  // terminate the whole process.
  ASSERT_TRUE(scanning);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kCancelledWellBeforeTheStallLimit);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), "Canceled by user");
  // The key is the request prefix plus the profile id. A cancelled scan has to leave the registry
  // just as a finished one would, or its key would stay taken.
  EXPECT_FALSE(static_scan::static_camera_scan_registered("ingestion-rare-event-scan:rare-profile-full:vid"));
  EXPECT_TRUE(testing::decoder_children_after_settling().empty());
}

TEST_F(RareEventRunTest, AStoredProfileThatCannotBeReadFailsTheRun) {
  // Called for the tables it creates: the broken row below needs the profile table before the run
  // has had a chance to make it.
  log_snapshots();
  // SQLite stores text that is not a number even in an integer column, so the insert succeeds and
  // the error appears only when the run reads the count.
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO video_rare_event_profiles (id, video_id, event_count) VALUES ('rare-profile-full:vid', "
      "'vid', 'many')"));
  auto ctx = plain_context();
  Status failed = run(*ctx);
  ASSERT_FALSE(failed);
  // The failure must name the column, so that the bad value can be found from the message alone.
  // The run stops here and does not replace the unreadable profile with defaults.
  EXPECT_THAT(failed.error().message(), HasSubstr("event_count"));
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
