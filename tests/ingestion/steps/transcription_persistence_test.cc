// Chunk writes and resume checkpoints of the transcription step, on a
// migrated library: straight to the job's pool, and through the
// application's single writer when the job has a user interface.
#include "ingestion/steps/transcription_persistence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "db/state.h"
#include "ingestion/persist/transcript_rows.h"
#include "platform/shell/recording_event_sink.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::steps {
namespace {

using records::TranscriptionSegment;
using ::testing::HasSubstr;

// Start and end are in seconds.
TranscriptionSegment seg(std::string text, double start, double end) {
  TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

TEST(TranscriptionCheckpointRule, EveryTenthPercentAndNearTheEnd) {
  // A checkpoint is due when the whole part of the percentage is a multiple of ten, or when the
  // end is within 1 s. 599.2 of 600 is 99.87 %, whose whole part is 99, so only the second rule
  // makes it due.
  struct Case {
    double last_end;
    double duration;
    bool due;
  } cases[] = {
      {60.3, 600, true},    // 10.05 % -> 10
      {66, 600, false},     // 11 %
      {599.2, 600, true},   // within 1 s of the end
      {18, 600, false},     // 3 %
      {3, 600, true},       // 0.5 % -> 0
      {12, 0, true},        // no duration: 0 %
      {650, 600, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcription_checkpoint_due(c.last_end, c.duration), c.due) << c.last_end << "/" << c.duration;
  }
  // The progress keeps its fraction, is capped at 100, and is 0 for a zero duration instead of
  // dividing by it.
  EXPECT_DOUBLE_EQ(transcription_chunk_progress(60.3, 600), 10.05);
  EXPECT_DOUBLE_EQ(transcription_chunk_progress(700, 600), 100);
  EXPECT_DOUBLE_EQ(transcription_chunk_progress(5, 0), 0);
}

// The context has a pool but no app handle, so writes go straight to the pool unless a test
// attaches one.
class ChunkPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    db_.add_video("v1");
    context_.video_id = "v1";
    context_.db_pool = db_.pool();
  }

  // Gives nullopt for a failed query, a missing row and a NULL column alike, so a test that must
  // tell these apart checks the status column too. The column name is formatted into the SQL
  // because names cannot be bound as parameters.
  std::optional<std::string> checkpoint(const char* column) {
    auto row = db_.pool().fetch_optional(
        fmt::format("SELECT {} FROM ingestion_step_checkpoints WHERE video_id = 'v1' AND step_name = 'Transcription'",
                    column));
    if (!row || !*row) return std::nullopt;
    auto value = (*row)->get<std::optional<std::string>>(std::size_t{0});
    return value ? *value : std::nullopt;
  }
  // A failed read also counts as 0 rows.
  std::size_t rows() {
    auto stored = persist::get_all_transcription_segments(db_.pool(), "v1");
    return stored ? stored->size() : 0;
  }

  testing::ScratchLibrary db_{"zarvo-steps-persist"};
  scheduler::IngestionContext context_;
};

TEST_F(ChunkPersistenceTest, WritesRowsAndTheDueCheckpointOnThePool) {
  TranscriptionChunkPersistence persistence(context_, 600);
  EXPECT_TRUE(persistence.persist_transcription_chunk({}).empty());
  EXPECT_EQ(checkpoint("status"), std::nullopt) << "an empty chunk touches nothing";

  // The last element's end decides, not the largest end.
  auto back = persistence.persist_transcription_chunk({seg("b", 61, 66), seg("a", 50, 60.3)});
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(checkpoint("status"), "partial");
  auto outputs = nlohmann::json::parse(checkpoint("step_outputs").value_or("{}"));
  // 60.3 s is 10.05 % and due; the larger end, 66 s, would be 11 % and not due.
  EXPECT_EQ(outputs["last_segment_time"].get<double>(), 60.3);
  EXPECT_EQ(outputs["total_duration"].get<double>(), 600.0);

  (void)persistence.persist_transcription_chunk({seg("c", 66, 70)});  // 11.6 %: not due
  // The row is stored but the checkpoint stays behind, so the table may run ahead of the saved
  // time.
  outputs = nlohmann::json::parse(checkpoint("step_outputs").value_or("{}"));
  EXPECT_EQ(outputs["last_segment_time"].get<double>(), 60.3);
  EXPECT_EQ(rows(), 3u);

  persistence.save_completed_checkpoint(75.0);
  EXPECT_EQ(checkpoint("status"), "completed");
  // The status shows that the row exists, so the outputs really were cleared and no resume time is
  // left in them.
  EXPECT_EQ(checkpoint("step_outputs"), std::nullopt);
}

