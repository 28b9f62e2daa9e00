// Every statement kind the import's transaction runs, made to fail by a
// trigger: the import reports the failing group's message and the library
// is exactly as before, full-text shadow tables included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import_test_support.h"
#include "storage/scene_storage.h"

namespace zarvo::ingestion::persist::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the table: the statement to block and the error it must surface as. The table and
// operation pair must be unique, since it also forms the test's name.
struct AbortCase {
  const char* table;
  const char* operation;  // INSERT, UPDATE or DELETE
  // An empty string matches every message, so for those cases only the trigger's own text is
  // checked.
  std::string message;    // what the import's error starts with
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure output in place of a
// raw byte dump of the struct.
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.operation << " on " << c.table; }

// Test names may hold only letters, digits and underscores, hence the underscore as separator.
std::string case_name(const ::testing::TestParamInfo<AbortCase>& info) {
  return std::string(info.param.table) + "_" + info.param.operation;
}

// The id is derived from the start time, so events with different starts never collide: the seed
// stores 3 and 13, the rerun brings 14.
records::VideoRareEvent rare_event(double start) {
  records::VideoRareEvent event;
  event.id = fmt::format("re-{}", start);
  event.video_id = "v1";
  event.event_kind = "generic_motion";
  event.reason = "motion";
  event.review_state = "unreviewed";
  event.source = "static_scan";
  event.start_time = start;
  event.end_time = start + 1;
  event.peak_time = start + 0.5;
  return event;
}

// An earlier import stored rows of every kind; the failing import is a
// rerun of [10, 20] that touches each of them.
class ImportAbortTest : public ImportFixture, public ::testing::WithParamInterface<AbortCase> {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    auto options = analysis_options();
    options.rare_event_mode = records::RareEventMode::kStaticExperimental;
    // One scene outside the later window [10, 20] and one inside it. The first must survive the
    // rerun, the second gives the delete statements something to remove. The other outputs follow
    // the same pattern.
    outputs_->scenes.replace({make_scene(0, 5, "first", std::vector<std::string>{"dog", "mood: calm"}),
                              make_scene(12, 15, "second", std::vector<std::string>{"cat"})});
    outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(1, 4), make_segment(12, 14)}});
    outputs_->speech_activity.set(records::SpeechActivitySummary{
        {{5, 11, 0.9, records::SpeechActivityKind::kSpeech}}, {}, 0.5, 6, 30});
    outputs_->chapters.replace({make_scene(0, 5), make_scene(11, 19, "middle")});
    outputs_->rare_events.replace({rare_event(3), rare_event(13)});
    outputs_->thumbnail_path.set("/thumbs/v1.jpg");
    outputs_->thumbnail_description.set("a dog on a beach");
    ZARVO_ASSERT_OK(import(options));

    // A cast link on the kept scene, and a legacy row in the window.
    library_.run("INSERT INTO faces (id) VALUES ('person-1')");
    // Has to follow the import, because it edits the compressed scene list which that import
    // stored, and the person it links must already be in faces.
    give_first_scene_a_person();
    // A rowid clear of the full-text rows the import wrote: the legacy
    // table's triggers index its rows under the same rowids.
    library_.run("INSERT INTO scenes (rowid, id, video_id, start_time, end_time) "
                 "VALUES (1000, 'legacy', 'v1', 12, 15)");

    // Clears the seed's outputs so that the rerun carries just what is set below.
    reset_outputs();
    // Neither "bird" nor "place: park" was in the seed, so the rerun has attributes of its own to
    // insert.
    outputs_->scenes.replace({make_scene(11, 19, "new", std::vector<std::string>{"bird", "place: park"})});
    outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(12, 13)}});
    outputs_->speech_activity.set(records::SpeechActivitySummary{
        {{12, 13, 0.9, records::SpeechActivityKind::kSpeech}}, {}, 0.5, 1, 10});
    outputs_->chapters.replace({make_scene(11, 19, "replaced")});
    outputs_->rare_events.replace({rare_event(14)});
    outputs_->thumbnail_path.set("/thumbs/v1-b.jpg");
    outputs_->thumbnail_description.set("a bird");
    rerun_ = analysis_options();
    rerun_.rare_event_mode = records::RareEventMode::kStaticExperimental;
    rerun_.time_range = records::TimeRange{10, 20};
  }

  // Writes the person both into the compressed scene list and into scene_cast, so the two stores
  // agree on the kept scene. The function returns void because the ASSERT macros leave it with a
  // bare return.
  void give_first_scene_a_person() {
    auto row = library_.pool().fetch_one("SELECT compressed_scenes FROM video_scene_data WHERE video_id = 'v1'");
    ASSERT_TRUE(row.has_value());
    auto list = storage::CompressedSceneList::decompress(*row->get<db::sqlite::Blob>(std::size_t{0}));
    ASSERT_TRUE(list.has_value());
    list->scenes.front().people.push_back({"person-1", "Ann", std::nullopt, "manual", 0.8, std::nullopt});
    auto bytes = list->compress();
    ASSERT_TRUE(bytes.has_value());
    ZARVO_ASSERT_OK(library_.pool().execute(
        "UPDATE video_scene_data SET compressed_scenes = ? WHERE video_id = 'v1'", *bytes));
    ZARVO_ASSERT_OK(library_.pool().execute(
        "INSERT INTO scene_cast (scene_id, person_id, source) VALUES (?, 'person-1', 'manual')",
        list->scenes.front().id));
  }

  // Options of the import that is made to fail. SetUp only prepares them, so a test can take its
  // dump and add its trigger before running.
  records::IngestionOptions rerun_;
};

