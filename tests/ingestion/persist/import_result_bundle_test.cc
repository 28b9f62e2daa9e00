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

// The expected plans are positional, so reordering the six flags of PersistPlan breaks these
// lines. The fifth flag is true even for default options. Scene description turns on the second
// and face detection the fourth, while analysis_options() turns on all but the fourth.
TEST(PersistPlanTest, FollowsTheOptions) {
  records::IngestionOptions options;
  EXPECT_EQ(build_persist_plan(options), (PersistPlan{false, false, false, false, true, false}));
  options.scene_description = true;
  options.face_detection = true;
  EXPECT_EQ(build_persist_plan(options), (PersistPlan{false, true, false, true, true, false}));
  options = analysis_options();
  EXPECT_EQ(build_persist_plan(options), (PersistPlan{true, true, true, false, true, true}));
}

// One scope and what must remain after it. The lists are compared in order, so they have to be
// written in the order the queries below return them.
struct ScopeCase {
  const char* name;
  std::optional<records::TimeRange> range;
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
  // The order of the steps matters. A whole-video run clears what is stored, so it goes first; the
  // run of segment S then adds its rows next to the others; the spans come last because both of
  // those runs replace them.
  void SetUp() override {
    ImportFixture::SetUp();
    // This table counts in milliseconds, so 40000 to 45000 matches the scene and chapter at 40 to
    // 45 seconds below.
    library_.run("INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) "
                 "VALUES ('S', 'v1', 40000, 45000, 'user')");
    // Ranges are picked around the edges of the window 10 to 20. The scene 5-12 crosses its start,
    // 11-19 and 12-15 lie inside, and 20-25 begins exactly at its end.
    outputs_->scenes.replace({make_scene(0, 5), make_scene(5, 12), make_scene(11, 19),
                              make_scene(12, 15), make_scene(20, 25), make_scene(30, 35)});
    // 5-12 and 19-25 cross an edge of the window, 15-18 lies inside, and 5-10 and 20-30 only touch
    // an edge. They are listed out of time order, so the expected order comes from the query.
    outputs_->transcription.set(records::TranscriptionResult{
        "", {make_segment(5, 12), make_segment(15, 18), make_segment(19, 25), make_segment(5, 10),
             make_segment(20, 30)}});
    outputs_->chapters.replace(
        {make_scene(0, 5), make_scene(11, 19), make_scene(19, 21), make_scene(25, 30)});
    ZARVO_ASSERT_OK(import(analysis_options()));

    reset_outputs();
    outputs_->scenes.replace({make_scene(40, 45)});
    outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(40, 42)}});
    outputs_->chapters.replace({make_scene(40, 45)});
    auto segment = analysis_options();
    // Ties the stored rows to segment S, which lets the later segment_S case remove them and
    // nothing else among scenes, transcripts and chapters.
    segment.source_segment_id = "S";
    ZARVO_ASSERT_OK(import(segment));

    // With the window 10 to 20, 'a' ends before it, 'b' crosses its start, 'c' lies inside it and
    // 'd' begins at its end.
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

  // Scenes are stored twice, as a compressed list and as full-text rows. Both are read and held to
  // the same expectation, so a scope applied to only one of them shows up.
  ZARVO_ASSERT_OK_AND_ASSIGN(auto scenes, get_all_scenes(library_.pool(), "v1"));
  std::vector<std::string> starts;
  for (const auto& scene : scenes) starts.push_back(fmt::format("{}", scene.start_time));
  EXPECT_THAT(starts, ElementsAreArray(c.scenes));
  // %g drops a trailing ".0", which gives the same text as fmt does for the decoded start times:
  // "5", not "5.0".
  EXPECT_THAT(texts("SELECT printf('%g', start_time) FROM scenes_fts WHERE video_id = 'v1' "
                    "ORDER BY start_time"),
              ElementsAreArray(c.scenes));
  // Sorting by end time as well settles ties such as 5-10 and 5-12, which share a start.
  EXPECT_THAT(texts("SELECT printf('%g-%g', start_time, end_time) FROM transcriptions "
                    "ORDER BY start_time, end_time"),
              ElementsAreArray(c.transcripts));
  EXPECT_THAT(texts("SELECT id FROM video_speech_activity_spans ORDER BY id"), ElementsAreArray(c.spans));
  EXPECT_THAT(texts("SELECT printf('%g-%g', start_time, end_time) FROM chapters ORDER BY start_time"),
              ElementsAreArray(c.chapters));
}

