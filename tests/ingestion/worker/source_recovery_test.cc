/*
 * Exercises the recovery of a disconnected source against a scratch library database and real
 * folders. The tests seed a source, a trigger video and failed videos with their failed jobs, then
 * pass the trigger's id and path to the recovery call. The outcome is read back from the tables,
 * the recorded events, the captured console and the log. Recovery needs both a source whose status
 * is exactly "disconnected" and a trigger file that is present, so each test sets up those two
 * conditions before it calls.
 */
#include "ingestion/worker/source_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "ingestion/worker/failure_settlement.h"
#include "records/ingestion_options.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using ::testing::HasSubstr;

// The helper ties its videos to source "s1", which a test has to insert itself. It writes rows
// only: no media file is created for a failed video.
class SourceRecoveryTest : public testing::WorkerFixture {
 protected:
  // The options text is bound as a parameter and stored as given, so a test can also store
  // malformed JSON. An ASSERT here leaves only this helper; the calling test goes on, already
  // marked as failed.
  void add_failed_video(const std::string& id, const std::string& last_error,
                        const std::string& options) {
    add_video(id, dir_ / "lib" / (id + ".mov"), "s1", "failed");
    auto set =
        services_.pool.execute("UPDATE videos SET ingestion_options = ? WHERE id = ?", options, id);
    ASSERT_TRUE(set) << set.error().message();
    // The job has used 5 of 5 attempts, so a requeue cannot count on attempts being left.
    auto job = services_.pool.execute(
        "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, attempts, "
        "max_attempts, run_after_ts, last_error, created_at, updated_at) VALUES "
        "(?, ?, ?, '{}', 'failed', 5, 5, 0, ?, 0, 10)",
        "job-" + id, id, (dir_ / "lib" / (id + ".mov")).string(), last_error);
    ASSERT_TRUE(job) << job.error().message();
  }
  // Counts over the whole table, so a row queued by mistake for the trigger or for an excluded
  // video changes the number too.
  std::int64_t queued_rows() {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM ingestion_jobs WHERE state = 'queued'");
  }
};

TEST_F(SourceRecoveryTest, UnplugThenReplugRequeuesEveryFailedVideo) {
  records::IngestionOptions transcribe;
  transcribe.transcription = true;
  const std::string analysis = records::to_json_text(transcribe);
  // This also creates the "lib" folder that is renamed below.
  write_file(dir_ / "lib" / "trigger.mov");
  add_source("s1", dir_ / "lib");
  add_video("trigger", dir_ / "lib" / "trigger.mov", "s1", "makingsearchable");
  for (int i = 0; i < 70; ++i) {
    // Two digits make text order match number order: "v02" sorts before "v10", while "v2" would
    // not. The event check below relies on "v00" being the first of these.
    add_failed_video(fmt::format("v{:02}", i), "ffprobe: No such file or directory", analysis);
  }
  // Has the same valid options as the "v" videos, so its error text is what keeps it out: it does
  // not speak of an unreachable file.
  add_failed_video("other-error", "moov atom not found", analysis);
  // The error text qualifies despite its capitals, so this video gets as far as the parsing of its
  // options and fails there with an event of its own.
  add_failed_video("bad-options", "Stale File Handle", "{not json");

  // Renaming the folder makes the source root and the trigger's file vanish together, and keeps
  // the file for the return.
  std::filesystem::rename(dir_ / "lib", dir_ / "lib-unplugged");
  // One failure has two effects: the source becomes disconnected and the trigger video failed.
  ASSERT_TRUE(handle_job_failure(services_, "trigger", "open: No such file or directory"));
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "disconnected");
  EXPECT_EQ(video_status("trigger"), "failed");

  // While the trigger's own file is missing nothing happens.
  ASSERT_TRUE(recover_source_and_requeue_from_queue_state(services_, "trigger",
                                                          (dir_ / "lib" / "trigger.mov").string()));
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "disconnected");

  std::filesystem::rename(dir_ / "lib-unplugged", dir_ / "lib");
  // One update time for all, so the candidates come in id order.
  exec("UPDATE videos SET updated_at = '2026-01-01 00:00:00' WHERE status = 'failed'");
  // Drops the events of the failure above, which would otherwise shift the count and the positions
  // checked below.
  sink_->clear();
  ASSERT_TRUE(recover_source_and_requeue_from_queue_state(services_, "trigger",
                                                          (dir_ / "lib" / "trigger.mov").string()));
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "active");
  // Of the 72 jobs seeded as failed, the two excluded ones stay as they were: 72 - 2 = 70.
  EXPECT_EQ(queued_rows(), 70);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM videos WHERE status = 'makingsearchable' "
                                 "AND id LIKE 'v%'"),
            70);
  EXPECT_EQ(video_status("other-error"), "failed");
  EXPECT_EQ(video_status("bad-options"), "failed");
  EXPECT_EQ(video_status("trigger"), "failed");  // its own job is the one running
  auto queued = sink_->events_named("processing-progress");
  ASSERT_EQ(queued.size(), 71u);  // one options failure ("bad-options" sorts first), 70 requeued
  EXPECT_EQ(queued[0].payload["phase"], "failed");
  // Comparing the dumped text pins every key and value at once, down to the progress being a
  // float, 0.0 and not 0.
  EXPECT_EQ(queued[1].payload.dump(),
            R"({"message":"Job queued - source recovered","phase":"queued","progress":0.0,)"
            R"("queueOutcome":"Inserted","videoId":"v00"})");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM observability_events WHERE event_type = "
                                 "'source.recovered'"),
            1);
  EXPECT_THAT(console_.out(), HasSubstr("[QueueWorker] Source s1 is reachable again. "
                                        "Re-enabling queued retries.\n"));
  EXPECT_THAT(console_.out(),
              HasSubstr("[QueueWorker] Requeued 70 failed video(s) for recovered source s1\n"));

  // Once active, a second precheck does nothing.
  ASSERT_TRUE(recover_source_and_requeue_from_queue_state(services_, "trigger",
                                                          (dir_ / "lib" / "trigger.mov").string()));
  EXPECT_EQ(queued_rows(), 70);
}