TEST_P(ImportAbortTest, FailsWithTheGroupMessageAndChangesNothing) {
  const AbortCase& c = GetParam();
  // Without the trigger the rerun succeeds (checked on a copy of the seed
  // by the last case of the table).
  library_.run(fmt::format("CREATE TRIGGER abort_import BEFORE {} ON {} BEGIN SELECT RAISE(ABORT, "
                           "'blocked by test'); END",
                           c.operation, c.table));
  // Taken once the trigger exists, so that the comparison covers nothing but the import's own
  // effects.
  const std::string before = dump();
  Status status = import(rerun_);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), StartsWith(c.message));
  EXPECT_THAT(status.error().message(), HasSubstr("blocked by test"));
  EXPECT_EQ(dump(), before);
}

// A new statement in the import's transaction needs a row here, and SetUp must give the rerun data
// that reaches it. video_rare_event_profiles is listed for INSERT and UPDATE, and the trigger has
// to fire for both.
INSTANTIATE_TEST_SUITE_P(
    Statements, ImportAbortTest,
    ::testing::Values(
        AbortCase{"transcriptions", "DELETE", "Failed to delete transcriptions: "},
        AbortCase{"transcriptions", "INSERT", "Failed to insert transcription batch for video v1: "},
        AbortCase{"video_speech_activity_spans", "DELETE", "Failed to delete speech activity spans: "},
        AbortCase{"video_speech_activity_spans", "INSERT",
                  "Failed to insert speech activity span batch for video v1: "},
        AbortCase{"scenes", "DELETE", "Failed to delete legacy scenes for video v1: "},
        AbortCase{"video_scene_data", "DELETE", "Failed to delete compressed scenes: "},
        AbortCase{"video_scene_data", "INSERT", "Failed to save compressed scenes: "},
        AbortCase{"scene_attributes", "DELETE", "Failed to cleanup scene attributes: "},
        AbortCase{"scene_attributes", "INSERT", ""},
        AbortCase{"scene_cast", "DELETE", "Failed to cleanup scene cast rows: "},
        AbortCase{"scene_cast", "INSERT", "Failed to update scene cast: "},
        AbortCase{"metadata_fields", "INSERT", ""},
        AbortCase{"attributes", "INSERT", ""},
        AbortCase{"video_rare_event_profiles", "INSERT", "Failed to persist rare events: "},
        AbortCase{"video_rare_event_profiles", "UPDATE", "Failed to persist rare events: "},
        AbortCase{"video_rare_events", "DELETE", "Failed to persist rare events: "},
        AbortCase{"video_rare_events", "INSERT", "Failed to persist rare events: "},
        AbortCase{"chapters", "DELETE", "Failed to delete video segments: "},
        AbortCase{"chapters", "INSERT", "Failed to insert chapters batch: "},
        AbortCase{"videos", "UPDATE", "Failed to update video: "},
        AbortCase{"thumbnail_descriptions", "INSERT", "Failed to save vision description: "}),
    case_name);

// A plain TEST_F on a parameterized fixture has no parameter, so neither this body nor SetUp may
// call GetParam(). It guards the table above: if the rerun failed by itself or changed nothing, an
// unchanged dump would prove little.
TEST_F(ImportAbortTest, TheRerunSucceedsWithoutATrigger) {
  const std::string before = dump();
  ZARVO_ASSERT_OK(import(rerun_));
  EXPECT_NE(dump(), before);
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