// Scenes are replaced by their start time, the other kinds by overlap. For 10 to 20, scene 5-12
// stays because it starts at 5, while transcript 5-12 goes because it reaches into the window.
// Touching an edge is no overlap: transcripts 5-10 and 20-30 both stay. Without an end, everything
// from 10 onwards goes, so scene 20 and transcript 20-30 are removed too. A segment run takes only
// the segment's rows, except for spans, which it clears completely.
INSTANTIATE_TEST_SUITE_P(
    Scopes, ImportScopeTest,
    ::testing::Values(
        ScopeCase{"whole", std::nullopt, std::nullopt, {}, {}, {}, {}},
        ScopeCase{"window_10_20",
                  records::TimeRange{10, 20},
                  std::nullopt,
                  {"0", "5", "20", "30", "40"},
                  {"5-10", "20-30", "40-42"},
                  {"a", "d"},
                  {"0-5", "25-30", "40-45"}},
        ScopeCase{"start_only_10", records::TimeRange{10, std::nullopt}, std::nullopt,
                  {"0", "5"}, {"5-10"}, {"a"}, {"0-5"}},
        ScopeCase{"segment_S",
                  std::nullopt,
                  "S",
                  {"0", "5", "11", "12", "20", "30"},
                  {"5-10", "5-12", "15-18", "19-25", "20-30"},
                  {},
                  {"0-5", "11-19", "19-21", "25-30"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing video counts as success with nothing stored, unlike a canceled one, which is reported
// as an error. The transcript is there so that the import would have something to write.
TEST_F(ImportFixture, AVideoRowDeletedDuringTheRunStoresNothing) {
  outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(0, 1)}});
  library_.run("DELETE FROM videos WHERE id = 'v1'");
  const std::string before = dump();
  ZARVO_ASSERT_OK(import(analysis_options()));
  EXPECT_EQ(dump(), before);
  EXPECT_THAT(printed_, HasSubstr("[save_results] Skipping save for video v1: record no longer exists in DB\n"));
}

// The caller must be able to tell a cancellation from a finished import, so the status carries an
// error, although the library is left untouched just as for a deleted video.
TEST_F(ImportFixture, ACanceledVideoStoresNothingAndReportsTheCancellation) {
  outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(0, 1)}});
  library_.run("UPDATE videos SET status = 'canceled' WHERE id = 'v1'");
  const std::string before = dump();
  Status status = import(analysis_options());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Job was canceled");
  EXPECT_EQ(dump(), before);
  EXPECT_THAT(printed_, HasSubstr("[save_results] Skipping save for video v1: processing was canceled\n"));
}

TEST_F(ImportFixture, WithEveryAnalysisOffOnlyTheVideoRowIsWritten) {
  // Results are supplied on purpose: what decides is the options, not whether an output holds
  // data.
  outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(0, 1)}});
  outputs_->scenes.replace({make_scene(0, 1)});
  ZARVO_ASSERT_OK(import(records::IngestionOptions{}));
  EXPECT_EQ(text("SELECT status FROM videos"), "imported");
  // text() gives SQL NULL as the string "NULL", so this says that no options were recorded.
  EXPECT_EQ(text("SELECT ingestion_options FROM videos"), "NULL");
  EXPECT_EQ(text("SELECT transcription_status FROM videos"), "not_started");  // the column default
  EXPECT_THAT(texts("SELECT id FROM transcriptions"), IsEmpty());
  EXPECT_THAT(texts("SELECT video_id FROM video_scene_data"), IsEmpty());
  // An exact match, so any further line, such as a count of inserted scenes, would fail the test.
  EXPECT_EQ(printed_, "[save_results] Saving results for video v1\n");
}

