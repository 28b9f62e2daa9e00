/*
 * Checks ingestion options as JSON and as the settings a job ends up with. parse_ingestion_options
 * and to_json_text are tested as a pair: values for absent keys, fixed key order, exact refusals
 * and a round trip. load_and_validate_job_options takes an optional payload and gives either the
 * parsed options or the fallback set, along with a context that tells which happened and why.
 * Absent-key values and the fallback set differ, and the tests keep them apart.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/ingestion_options.h"
#include "records/options_loader.h"

namespace zarvo::records {
namespace {

using ::testing::HasSubstr;

TEST(IngestionOptionsTest, EmptyObjectTakesAbsentKeyValues) {
  auto o = parse_ingestion_options("{}");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->transcription || o->scene_detection || o->chapters || o->scene_description ||
               o->siglip || o->audio_search || o->face_detection);
  EXPECT_FALSE(o->use_proxy || o->use_proxy_user_set || o->skip_immediate_processing);
  EXPECT_TRUE(o->long_video_enrichment && o->analyze_from_proxy && o->auto_tag_speakers &&
              o->parse_metadata_and_filename && o->release_models_after_processing);
  EXPECT_EQ(o->rare_event_mode, RareEventMode::kOff);
  EXPECT_EQ(o->rare_event_sensitivity, RareEventSensitivity::kHigh);
  EXPECT_EQ(o->storage_mode, IngestionStorageMode::kLink);
  EXPECT_EQ(o->dense_refinement_max_frames(), std::nullopt);
  // Parsing {} and default construction must agree; an option whose initial value differs between
  // the two fails here.
  EXPECT_EQ(*o, IngestionOptions{});
}

// The fallback set is not the default-constructed one: it turns all seven analyses on, uses
// kBalanced where the default is kHigh, and gives 8 dense refinement frames where the default has
// no value.
TEST(IngestionOptionsTest, FallbackSetTurnsEveryAnalysisOn) {
  IngestionOptions f = IngestionOptions::fallback();
  EXPECT_TRUE(f.transcription && f.scene_detection && f.chapters && f.scene_description &&
              f.siglip && f.audio_search && f.face_detection);
  EXPECT_FALSE(f.use_proxy);
  EXPECT_EQ(f.rare_event_sensitivity, RareEventSensitivity::kBalanced);
  EXPECT_EQ(f.dense_refinement_max_frames(), 8u);
  EXPECT_EQ(f.time_range, std::nullopt);
}

// The whole text is compared, so adding, renaming or moving a key fails this test; absent optional
// values are written as null, not dropped.
TEST(IngestionOptionsTest, WriterEmitsAll28KeysInOrderWithNulls) {
  EXPECT_EQ(to_json_text(IngestionOptions{}),
            R"({"transcription":false,"sceneDetection":false,"chapters":false,)"
            R"("sceneDescription":false,"siglip":false,"audioSearch":false,"faceDetection":false,)"
            R"("longVideoEnrichment":true,"useProxy":false,"useProxyUserSet":false,)"
            R"("proxyProfile":null,"analyzeFromProxy":true,"timeRange":null,)"
            R"("sourceSegmentId":null,"sceneDetectionMethod":null,"sceneDetectionThreshold":null,)"
            R"("sceneDetectionResolution":null,"autoTagSpeakers":true,)"
            R"("skipImmediateProcessing":false,"parseMetadataAndFilename":true,)"
            R"("denseRefinementMaxFrames":null,"rareEventMode":"off","rareEventSensitivity":"high",)"
            R"("storageMode":"link","performanceProfile":null,"maxMemoryMb":null,)"
            R"("maxTempDiskMb":null,"releaseModelsAfterProcessing":true})");
}

TEST(IngestionOptionsTest, WriterForms) {
  IngestionOptions o;
  // A whole number in a floating field is written with a decimal part, 10.0, and an open end is
  // written as null.
  o.time_range = TimeRange{10.0, std::nullopt};
  // The float must be written in its shortest form. Widened to double it would print as
  // 0.10000000149011612, and the comma in the pattern below makes sure the digits end after 0.1.
  o.scene_detection_threshold = 0.1f;
  o.rare_event_mode = RareEventMode::kStaticExperimental;
  o.rare_event_sensitivity = RareEventSensitivity::kMaxRecallExperimental;
  o.storage_mode = IngestionStorageMode::kCopyLocal;
  o.performance_profile = PerformanceProfile::kMaximum;
  std::string text = to_json_text(o);
  EXPECT_THAT(text, HasSubstr(R"("timeRange":{"start":10.0,"end":null})"));
  EXPECT_THAT(text, HasSubstr(R"("sceneDetectionThreshold":0.1,)"));
  EXPECT_THAT(text, HasSubstr(R"("rareEventMode":"static_experimental")"));
  EXPECT_THAT(text, HasSubstr(R"("rareEventSensitivity":"max_recall_experimental")"));
  EXPECT_THAT(text, HasSubstr(R"("storageMode":"copy_local")"));
  EXPECT_THAT(text, HasSubstr(R"("performanceProfile":"maximum")"));
  auto back = parse_ingestion_options(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, o);
}

TEST(IngestionOptionsTest, ReaderAcceptsTable) {
  struct Case {
    const char* json;
    bool (*check)(const IngestionOptions&);
  };
  // eco and turbo are accepted as other spellings of kEfficient and kMaximum; the writer gives
  // "maximum" for the latter, so such text does not come back unchanged. Unknown keys are skipped
  // at both levels, and 4294967295 is the largest value a u32 field takes.
  const Case cases[] = {
      {R"({"proxyProfile":null})", [](const IngestionOptions& o) { return !o.proxy_profile; }},
      {R"({"storageMode":"copy_local"})",
       [](const IngestionOptions& o) { return o.storage_mode == IngestionStorageMode::kCopyLocal; }},
      {R"({"timeRange":{"start":10}})",
       [](const IngestionOptions& o) { return o.time_range == TimeRange{10.0, std::nullopt}; }},
      {R"({"timeRange":{"start":1,"end":2,"x":[1]}})",
       [](const IngestionOptions& o) { return o.time_range == TimeRange{1.0, 2.0}; }},
      {R"({"somethingElse":{"a":[1,2]},"siglip":true})",
       [](const IngestionOptions& o) { return o.siglip; }},
      {R"({"performanceProfile":"turbo"})",
       [](const IngestionOptions& o) { return o.performance_profile == PerformanceProfile::kMaximum; }},
      {R"({"performanceProfile":"eco"})",
       [](const IngestionOptions& o) { return o.performance_profile == PerformanceProfile::kEfficient; }},
      {R"({"maxMemoryMb":4294967295})",
       [](const IngestionOptions& o) { return o.max_memory_mb == 4294967295u; }},
  };
  for (const auto& c : cases) {
    auto o = parse_ingestion_options(c.json);
    ASSERT_TRUE(o) << c.json << ": " << o.error().message();
    EXPECT_TRUE(c.check(*o)) << c.json;
  }
}

TEST(IngestionOptionsTest, ReaderRefusesWithReaderWording) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The column is where the reader gave up. For "Off" it is 22, the closing quote; for the time
  // range without start it is also 22, the inner closing brace; for the repeated siglip it is 23,
  // the end of the second key, before its value is read. Whole messages are compared, so a change
  // to a sample's length moves its column.
  const Case cases[] = {
      {R"({"rareEventMode":"Off"})",
       "unknown variant `Off`, expected `off` or `static_experimental` at line 1 column 22"},
      {R"({"storageMode":"copy"})",
       "unknown variant `copy`, expected `link` or `copy_local` at line 1 column 21"},
      {R"({"transcription":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"timeRange":{"end":3}})", "missing field `start` at line 1 column 22"},
      {R"({"sceneDetectionResolution":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"maxMemoryMb":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {R"({"siglip":true,"siglip":false})", "duplicate field `siglip` at line 1 column 23"},
      {R"({"performanceProfile":"Balanced"})",
       "unknown variant `Balanced`, expected one of `eco`, `efficient`, `balanced`, `maximum`, "
       "`turbo` at line 1 column 32"},
      {R"("options")", "invalid type: string \"options\", expected struct IngestionOptions at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto o = parse_ingestion_options(c.json);
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error().message(), c.message) << c.json;
  }
}

TEST(IngestionOptionsTest, DenseRefinementGetterCapsFromAboveOnly) {
  struct Case {
    std::optional<std::uint64_t> raw;
    std::optional<std::uint64_t> capped;
  };
  // 50000 is cut to 10000, while 9999, 0 and no value pass through unchanged; 0 is kept apart from
  // no value.
  for (const Case& c : {Case{50000, 10000}, Case{0, 0}, Case{std::nullopt, std::nullopt},
                        Case{9999, 9999}}) {
    IngestionOptions o;
    o.dense_refinement_max_frames_raw = c.raw;
    EXPECT_EQ(o.dense_refinement_max_frames(), c.capped);
  }
}

TEST(OptionsLoaderTest, ParseContextTable) {
  struct Case {
    std::optional<std::string> payload;
    const char* outcome;
    const char* state;
    std::size_t len;
    bool defaults;
    std::size_t errors;
  };
  // payload_len counts the raw text, whitespace included: two spaces, 15 characters of JSON, a
  // space and a newline give 19. A missing or blank payload uses defaults without an error, while
  // text that fails to parse uses them and records one.
  const Case cases[] = {
      {std::nullopt, "defaulted", "missing", 0, true, 0},
      {"   ", "defaulted", "empty", 3, true, 0},
      {"{", "defaulted_invalid_json", "present", 1, true, 1},
      {"  {\"siglip\":true} \n", "success", "present", 19, false, 0},
      {"{\"transcription\":null}", "defaulted_invalid_json", "present", 22, true, 1},
  };
  for (const auto& c : cases) {
    auto [options, ctx] = load_and_validate_job_options("j1", c.payload, "queue_claim");
    SCOPED_TRACE(c.payload.value_or("<missing>"));
    EXPECT_EQ(ctx.job_id, "j1");
    EXPECT_EQ(ctx.source, "queue_claim");
    EXPECT_EQ(ctx.outcome, c.outcome);
    EXPECT_EQ(ctx.payload_state, c.state);
    EXPECT_EQ(ctx.payload_len, c.len);
    EXPECT_EQ(ctx.used_defaults, c.defaults);
    EXPECT_EQ(ctx.resolved_from, c.defaults ? "defaults" : "json");
    EXPECT_EQ(ctx.errors.size(), c.errors);
    if (c.defaults) {
      EXPECT_EQ(options, IngestionOptions::fallback());
    }
  }
}

TEST(OptionsLoaderTest, ValidPayloadReadsAsThatObject) {
  auto [options, ctx] = load_and_validate_job_options("j1", " {\"siglip\":true} ", "source_recovery");
  // A valid payload is not merged with the fallback set: keys it leaves out take their absent-key
  // values, so transcription stays false here.
  IngestionOptions expected;
  expected.siglip = true;
  EXPECT_EQ(options, expected);
  EXPECT_TRUE(ctx.errors.empty());
}

TEST(OptionsLoaderTest, KeysAndErrorText) {
  auto [options, ctx] = load_and_validate_job_options("j1", std::string("{"), "queue_claim");
  // This key is built from source, payload state and outcome without the job id, so jobs that fail
  // alike share it; warning_cache_key starts with the job id.
  EXPECT_EQ(invalid_ingestion_options_error_key(ctx),
            "invalid_ingestion_options:queue_claim:present:defaulted_invalid_json");
  EXPECT_EQ(ctx.warning_cache_key("ingestion_options_parse"), "j1:ingestion_options_parse");
  ASSERT_EQ(ctx.errors.size(), 1u);
  EXPECT_EQ(ctx.errors[0], "EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace zarvo::records