TEST_F(ChunkPersistenceTest, ALostChunkStopsFurtherRowsAndCheckpoints) {
  base::ScopedLogCapture logs;
  TranscriptionChunkPersistence persistence(context_, 100);
  (void)persistence.persist_transcription_chunk({seg("one", 0, 10)});
  EXPECT_EQ(checkpoint("status"), "partial");
  // Inserts from 10 s on are refused, so the first chunk stays and the second fails.
  db_.run(
      "CREATE TRIGGER refuse_chunk BEFORE INSERT ON transcriptions WHEN NEW.start_time >= 10 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto kept = persistence.persist_transcription_chunk({seg("two", 10, 20)});
  EXPECT_EQ(kept.size(), 1u) << "the segments come back even when they were not stored";
  EXPECT_TRUE(persistence.rows_lost());
  EXPECT_TRUE(logs.sink().contains("[Transcription] Failed to append 1 segments for v1: "));
  // The database would accept rows again from here. The third chunk is held back only because the
  // persistence object remembers the loss.
  db_.run("DROP TRIGGER refuse_chunk");
  (void)persistence.persist_transcription_chunk({seg("three", 20, 30)});
  persistence.save_completed_checkpoint(100);
  EXPECT_EQ(rows(), 1u) << "the table stays a prefix of the transcript";
  // Marking the step completed would hide the gap from a later run, so that call is ignored as
  // well.
  EXPECT_EQ(checkpoint("status"), "partial");
  auto outputs = nlohmann::json::parse(checkpoint("step_outputs").value_or("{}"));
  // The saved time still points to the end of the first chunk, before the lost one.
  EXPECT_EQ(outputs["last_segment_time"].get<double>(), 10.0);
}

TEST_F(ChunkPersistenceTest, WithAUserInterfaceWritesGoThroughTheApplicationsWriter) {
  auto state = std::make_shared<db::DbState>();
  // The runtime opens the same file as the fixture, so rows() sees what the writer commits.
  auto runtime = db::init_db_runtime_from_path(db_.db_path());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  state->set_runtime(std::move(*runtime));
  auto app = platform::shell::AppHandle::for_test({}, std::make_shared<platform::shell::RecordingEventSink>());
  app.manage(state);
  context_.app_handle = app;
  context_.db_pool.reset();  // the pool is not used on this road
  TranscriptionChunkPersistence persistence(context_, 10);
  (void)persistence.persist_transcription_chunk({seg("x", 0, 9.5)});
  EXPECT_EQ(rows(), 1u);
  // 9.5 of 10 s is 95 %, no multiple of ten, but it lies within 1 s of the end.
  EXPECT_EQ(checkpoint("status"), "partial");

  // Without a published database the write fails, is logged, and the run goes on.
  base::ScopedLogCapture logs;
  auto bare = platform::shell::AppHandle::for_test({}, nullptr);
  // This state is managed but has no runtime set, which makes the write fail.
  bare.manage(std::make_shared<db::DbState>());
  context_.app_handle = bare;
  save_transcription_step_checkpoint(std::nullopt, std::nullopt, context_, 100,
                                     scheduler::StepCheckpointStatus::kCompleted);
  EXPECT_TRUE(logs.sink().contains("[Transcription] Failed to save transcription checkpoint for v1: "));
}

}  // namespace
}  // namespace zarvo::ingestion::steps