// A rerun killed after its import but before its finalizing recorded new
// vectors was promoted 'ready' by the status repair on the earlier run's
// complete record (and refinement row), over the earlier run's vectors.
TEST_F(ImportFixture, AnImportMarksTheEarlierRunsSearchVectorRecordStale) {
  // A control: v2 gets the same record as v1 but is never imported, so a stale mark that is not
  // limited to the imported video is caught.
  library_.add_video("v2");
  for (const char* video : {"v1", "v2"}) {
    library_.run(fmt::format(
        "INSERT INTO processing_artifacts (id, owner_kind, owner_id, artifact_kind, fidelity, lifecycle_state, "
        "created_at, updated_at) VALUES ('a-{0}', 'video', '{0}', 'search_vectors', 'canonical', "
        "'canonical_ready', '2026-01-01 10:00:00', '2026-01-01 10:00:00')",
        video));
    library_.run(fmt::format("UPDATE videos SET status = 'ready' WHERE id = '{}'", video));
  }
  // Folds a record into "state|reason|touched", where the last part is 1 once updated_at has moved
  // past the seeded time. COALESCE is needed because joining NULL with || makes the whole text
  // NULL. Callers append the quoted video id.
  const std::string record =
      "SELECT lifecycle_state || '|' || COALESCE(stale_reason, '') || '|' || (updated_at > '2026-01-01 10:00:00') "
      "FROM processing_artifacts WHERE owner_id = ";

  // A run that writes no analysis records no vectors either: the record stays.
  ZARVO_ASSERT_OK(import(records::IngestionOptions{}));
  // Canonical state, empty reason and an untouched time, which is the seeded record unchanged.
  EXPECT_EQ(text(record + "'v1'"), "canonical_ready||0");
  // A whole or ranged rerun: its finalizing has yet to record its vectors.
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged);
    // The whole-video pass leaves the record stale; without this reset the ranged pass would find
    // it stale already and prove nothing about its own marking.
    library_.run("UPDATE processing_artifacts SET lifecycle_state = 'canonical_ready', stale_reason = NULL");
    auto options = analysis_options();
    if (ranged) options.time_range = records::TimeRange{1, 2};
    outputs_->scenes.replace({make_scene(0, 5)});
    ZARVO_ASSERT_OK(import(options));
    // The row was set to 'ready' before the first import, and a run with analysis has to leave it
    // at 'imported' until finalizing is done.
    EXPECT_EQ(text("SELECT status FROM videos WHERE id = 'v1'"), "imported");
    EXPECT_EQ(text(record + "'v1'"), fmt::format("stale|{}|1", kSearchVectorsReimportedReason));
    EXPECT_EQ(text(record + "'v2'"), "canonical_ready||0");
  }
}

TEST_F(ImportFixture, TwoHundredFiftyChaptersGoInBatchesWithDefaultTitlesAcrossThem) {
  std::vector<records::Scene> chapters;
  for (int i = 0; i < 250; ++i) chapters.push_back(make_scene(i, i + 1));
  // A single named chapter in the first batch shows that a supplied name wins and that it still
  // uses up its number: index 8 is "Chapter 9".
  chapters[7].summary = "Named";
  outputs_->chapters.replace(chapters);
  // Two scenes bring the progress total to 250 + 2 = 252.
  outputs_->scenes.replace({make_scene(0, 1), make_scene(1, 2)});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Starts from empty options instead of analysis_options(), so chapters and scenes are the only
  // analyses that count towards the total.
  auto options = records::IngestionOptions{};
  options.chapters = true;
  options.scene_detection = true;
  auto req = request(options);
  req.progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
  ZARVO_ASSERT_OK(import(req));

  // Scenes count in the total but never advance it.
  EXPECT_THAT(progress, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{100, 252},
                                    std::pair<std::uint64_t, std::uint64_t>{200, 252},
                                    std::pair<std::uint64_t, std::uint64_t>{250, 252}));
  auto titles = texts("SELECT title FROM chapters ORDER BY start_time");
  ASSERT_EQ(titles.size(), 250u);
  // Default titles are numbered by position in the full list, not within a batch: index 100, the
  // first row of the second batch, must be "Chapter 101".
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(titles[i], i == 7 ? "Named" : fmt::format("Chapter {}", i + 1));
  }
  // label, color and timestamp are filled by the import itself; counting the matching rows checks
  // all 250 at once.
  EXPECT_EQ(text("SELECT COUNT(*) FROM chapters WHERE label = title AND color = 'blue' AND "
                 "timestamp = start_time"),
            "250");
  EXPECT_THAT(printed_, HasSubstr("[save_results] Inserted 250 chapters\n"));
  EXPECT_THAT(printed_, HasSubstr("[save_results] Inserted 2 scenes (compressed + FTS)\n"));
}