// The status comparison is case-sensitive. The trigger file exists and the error text of "v1" is
// one that qualifies in the next test, yet the capital D stops the recovery, and the call still
// reports success.
TEST_F(SourceRecoveryTest, OnlyExactlyDisconnectedSourcesRecover) {
  write_file(dir_ / "lib" / "trigger.mov");
  add_source("s1", dir_ / "lib", "Disconnected");
  add_video("trigger", dir_ / "lib" / "trigger.mov", "s1");
  add_failed_video("v1", "stale file handle", records::to_json_text(records::IngestionOptions{}));
  ASSERT_TRUE(recover_source_and_requeue_from_queue_state(services_, "trigger",
                                                          (dir_ / "lib" / "trigger.mov").string()));
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "Disconnected");
  EXPECT_EQ(queued_rows(), 0);
}

// The source's return to "active" is one request to the single writer: a
// refused transition fails there, under the request's label, and nothing is
// requeued.
TEST_F(SourceRecoveryTest, TheActiveTransitionIsAWriterRequest) {
  records::IngestionOptions transcribe;
  transcribe.transcription = true;
  write_file(dir_ / "lib" / "trigger.mov");
  add_source("s1", dir_ / "lib", "disconnected");
  add_video("trigger", dir_ / "lib" / "trigger.mov", "s1");
  add_failed_video("v1", "stale file handle", records::to_json_text(transcribe));
  // The database itself refuses any update that sets a source to "active". RAISE(ABORT) undoes
  // that statement and hands its text back as the error.
  exec(
      "CREATE TRIGGER test_refuse_active BEFORE UPDATE OF status ON sources "
      "WHEN NEW.status = 'active' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  base::ScopedLogCapture capture;
  Status recovered = recover_source_and_requeue_from_queue_state(
      services_, "trigger", (dir_ / "lib" / "trigger.mov").string());
  ASSERT_FALSE(recovered);
  EXPECT_THAT(recovered.error().message(), HasSubstr("refused by test"));
  bool logged = false;
  // The label in the writer's own log line ties the failure to this request and not to some other
  // write.
  for (const std::string& line : capture.sink().messages_for("db.writer")) {
    logged = logged || line.find("db write failed label=queue_worker.recover_source.active") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged) << "the transition did not go through the writer";
  // The refusal leaves the source disconnected, which is what makes the second attempt below
  // possible.
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "disconnected");
  EXPECT_EQ(queued_rows(), 0);

  // With the refusal gone, the same call succeeds and requeues "v1", so the failed attempt left
  // nothing behind that blocks a later one.
  exec("DROP TRIGGER test_refuse_active");
  ASSERT_TRUE(recover_source_and_requeue_from_queue_state(services_, "trigger",
                                                          (dir_ / "lib" / "trigger.mov").string()));
  EXPECT_EQ(scalar<std::string>("SELECT status FROM sources WHERE id = 's1'"), "active");
  EXPECT_EQ(queued_rows(), 1);
}

}  // namespace
}  // namespace zarvo::ingestion::worker
