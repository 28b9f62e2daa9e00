// The import frame on a migrated library: what each scope replaces, the
// existence and cancellation checks, progress, and the video row.
#include "ingestion/persist/import_result_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import_test_support.h"
#include "ingestion/persist/import_rows.h"
#include "ingestion/persist/readback.h"

namespace zarvo::ingestion::persist::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(PersistPlanTest, FollowsTheOptions) {
  model::IngestionOptions options;
  EXPECT_EQ(build_persist_plan(options), (PersistPlan{false, false, false, false, true, false}));
  options.scene_description = true;
  options.face_detection = true;
  EXPECT_EQ(build_persist_plan(options), (PersistPlan{false, true, false, true, true, false}));
  options = analysis_options();
  EXPECT_EQ(build_persist_plan(options), (PersistPlan{true, true, true, false, true, true}));
}

struct ScopeCase {
  const char* name;
  std::optional<model::TimeRange> range;
  std::optional<std::string> segment;
  std::vector<std::string> scenes;       // start times, of the stored list and the full-text rows
  std::vector<std::string> transcripts;  // "start-end"
  std::vector<std::string> spans;        // ids
  std::vector<std::string> chapters;     // "start-end"
};

// The rows a scoped rerun leaves, seeded by a whole-video run, then a run of
// segment S, then spans written directly (every run without a window
// replaces all spans). The scoped run itself brings no rows.
class ImportScopeTest : public ImportFixture, public ::testing::WithParamInterface<ScopeCase> {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    library_.run("INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) "
                 "VALUES ('S', 'v1', 40000, 45000, 'user')");
    outputs_->scenes.replace({make_scene(0, 5), make_scene(5, 12), make_scene(11, 19),
                              make_scene(12, 15), make_scene(20, 25), make_scene(30, 35)});
    outputs_->transcription.set(model::TranscriptionResult{
        "", {make_segment(5, 12), make_segment(15, 18), make_segment(19, 25), make_segment(5, 10),
             make_segment(20, 30)}});
    outputs_->chapters.replace(
        {make_scene(0, 5), make_scene(11, 19), make_scene(19, 21), make_scene(25, 30)});
    ZARVO_ASSERT_OK(import(analysis_options()));

    reset_outputs();
    outputs_->scenes.replace({make_scene(40, 45)});
    outputs_->transcription.set(model::TranscriptionResult{"", {make_segment(40, 42)}});
    outputs_->chapters.replace({make_scene(40, 45)});
    auto segment = analysis_options();
    segment.source_segment_id = "S";
    ZARVO_ASSERT_OK(import(segment));

    library_.run("INSERT INTO video_speech_activity_spans (id, video_id, start_time, end_time, kind, "
                 "confidence, source) VALUES ('a', 'v1', 2, 4, 'speech', 1, 'x'), ('b', 'v1', 5, 11, "
                 "'speech', 1, 'x'), ('c', 'v1', 12, 13, 'silence', 1, 'x'), ('d', 'v1', 20, 25, "
                 "'speech', 1, 'x')");
    reset_outputs();
  }
};

TEST_P(ImportScopeTest, ReplacesOnlyTheRowsOfItsScope) {
  const ScopeCase& c = GetParam();
  auto options = analysis_options();
  options.time_range = c.range;
  options.source_segment_id = c.segment;
  ZARVO_ASSERT_OK(import(options));

  ZARVO_ASSERT_OK_AND_ASSIGN(auto scenes, get_all_scenes(library_.pool(), "v1"));
  std::vector<std::string> starts;
  for (const auto& scene : scenes) starts.push_back(fmt::format("{}", scene.start_time));
  EXPECT_THAT(starts, ElementsAreArray(c.scenes));
  EXPECT_THAT(texts("SELECT printf('%g', start_time) FROM scenes_fts WHERE video_id = 'v1' "
                    "ORDER BY start_time"),
              ElementsAreArray(c.scenes));
  EXPECT_THAT(texts("SELECT printf('%g-%g', start_time, end_time) FROM transcriptions "
                    "ORDER BY start_time, end_time"),
              ElementsAreArray(c.transcripts));
  EXPECT_THAT(texts("SELECT id FROM video_speech_activity_spans ORDER BY id"), ElementsAreArray(c.spans));
  EXPECT_THAT(texts("SELECT printf('%g-%g', start_time, end_time) FROM chapters ORDER BY start_time"),
              ElementsAreArray(c.chapters));
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, ImportScopeTest,
    ::testing::Values(
        ScopeCase{"whole", std::nullopt, std::nullopt, {}, {}, {}, {}},
        ScopeCase{"window_10_20",
                  model::TimeRange{10, 20},
                  std::nullopt,
                  {"0", "5", "20", "30", "40"},
                  {"5-10", "20-30", "40-42"},
                  {"a", "d"},
                  {"0-5", "25-30", "40-45"}},
        ScopeCase{"start_only_10", model::TimeRange{10, std::nullopt}, std::nullopt,
                  {"0", "5"}, {"5-10"}, {"a"}, {"0-5"}},
        ScopeCase{"segment_S",
                  std::nullopt,
                  "S",
                  {"0", "5", "11", "12", "20", "30"},
                  {"5-10", "5-12", "15-18", "19-25", "20-30"},
                  {},
                  {"0-5", "11-19", "19-21", "25-30"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::ingestion::persist::test