// A table test of a pure function, with no library involved. Its result is "failed" only if audio
// is known to exist, no segments came back, and either the speech summary or the duration says
// that speech was to be expected.
TEST(TranscriptionStatusTest, FailsOnlyWhenSpeechWasExpectedButNothingCameBack) {
  using Summary = records::SpeechActivitySummary;
  const records::TranscriptionResult empty{};
  const records::TranscriptionResult spoken{"", {make_segment(0, 1)}};
  // Each optional may be absent, and absence has a meaning of its own: an unknown duration or
  // unknown audio is not held against the run.
  struct Case {
    std::optional<records::TranscriptionResult> transcription;
    std::optional<bool> has_audio;
    std::optional<Summary> speech;
    std::optional<double> duration;
    const char* expected;
  };
  // By duration, 4 seconds passes and 5 fails, and a missing transcription is treated like an
  // empty one. Where the speech summary covers analysed time, it outweighs the duration: 0.3 of 30
  // seconds completes even for a 600-second video, while 1.5 of 30 fails even at a duration of 1.
  // With 0 analysed seconds the summary is set aside, and 4 seconds completes again.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt, 4.0, "completed"},
      {std::nullopt, true, std::nullopt, 6.0, "failed"},
      {empty, true, std::nullopt, 5.0, "failed"},
      {spoken, true, std::nullopt, 600.0, "completed"},
      {empty, false, std::nullopt, 600.0, "completed"},
      {empty, std::nullopt, std::nullopt, 600.0, "completed"},
      {empty, true, std::nullopt, std::nullopt, "completed"},
      {empty, true, Summary{{}, {}, 0.01, 0.3, 30}, 600.0, "completed"},
      {empty, true, Summary{{}, {}, 0.05, 1.5, 30}, 1.0, "failed"},
      {empty, true, Summary{{}, {}, 7.0, 30, 30}, 1.0, "failed"},
      // No analysed seconds: the duration decides.
      {empty, true, Summary{{}, {}, 0.9, 0, 0}, 4.0, "completed"},
  };
  for (const Case& c : cases) {
    // The message shows a missing duration as -1 and unknown audio as false, so those two look
    // alike in a failure.
    EXPECT_EQ(derive_transcription_status(c.transcription, c.has_audio, c.speech, c.duration), c.expected)
        << "audio " << c.has_audio.value_or(false) << " duration " << c.duration.value_or(-1);
  }
}

