/*
 * Compares whole JSON strings and exact parser messages, so key order, null against omitted keys
 * and number format are all fixed here. Records are filled in memory and written with
 * to_json_text; the performance summary and the thumbnail list are also read back through their
 * parsers and compared with the original. The parsers return a result that tests true on success
 * and carries an error message on failure. The tests share no state, so they can run in any order.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "records/job_status.h"
#include "records/records.h"
#include "records/run_records.h"
#include "records/scene_map_records.h"
#include "records/video_mode.h"

namespace zarvo::records {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The optional keys are left out altogether when unset, while completedPhases is written as {}
// even with no entries.
TEST(JobStatusTest, MinimalStatusHasSixKeysInOrder) {
  IngestionJobStatus s;
  s.video_id = "v1";
  s.phase = IngestionPhase::kTranscription;
  s.progress = 42;
  s.message = "Initializing pipeline...";
  // A millisecond value this large does not fit in 32 bits, so narrowing the field or its writer
  // would change the text below.
  s.start_time = 1700000000000;
  EXPECT_EQ(to_json_text(s),
            R"({"videoId":"v1","phase":"transcription","progress":42,)"
            R"("message":"Initializing pipeline...","startTime":1700000000000,"completedPhases":{}})");
}

TEST(JobStatusTest, OptionalKeysAppearOnlyWhenPresent) {
  IngestionJobStatus s;
  // Presence decides, not content: an empty string that was set is still written as "log":"".
  s.log = "";
  s.current_frame = "data:image/jpeg;base64,AA==";
  s.completed_phases["proxy"] = 100;
  // Inside the summary the rule differs by field: the unset duration and file size are written as
  // null, but the unset prefilter has no key at all.
  s.performance_summary = IngestionPerformanceSummary{};
  EXPECT_EQ(to_json_text(s),
            R"({"videoId":"","phase":"pending","progress":0,"message":"","startTime":0,)"
            R"("currentFrame":"data:image/jpeg;base64,AA==","log":"","completedPhases":{"proxy":100},)"
            R"("performanceSummary":{"totalActiveMs":0,"completedAtMs":0,)"
            R"("mediaDurationSeconds":null,"fileSizeBytes":null,"phases":[]}})");
}

TEST(JobStatusTest, PhaseTexts) {
  // The table is kept by hand, so a new phase is covered only once a row is added for it.
  // Multi-word phases use hyphens in JSON.
  const std::pair<IngestionPhase, const char*> cases[] = {
      {IngestionPhase::kPending, "pending"},         {IngestionPhase::kPreprocessing, "preprocessing"},
      {IngestionPhase::kProxy, "proxy"},             {IngestionPhase::kTranscription, "transcription"},
      {IngestionPhase::kVision, "vision"},           {IngestionPhase::kFaceDetection, "face-detection"},
      {IngestionPhase::kEmbedding, "embedding"},     {IngestionPhase::kAnalysis, "analysis"},
      {IngestionPhase::kSpeakerMatching, "speaker-matching"},
      {IngestionPhase::kPaused, "paused"},           {IngestionPhase::kFinalizing, "finalizing"},
      {IngestionPhase::kCompleted, "completed"},     {IngestionPhase::kCanceled, "canceled"},
      {IngestionPhase::kFailed, "failed"},
  };
  for (const auto& [phase, text] : cases) EXPECT_EQ(json_text(phase), text);
  // The debug name is a separate spelling from the JSON text "speaker-matching"; the two must not
  // be swapped.
  EXPECT_EQ(debug_name(IngestionPhase::kSpeakerMatching), "SpeakerMatching");
}

TEST(PerformanceSummaryTest, WriterForms) {
  IngestionPerformanceSummary s;
  s.total_active_ms = 1500;
  s.completed_at_ms = 9;
  s.phases = {{"transcription", 700}};
  EXPECT_EQ(to_json_text(s),
            R"({"totalActiveMs":1500,"completedAtMs":9,"mediaDurationSeconds":null,)"
            R"("fileSizeBytes":null,"phases":[{"id":"transcription","durationMs":700}]})");
  // A whole number in a floating-point field keeps its decimal part, so this is written as 40.0
  // and not 40.
  s.media_duration_seconds = 40.0;
  // Once set, prefilter appears between fileSizeBytes and phases, not at the end. The figures
  // agree with each other: 6 selected and 4 dropped make 10 considered, a ratio of 0.6.
  s.prefilter = VisualPrefilterSummary{"luma", 10, 6, 4, 0.6, 12, {{"dark", 4}}};
  EXPECT_EQ(to_json_text(s),
            R"({"totalActiveMs":1500,"completedAtMs":9,"mediaDurationSeconds":40.0,)"
            R"("fileSizeBytes":null,"prefilter":{"strategyId":"luma","consideredFrames":10,)"
            R"("selectedFrames":6,"droppedFrames":4,"selectionRatio":0.6,"durationMs":12,)"
            R"("reasonCounts":[{"reason":"dark","count":4}]},)"
            R"("phases":[{"id":"transcription","durationMs":700}]})");
  // Reading the pretty form shows that the parser accepts added whitespace, and the equality check
  // needs the null file size to come back as unset and 0.6 to survive unchanged.
  auto back = parse_performance_summary(to_pretty_json_text(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(PerformanceSummaryTest, ReaderTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // Unknown keys and a null prefilter are accepted, but a missing phases list is not. Columns
  // count from 1 and point at the last character read: 37 is the closing brace where phases is
  // found missing, 34 the closing quote of the repeated key, 20 the closing quote of "1", and 57
  // the brace that ends the inner phase object, not the outer one.
  const Case cases[] = {
      {R"({"totalActiveMs":1,"completedAtMs":2,"phases":[]})", nullptr},
      {R"({"totalActiveMs":1,"completedAtMs":2,"phases":[],"prefilter":null,"x":1})", nullptr},
      {R"({"totalActiveMs":1,"completedAtMs":2})", "missing field `phases` at line 1 column 37"},
      {R"({"totalActiveMs":1,"totalActiveMs":1})", "duplicate field `totalActiveMs` at line 1 column 34"},
      {R"({"totalActiveMs":"1","completedAtMs":2,"phases":[]})",
       "invalid type: string \"1\", expected u64 at line 1 column 20"},
      {R"({"totalActiveMs":1,"completedAtMs":2,"phases":[{"id":"a"}]})",
       "missing field `durationMs` at line 1 column 57"},
  };
  for (const auto& c : cases) {
    auto r = parse_performance_summary(c.json);
    if (!c.error) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
      // EXPECT_TRUE lets the test go on after a failure, so the result must be checked again
      // before it is dereferenced.
      if (r) {
        EXPECT_FALSE(r->prefilter || r->media_duration_seconds || r->file_size_bytes);
      }
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(PerformanceSummaryTest, PrefilterWithoutReasonCountsReadsEmpty) {
  // reasonCounts may be missing and then reads as an empty list, unlike phases. The ratio is given
  // as the integer 1, which the floating-point field must accept.
  auto r = parse_performance_summary(
      R"({"totalActiveMs":1,"completedAtMs":2,"phases":[],"prefilter":{"strategyId":"s",)"
      R"("consideredFrames":1,"selectedFrames":1,"droppedFrames":0,"selectionRatio":1,"durationMs":3}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->prefilter);
  EXPECT_TRUE(r->prefilter->reason_counts.empty());
}

TEST(BenchOverridesTest, GettersAndNullHandling) {
  auto empty = parse_bench_overrides("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sparse_siglip_batch_size(), 8u);
  EXPECT_EQ(empty->dense_refinement_batch_size(), 8u);
  // The frame limit has no default: unset stays unset, whereas both batch sizes fall back to 8.
  EXPECT_EQ(empty->dense_refinement_max_frames(), std::nullopt);

  struct Case {
    const char* json;
    std::uint64_t siglip;
    std::uint64_t refine;
    std::optional<std::uint64_t> frames;
  };
  // The getters clamp what was parsed: batch sizes to 1 to 64 and the frame limit to 1 to 10000.
  // So 0 becomes 1, 500 becomes 64 and 20000 becomes 10000. In the last row the absent refinement
  // size gives the default 8, and neither the null nor the unknown key is an error.
  const Case cases[] = {
      {R"({"siglipBatchSize":0,"refinementBatchSize":0,"denseRefinementMaxFrames":0})", 1, 1, 1},
      {R"({"siglipBatchSize":500,"refinementBatchSize":100,"denseRefinementMaxFrames":20000})", 64, 64,
       10000},
      {R"({"siglipBatchSize":1000,"dedupeSimilarity":null,"unlisted":true})", 64, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = parse_bench_overrides(c.json);
    ASSERT_TRUE(o) << c.json << ": " << o.error().message();
    EXPECT_EQ(o->sparse_siglip_batch_size(), c.siglip) << c.json;
    EXPECT_EQ(o->dense_refinement_batch_size(), c.refine) << c.json;
    EXPECT_EQ(o->dense_refinement_max_frames(), c.frames) << c.json;
  }
  // Null is not accepted for every key: this boolean refuses it, although dedupeSimilarity above
  // takes it. Column 28 is the final letter of null.
  auto refused = parse_bench_overrides(R"({"disableMomentPrescan":null})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid type: null, expected a boolean at line 1 column 28");
  auto level = parse_bench_overrides(R"({"pqCompressionLevel":"high"})");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->pq_compression_level, CompressionLevel::kHigh);
}

TEST(CandidateThumbnailTest, ListRoundTripAndRequiredKeys) {
  std::vector<CandidateThumbnail> list = {{"/t/a.jpg", 0.0}, {"/t/b.jpg", 12.5}};
  std::string text = to_json_text(list);
  EXPECT_EQ(text, R"([{"path":"/t/a.jpg","timestamp":0.0},{"path":"/t/b.jpg","timestamp":12.5}])");
  auto back = parse_candidate_thumbnails(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  // A list entry with no timestamp fails the whole parse; it is not skipped or read as 0.
  auto missing = parse_candidate_thumbnails(R"([{"path":"x"}])");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("missing field `timestamp`"));
}

TEST(StoredEnumTest, VideoModeAndRouteKindDecoding) {
  EXPECT_EQ(parse_video_mode("static_long_take"), VideoMode::kStaticLongTake);
  EXPECT_EQ(parse_scene_map_route_kind("rare_event_finder"), SceneMapRouteKind::kRareEventFinder);
  // Decoding needs the exact stored spelling: a capital first letter or a shortened form is
  // refused, and the message quotes the input unchanged.
  const std::pair<const char*, const char*> refused[] = {
      {"Static_long_take", "invalid value \"Static_long_take\" for enum VideoMode"},
      {"static", "invalid value \"static\" for enum VideoMode"},
      {"Handheld", "invalid value \"Handheld\" for enum VideoMode"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_video_mode(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(parse_scene_map_route_kind("Scene_map").error().message(),
            "invalid value \"Scene_map\" for enum SceneMapRouteKind");
  EXPECT_EQ(parse_coverage_tier("dense"), VisualSearchCoverageTier::kDense);
  EXPECT_EQ(parse_anchor_kind("sparse_cadence"), VisualSearchAnchorKind::kSparseCadence);
}

// Unset texts such as title and createdAt are written as null, but verifierState, also left unset
// here, comes out as an empty string.
TEST(SceneMapRecordsTest, AbsentTextsAreNullAndEmptyListsAreArrays) {
  SceneMapArtifact m;
  m.scene_map_version = 2;
  m.video_id = "v";
  m.route_diagnostics.route_kind = SceneMapRouteKind::kRareEventFinder;
  m.route_diagnostics.video_mode = VideoMode::kLowCut;
  // JSON has no number for NaN, so the writer must put null here; the untouched doubles still
  // print as 0.0.
  m.route_diagnostics.route_confidence = std::numeric_limits<double>::quiet_NaN();
  m.root_segment.id = "root";
  m.root_segment.kind = "root";
  EXPECT_EQ(to_json_text(m),
            R"({"sceneMapVersion":2,"videoId":"v","routeDiagnostics":{"videoMode":"low_cut",)"
            R"("routeKind":"rare_event_finder","routeConfidence":null,"motionDistribution":0.0,)"
            R"("cutDensity":0.0,"globalVariance":0.0,"cameraStability":0.0,"verifierState":""},)"
            R"("timelineBackground":{"totalDuration":0.0,"sceneCount":0,"candidateCount":0,)"
            R"("rareEventCount":0,"fallback":false},"rootSegment":{"id":"root","kind":"root",)"
            R"("title":null,"summary":null,"startTime":0.0,"endTime":0.0,"confidence":0.0,)"
            R"("complexity":0.0,"childIds":[],"sourceCandidateIds":[],"sourceSceneId":null},)"
            R"("familyGroups":[],"segments":[],"createdAt":null})");
}

TEST(SceneMapRecordsTest, AtlasAndModelInput) {
  MomentAtlasArtifact a;
  a.atlas_version = 1;
  a.video_id = "v";
  a.grid_width = 16;
  a.grid_height = 9;
  MomentAtlasFrameProxy p;
  p.frame_index = 3;
  p.provenance = "decoded";
  p.grid_rgb = {0, 128, 255};
  p.luma_histogram = {7};
  // Infinity follows the same rule as NaN and is written as null.
  p.blur_score = std::numeric_limits<double>::infinity();
  a.frame_proxies.push_back(p);
  std::string text = to_json_text(a);
  EXPECT_THAT(text, HasSubstr(R"("sourcePathFingerprint":null)"));
  EXPECT_THAT(text, HasSubstr(R"("gridRgb":[0,128,255],"lumaHistogram":[7],"blurScore":null)"));
  // The atlas keys sit directly beside modelVersion in one flat object, not nested under a key of
  // their own.
  std::string model = to_json_text(AtlasModelInputV1{1, a});
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is left unchecked.
  EXPECT_EQ(model.rfind(R"({"modelVersion":1,"atlasVersion":1,"videoId":"v",)", 0), 0u) << model;
}

}  // namespace
}  // namespace zarvo::records
