// Step checkpoint rows on a migrated library database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/scheduler/step_checkpoints.h"
#include "scheduler_test_support.h"

namespace zarvo::ingestion::scheduler {
namespace {

// Saves, reads back and clears step checkpoints in a migrated copy of the library database.
// Writing goes through the functions under test, while reading uses plain SQL into this struct, so
// a mistake in saving cannot hide behind a matching one in loading. Nullable columns are
// optionals, which keeps NULL distinct from an empty string. The step name is fixed to
// "Transcription", so the video id alone selects the row and repeated saves for a video land on
// the same one.
struct CheckpointRow {
  std::string id, status;
  double progress = 0;
  std::optional<std::string> outputs, error, started_at, completed_at, updated_at;
};

class StepCheckpointsTest : public ::testing::Test {
 protected:
  // Checkpoints can be saved only for videos that exist, so both rows must be there first.
  void SetUp() override {
    db_.run(
        "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/a/v1.mov', 'v1.mov'),"
        "('v2', '/a/v2.mov', 'v2.mov');");
  }
  Status save(std::string_view video, StepCheckpointStatus status, double progress,
              std::optional<nlohmann::json> outputs, std::optional<std::string> error) {
    return db_.pool().with_connection([&](db::sqlite::Connection& c) {
      return save_step_checkpoint(c, video, "Transcription", status, progress, outputs, error);
    });
  }
  std::optional<CheckpointRow> row(std::string_view video) {
    auto found = testing::expect_ok(db_.pool().fetch_optional(
        "SELECT id, status, progress, step_outputs, error_message, started_at, completed_at, "
        "updated_at FROM ingestion_step_checkpoints WHERE video_id = ? AND step_name = "
        "'Transcription'",
        std::string(video)));
    if (!found) return std::nullopt;
    using S = std::optional<std::string>;
    // Columns are read by position and must follow the order of the SELECT list. The star unwraps
    // the read itself; for the nullable columns an optional remains, empty for NULL.
    return CheckpointRow{*found->get<std::string>(std::size_t{0}),
                         *found->get<std::string>(std::size_t{1}),
                         *found->get<double>(std::size_t{2}),
                         *found->get<S>(std::size_t{3}),
                         *found->get<S>(std::size_t{4}),
                         *found->get<S>(std::size_t{5}),
                         *found->get<S>(std::size_t{6}),
                         *found->get<S>(std::size_t{7})};
  }

  testing::MigratedDb db_;
};

TEST_F(StepCheckpointsTest, KeepsTheFirstStartAndRecordsTheEnd) {
  ASSERT_TRUE(save("v1", StepCheckpointStatus::kPartial, 0.25, nlohmann::json{{"chunk", 3}},
                   std::nullopt));
  auto first = row("v1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "v1_Transcription");
  EXPECT_EQ(first->status, "partial");
  EXPECT_EQ(first->outputs, R"({"chunk":3})");
  // On the first save the start and the update carry the same time.
  EXPECT_EQ(first->started_at, first->updated_at);
  EXPECT_FALSE(first->completed_at);

  // An earlier start written by a previous run survives later saves.
  db_.run("UPDATE ingestion_step_checkpoints SET started_at = '2001-02-03T04:05:06Z'");
  ASSERT_TRUE(save("v1", StepCheckpointStatus::kFailed, 0.5, std::nullopt, "decoder crashed"));
  auto failed = row("v1");
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->started_at, "2001-02-03T04:05:06Z");
  EXPECT_EQ(failed->error, "decoder crashed");
  EXPECT_TRUE(failed->completed_at);
  EXPECT_FALSE(failed->outputs) << "a save without outputs replaces them with NULL";
  EXPECT_DOUBLE_EQ(failed->progress, 0.5);

  // The end time follows the status: failed and completed set it, partial clears it. The steps
  // here go from failed to partial to completed to show both directions on one row.
  ASSERT_TRUE(save("v1", StepCheckpointStatus::kPartial, 0.6, std::nullopt, std::nullopt));
  EXPECT_FALSE(row("v1")->completed_at) << "partial again clears the end";
  ASSERT_TRUE(save("v1", StepCheckpointStatus::kCompleted, 1.0, std::nullopt, std::nullopt));
  EXPECT_EQ(row("v1")->status, "completed");
  EXPECT_TRUE(row("v1")->completed_at);
  EXPECT_FALSE(row("v2")) << "another video never shares the row";
}

TEST_F(StepCheckpointsTest, ClearsOnlyTheNamedSteps) {
  ASSERT_TRUE(save("v1", StepCheckpointStatus::kPartial, 0.1, std::nullopt, std::nullopt));
  ASSERT_TRUE(save("v2", StepCheckpointStatus::kPartial, 0.1, std::nullopt, std::nullopt));
  // An empty list of steps is accepted and is not an error.
  ASSERT_TRUE(clear_specific_step_checkpoints(db_.pool(), "v1", {}));
  // "Indexing" has no row, which must not keep the other named step from being cleared.
  ASSERT_TRUE(clear_specific_step_checkpoints(db_.pool(), "v1", {"Indexing", "Transcription"}));
  EXPECT_FALSE(row("v1"));
  EXPECT_TRUE(row("v2"));
}

TEST_F(StepCheckpointsTest, DatabaseErrorsComeBack) {
  // The unknown video makes the insert fail, and the error arrives as a returned status.
  Status failed = save("no-such-video", StepCheckpointStatus::kPartial, 0, std::nullopt, std::nullopt);
  EXPECT_FALSE(failed) << "the video row is required";
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