TEST_F(ImportFixture, TheVideoRowKeepsWhatTheRunDoesNotSupply) {
  // Fills the columns that the import could overwrite. The manual source of recorded_at matters
  // most, since the checks further down turn on it.
  library_.run("UPDATE videos SET duration = 42.5, thumbnail_path = '/thumbs/old.jpg', face_count = 3, "
               "recorded_at = '2020-01-01', recorded_at_source = 'manual', recorded_at_confidence = 1, "
               "has_audio = 1");
  // No metadata, no thumbnail: the stored values stay; has_audio comes from
  // the stored row, so the status is judged on the stored duration's absence.
  ZARVO_ASSERT_OK(import(analysis_options()));
  EXPECT_EQ(text("SELECT printf('%g|%s|%d|%d', duration, thumbnail_path, face_count, has_audio) FROM videos"),
            "42.5|/thumbs/old.jpg|3|1");
  EXPECT_EQ(text("SELECT transcription_status FROM videos"), "completed");

  // Audio and 60 seconds of duration, yet no transcript, so the status changes from "completed" to
  // "failed" in the next run.
  records::VideoMetadata meta;
  meta.duration = 60;
  meta.has_audio = true;
  meta.recorded_at = "2024-05-05";
  meta.recorded_at_source = "exif";
  meta.original_metadata_json = R"({"first":true})";
  meta.tags = std::vector<std::string>{"a", "b"};
  outputs_->metadata.set(meta);
  ZARVO_ASSERT_OK(import(analysis_options()));
  // A date set by hand outranks the one from the metadata, so both the date and its source stay as
  // they were.
  EXPECT_EQ(text("SELECT recorded_at || '|' || recorded_at_source FROM videos"), "2020-01-01|manual");
  // Nothing was stored in this column before, so the first run's JSON is accepted. The last check
  // of the test shows that it is then kept.
  EXPECT_EQ(text("SELECT original_metadata_json FROM videos"), R"({"first":true})");
  EXPECT_EQ(text("SELECT tags FROM videos"), R"(["a","b"])");
  EXPECT_EQ(text("SELECT transcription_status FROM videos"), "failed");
  EXPECT_THAT(text("SELECT ingestion_options FROM videos"), HasSubstr(R"("transcription":true)"));

  // Changes only the source and leaves the date at 2020-01-01. With the manual mark gone, the next
  // import may replace the date.
  library_.run("UPDATE videos SET recorded_at_source = 'exif'");
  meta.original_metadata_json = R"({"second":true})";
  outputs_->metadata.set(meta);
  ZARVO_ASSERT_OK(import(analysis_options()));
  EXPECT_EQ(text("SELECT recorded_at FROM videos"), "2024-05-05");
  // The original metadata is written once: the second run's JSON does not displace the first,
  // although the same run does update recorded_at.
  EXPECT_EQ(text("SELECT original_metadata_json FROM videos"), R"({"first":true})");
}

TEST_F(ImportFixture, ARangedRunLeavesTheStoredOptionsAndDescribesTheThumbnail) {
  // A marker that no import would produce, so finding it afterwards proves the column was not
  // written. A run without a range does store its options, as the previous test checks.
  library_.run("UPDATE videos SET ingestion_options = 'earlier'");
  outputs_->thumbnail_path.set("/thumbs/a.jpg");
  outputs_->thumbnail_description.set("a beach");
  outputs_->summary.set("  A calm beach at dusk.  ");
  auto options = analysis_options();
  options.time_range = records::TimeRange{1, 2};
  ZARVO_ASSERT_OK(import(options));
  EXPECT_EQ(text("SELECT ingestion_options FROM videos"), "earlier");
  // Descriptions are looked up by thumbnail path, not by video, so the path and its description
  // have to arrive in the same run.
  EXPECT_EQ(text("SELECT description FROM thumbnail_descriptions WHERE path = '/thumbs/a.jpg'"), "a beach");
  EXPECT_EQ(text("SELECT thumbnail_path FROM videos"), "/thumbs/a.jpg");
  // Checks that a ranged run stores a summary at all; the exact text is left open.
  EXPECT_NE(text("SELECT summary FROM videos"), "NULL");
}

TEST_F(ImportFixture, SpeechSpansAreCleanedSortedAndClamped) {
  // Speech and silence spans arrive in separate lists and end up in one table. The span 3-3 has no
  // length and is dropped; confidences are limited to 0 to 1, so 1.7 becomes 1 and -0.5 becomes 0,
  // while 0.2 passes unchanged.
  outputs_->speech_activity.set(records::SpeechActivitySummary{
      {{8, 9, 1.7, records::SpeechActivityKind::kSpeech}, {3, 3, 0.5, records::SpeechActivityKind::kSpeech}},
      {{1, 2, -0.5, records::SpeechActivityKind::kSilence}, {8, 8.5, 0.2, records::SpeechActivityKind::kSilence}},
      0.5, 1, 10});
  ZARVO_ASSERT_OK(import(analysis_options()));
  // 8-8.5 and 8-9 start together, so the end time decides their order in the result.
  EXPECT_THAT(texts("SELECT printf('%g-%g %s %g %s', start_time, end_time, kind, confidence, source) "
                    "FROM video_speech_activity_spans ORDER BY start_time, end_time"),
              ElementsAre("1-2 silence 0 ingestion_energy_vad", "8-8.5 silence 0.2 ingestion_energy_vad",
                          "8-9 speech 1 ingestion_energy_vad"));
}

