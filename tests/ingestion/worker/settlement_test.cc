/*
 * Checks how a failed job is settled: the error text and the state of the source decide whether
 * the video is skipped or failed and whether its source is marked disconnected. Each test seeds
 * videos, sources or jobs, calls the settlement functions directly without a worker, and reads
 * back rows, events and console text. The video and its queue job are settled by separate calls,
 * so a job row changes only through the call that names it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/worker/failure_settlement.h"
#include "ingestion/worker/source_recovery.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using ::testing::HasSubstr;

class SettlementTest : public testing::WorkerFixture {};

TEST(SettlementTexts, SourceUnavailableMarkersAndInvalidOptionsLog) {
  // The samples mix upper and lower case and put the marker inside longer text, so matching must
  // ignore case and search the whole message.
  for (const char* text :
       {"INPUT FILE UNAVAILABLE", "No such file or directory", "Input/output error",
        "stale file handle", "Network share may be disconnected", "source drive ejected"}) {
    EXPECT_TRUE(is_source_unavailable_error(text)) << text;
  }
  // A damaged file is no sign of a lost source, although the failure table below shows that it is
  // skipped as well.
  EXPECT_FALSE(is_source_unavailable_error("moov atom not found"));
  EXPECT_FALSE(is_source_unavailable_error(""));

  records::IngestionOptionsParseContext context;
  context.source = "queue_claim";
  context.outcome = "defaulted";
  context.payload_state = "empty";
  EXPECT_EQ(build_invalid_options_log(context),
            "Invalid ingestion options (source=queue_claim, outcome=defaulted, payload=empty)");
  // With no errors the text ends at the parenthesis. With some, a colon follows and they are
  // joined by "; ".
  context.errors = {"a", "b"};
  EXPECT_EQ(build_invalid_options_log(context),
            "Invalid ingestion options (source=queue_claim, outcome=defaulted, payload=empty): "
            "a; b");
}

TEST_F(SettlementTest, DirectoryReadableOnlyForListableFolders) {
  // Also creates the folder. The two checks are opposites here: the folder is readable as a
  // directory but is no video path, and the file is the reverse.
  write_file(dir_ / "root" / "a.mov");
  EXPECT_TRUE(is_directory_readable(dir_ / "root"));
  EXPECT_FALSE(is_directory_readable(dir_ / "root" / "a.mov"));
  EXPECT_FALSE(is_directory_readable(dir_ / "missing"));
  EXPECT_TRUE(is_video_path_accessible(dir_ / "root" / "a.mov"));
  EXPECT_FALSE(is_video_path_accessible(dir_ / "root"));
}

TEST_F(SettlementTest, FailureTable) {
  write_file(dir_ / "present" / "a.mov");
  add_source("present", dir_ / "present");
  // No folder is created for this source, which is how an unplugged drive looks.
  add_source("gone", dir_ / "gone");
  struct Case {
    const char* name;
    const char* source;
    const char* error;
    const char* video_status;
    const char* source_status;  // of the video's source afterwards
    bool notice;
  };
  // "skip-missing" and "unplugged" carry the same error and differ in their source alone, so the
  // outcome cannot come from the text by itself. The file under "present" does exist, so that skip
  // follows from the message and not from a look at the disk.
  const Case cases[] = {
      // A missing file on a reachable source is skipped.
      {"skip-missing", "present", "ffprobe: No such file or directory", "imported", "active", true},
      {"skip-moov", "present", "MOOV ATOM NOT FOUND", "imported", "active", true},
      // An unplugged drive says the same; the source is disconnected instead.
      {"unplugged", "gone", "ffprobe: No such file or directory", "failed", "disconnected", false},
      {"share-up", "present", "network share may be disconnected", "failed", "active", false},
      {"plain", "present", "boom", "failed", "active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "unplugged" leaves its source disconnected, so the status is reset for each case; clearing
    // the sink likewise keeps the notice counts per case.
    exec("UPDATE sources SET status = 'active'");
    add_video(c.name, dir_ / c.source / "a.mov", c.source, "makingsearchable");
    sink_->clear();
    ASSERT_TRUE(handle_job_failure(services_, c.name, c.error));
    EXPECT_EQ(video_status(c.name), c.video_status);
    // A failed video keeps its cause.
    if (std::string_view(c.video_status) == "failed") {
      // COALESCE makes a missing message read as 'none', so it shows up as a plain mismatch.
      EXPECT_EQ(scalar<std::string>(std::string("SELECT COALESCE(status_message, 'none') FROM videos WHERE id = '") +
                                    c.name + "'"),
                c.error);
    }
    EXPECT_EQ(scalar<std::string>(std::string("SELECT status FROM sources WHERE id = '") +
                                  c.source + "'"),
              c.source_status);
    auto notices = sink_->events_named("user-notice");
    ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(notices[0].payload.dump(),
                R"({"kind":"warning","title":"notices.ingestion.skipped_file_title",)"
                R"("message":"notices.ingestion.skipped_file_message","count":1})");
    }
  }
  EXPECT_THAT(console_.out(), HasSubstr("[QueueWorker] Marked source gone as disconnected due to "
                                        "unavailable file unplugged\n"));
  // Without a source nothing but the video changes.
  add_video("orphan", dir_ / "x.mov", "", "importing");
  // The error is of the unavailable kind, but with no source to mark, the video simply fails.
  ASSERT_TRUE(handle_job_failure(services_, "orphan", "network share may be disconnected"));
  EXPECT_EQ(video_status("orphan"), "failed");
}

TEST_F(SettlementTest, InvalidOptionsAndTerminalFailure) {
  add_video("v1", dir_ / "a.mov");
  records::IngestionOptionsParseContext context;
  context.source = "queue_claim";
  context.outcome = "defaulted_invalid_json";
  context.payload_state = "present";
  // No job row exists yet: this call settles the video and reports progress, and leaves the queue
  // job to the later call.
  ASSERT_TRUE(fail_job_for_invalid_options(services_, "v1", context));
  EXPECT_EQ(video_status("v1"), "failed");
  EXPECT_EQ(scalar<std::string>("SELECT COALESCE(status_message, 'none') FROM videos WHERE id = 'v1'"),
            "Invalid ingestion options (source=queue_claim, outcome=defaulted_invalid_json, payload=present)");
  auto events = sink_->events_named("processing-progress");
  ASSERT_EQ(events.size(), 1u);
  // The message lists source, payload and outcome, while the log puts outcome before payload. The
  // x in the raw string delimiters is needed because the text contains )" itself.
  EXPECT_EQ(events[0].payload.dump(),
            R"x({"log":"Invalid ingestion options (source=queue_claim, )x"
            R"x(outcome=defaulted_invalid_json, payload=present)",)x"
            R"x("message":"invalid_ingestion_options:queue_claim:present:defaulted_invalid_json",)x"
            R"x("phase":"failed","progress":0.0,"videoId":"v1"})x");

  exec(
      "INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, lease_owner, "
      "lease_expires_ts, attempts, max_attempts, run_after_ts, created_at, updated_at) VALUES "
      "('j1', 'v1', '/a', '{}', 'running', 'w1', unixepoch() + 60, 1, 5, 0, 0, 0)");
  // A caller that does not hold the lease gets success, yet the row stays running, so the returned
  // status does not tell whether the job was failed.
  ASSERT_TRUE(mark_queue_job_failed_terminal(services_, "j1", "other", "nope"));
  EXPECT_EQ(scalar<std::string>("SELECT state FROM ingestion_jobs WHERE id = 'j1'"), "running");
  ASSERT_TRUE(
      mark_queue_job_failed_terminal(services_, "j1", "w1", "Invalid ingestion options payload"));
  // Joining NULL with || makes the whole result NULL, so the released owner is read through
  // COALESCE and appears as '-'.
  EXPECT_EQ(scalar<std::string>("SELECT state || '|' || last_error || '|' || "
                                "COALESCE(lease_owner, '-') FROM ingestion_jobs WHERE id = 'j1'"),
            "failed|Invalid ingestion options payload|-");
}

}  // namespace
}  // namespace zarvo::ingestion::worker