// A face group that records when it is called and can fail its rows.
class RecordingFaceGroup final : public FaceImportGroup {
 public:
  // calls is borrowed and has to outlive the group. The import receives the group as a unique_ptr,
  // so the list stays with the test, where it can be read after the import returns.
  explicit RecordingFaceGroup(std::vector<std::string>* calls, bool fail_rows)
      : calls_(calls), fail_rows_(fail_rows) {}
  Status prepare(const ImportPrepareContext& c) override {
    // Logging the count shows that the snapshot already holds the appearances when prepare runs,
    // before any row is written.
    calls_->push_back(fmt::format("prepare {}", c.snapshot.face_appearances.size()));
    return ok();
  }
  Status write_rows(const ImportTxContext& c) override {
    calls_->push_back("rows");
    // Fails before progress is advanced, so rejected rows are not reported as done.
    if (fail_rows_) return make_error("Failed to insert face appearances batch: no");
    c.progress.advance(c.snapshot.face_appearances.size());
    return ok();
  }
  Status after_commit(const ImportPostCommitContext& c) override {
    // Records whether the context handed over after the commit uses the writer; the test expects
    // false.
    calls_->push_back(fmt::format("after commit {}", c.db.uses_writer()));
    return ok();
  }

 private:
  std::vector<std::string>* calls_;
  bool fail_rows_;
};

TEST_F(ImportFixture, HooksRunAtTheirPlacesAndTheirErrorsRollBack) {
  std::vector<std::string> calls;
  // Two empty appearances are enough because the recording group writes no rows. The count alone
  // shows up, in "prepare 2" and in face_count.
  outputs_->face_appearances.replace({records::FaceAppearance{}, records::FaceAppearance{}});
  outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(0, 1)}});
  auto options = analysis_options();
  options.face_detection = true;
  auto req = request(options);
  // A factory, not an instance, so the import creates the group itself and each import gets a
  // fresh one.
  req.hooks.make_face_group = [&] { return std::make_unique<RecordingFaceGroup>(&calls, false); };
  req.hooks.write_scene_map = [&](const ImportTxContext&) -> Status {
    calls.push_back("scene map");
    return ok();
  };
  req.hooks.run_long_video_enrichment = [&](const EnrichmentContext&) -> Status {
    calls.push_back("enrichment");
    return ok();
  };
  ZARVO_ASSERT_OK(import(req));
  // No enrichment: scene description is off.
  EXPECT_THAT(calls, ElementsAre("prepare 2", "scene map", "rows", "after commit false"));
  EXPECT_EQ(text("SELECT face_count FROM videos"), "2");

  calls.clear();
  // Same request, but now the face rows fail after the scene map hook has already run, so the
  // rollback has to cover work done earlier in the transaction.
  req.hooks.make_face_group = [&] { return std::make_unique<RecordingFaceGroup>(&calls, true); };
  // Turns on the option that held enrichment back above. That it is still missing from the calls
  // is then due to the failed rows.
  req.options.scene_description = true;
  const std::string before = dump();
  Status status = import(req);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Failed to insert face appearances batch: no");
  EXPECT_EQ(dump(), before);
  // Neither "after commit" nor "enrichment" appears, since both belong to a successful import.
  EXPECT_THAT(calls, ElementsAre("prepare 2", "scene map", "rows"));
}

TEST_F(ImportFixture, GroupErrorsAreWrappedWithTheirGroupsMessage) {
  // Pairs a hook, chosen through a pointer to member, with the output that makes the import reach
  // it and the message expected when it fails.
  struct Case {
    TxGroup ImportHooks::*hook;
    std::function<void(records::IngestionOutputs&)> arrange;
    const char* message;
  };
  // The scene map case arranges nothing because its hook runs without any output of its own. The
  // others each supply the smallest output that gets their group called.
  const Case cases[] = {
      {&ImportHooks::write_visual_moment_prescan,
       [](auto& o) { o.visual_moment_candidates.replace({records::VisualMomentCandidate{}}); },
       "Failed to persist visual moment prescan: boom"},
      {&ImportHooks::write_visual_canonical_moments,
       [](auto& o) {
         // A state the prescan group (which runs first, for real) can store.
         records::VisualMomentPrescanState state;
         state.video_id = "v1";
         state.status = "provisional_ready";
         o.visual_moment_prescan.set(state);
       },
       "Failed to persist visual canonical moments: boom"},
      {&ImportHooks::write_moment_atlas, [](auto& o) { o.moment_atlas.set(records::MomentAtlasArtifact{}); },
       "Failed to persist visual moment atlas: boom"},
      {&ImportHooks::write_scene_map, [](auto&) {}, "Failed to persist scene map artifact: boom"},
      {&ImportHooks::write_rare_events, [](auto& o) { o.rare_events.replace({records::VideoRareEvent{}}); },
       "Failed to persist rare events: boom"},
  };
  for (const Case& c : cases) {
    // Each case starts from empty outputs, so data arranged for an earlier group cannot set off a
    // different one.
    reset_outputs();
    c.arrange(*outputs_);
    auto req = request(analysis_options());
    // Only one hook is replaced per request and the rest keep their defaults. The hook returns a
    // bare "boom", so the text in front of it must come from the import.
    req.hooks.*c.hook = [](const ImportTxContext&) -> Status { return make_error("boom"); };
    const std::string before = dump();
    Status status = import(req);
    ASSERT_FALSE(status.has_value()) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(dump(), before) << c.message;
  }
}

TEST_F(ImportFixture, TranscriptRunsMarkTheirMomentsDirty) {
  // A run over a range marks just that stretch, and a whole run sets dirty_full and leaves the
  // times NULL. A range without an end is stored as one second from its start, so 10 becomes 10.0
  // to 11.0.
  struct Case {
    bool transcription;
    std::optional<records::TimeRange> range;
    const char* row;  // dirty_full|from|to, or "none"
  };
  const Case cases[] = {
      {false, std::nullopt, "none"},
      {true, std::nullopt, "1|NULL|NULL"},
      {true, records::TimeRange{10, 20}, "0|10.0|20.0"},
      {true, records::TimeRange{10, std::nullopt}, "0|10.0|11.0"},
  };
  for (const Case& c : cases) {
    library_.run("DELETE FROM video_moment_triage_settings");
    // Starts from dirty_full = 0 with no times, so whatever is dirty afterwards was marked by this
    // import.
    library_.run("INSERT INTO video_moment_triage_settings (video_id, enabled, status, dirty_full) "
                 "VALUES ('v1', 1, 'ready', 0)");
    // For "none" the settings row is removed again, so the check is that the import does not
    // create one.
    if (std::string_view(c.row) == "none") library_.run("DELETE FROM video_moment_triage_settings");
    records::IngestionOptions options;
    options.transcription = c.transcription;
    options.time_range = c.range;
    ZARVO_ASSERT_OK(import(options));
    // Without COALESCE a single NULL time would turn the whole joined text into NULL. The times
    // are reals, which SQLite prints as 10.0, not 10.
    auto rows = texts("SELECT dirty_full || '|' || COALESCE(dirty_from_time, 'NULL') || '|' || "
                      "COALESCE(dirty_to_time, 'NULL') FROM video_moment_triage_settings");
    if (std::string_view(c.row) == "none") {
      EXPECT_THAT(rows, IsEmpty());
    } else {
      EXPECT_THAT(rows, ElementsAre(c.row));
    }
  }
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
