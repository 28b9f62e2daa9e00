// Transfers from the loopback hub: events, retries, the stall watchdog,
// resume after a cut, cancellation and the URL checks.
#include <future>

#include "base/log.h"
#include "model_store/hub_url.h"
#include "model_store/provisioning_events.h"
#include "test_support.h"

namespace zarvo::model_store::testing {
namespace {

// Runs download_file against a loopback hub whose answers are scripted with plan(), then checks
// what was recorded: events in the sink, request counts and Range values at the hub, and the files
// on disk. A plan is set before the download starts, because each attempt takes the next entry and
// attempts beyond the plan are served normally. Waiting happens on the fixture's clock: several
// tests put a ClockDriver on it, while the stall test advances it by hand to look between two
// steps. The last two tests use the fixture's file system to cut copies short or deny steps of the
// final swap.
constexpr char kVision[] = "vision-test/model.gguf";

TEST(Transfer, EventsOfASuccessfulTransfer) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  auto manager = f.manager();
  concurrency::CancelToken token;
  Status done = manager.download_file(f.url(kVision), kVision, f.models_dir(), token);
  ASSERT_TRUE(done) << done.error().message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both files.
  EXPECT_TRUE(read_file(f.target(kVision)) == f.files.content[kVision]);
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"downloading"}));

  const auto progress = f.sink->events_named("provisioning-download-progress");
  // Four is the minimum the checks below need: the first event at zero and the three closing ones
  // at full size.
  ASSERT_GE(progress.size(), 4u);
  const std::uint64_t total = f.files.content[kVision].size();
  EXPECT_EQ(progress.front().payload["downloaded"], 0);
  EXPECT_EQ(progress.front().payload["total"], total);
  EXPECT_EQ(progress.front().payload["filename"], kVision);
  // At least 51,200 bytes apart until completion; then completion, finish
  // and the event after the swap all carry the full size.
  for (std::size_t i = 1; i + 3 < progress.size(); ++i) {
    // The bound i + 3 < size leaves the last three events to the next loop. With six events this
    // one checks 1 and 2, the next one 3, 4 and 5.
    const auto now = progress[i].payload["downloaded"].get<std::uint64_t>();
    const auto before = progress[i - 1].payload["downloaded"].get<std::uint64_t>();
    EXPECT_GE(now - before, kProgressEventStepBytes) << i;
    EXPECT_LT(now, total);
  }
  // The unsigned subtraction cannot wrap, because the assertion above ensures at least four
  // events.
  for (std::size_t i = progress.size() - 3; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].payload["downloaded"], total);
    EXPECT_EQ(progress[i].payload["total"], total);
  }
  // The hub's cached copy is gone after the swap; no part file is left.
  for (const auto& entry : fs::recursive_directory_iterator(f.models_dir())) {
    // The recursive walk also yields the folders on the way to the target, which are not
    // leftovers.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path(), f.target(kVision));
  }
  EXPECT_GE(f.metrics->count("vision-test"), 2);
}

TEST(Transfer, RetriesTwiceThenSucceeds) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // Two failures for three attempts: the third finds the plan used up and gets the file.
  f.hub.plan({LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail});
  auto manager = f.manager();
  // Read from the fixture's clock, so the difference further down measures the pauses on that
  // clock and not the real running time.
  const auto started = f.clock->now();
  Status done =
      manager.download_file(f.url(kVision), kVision, f.models_dir(), concurrency::CancelToken());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"downloading", "retrying#1", "retrying#2"}));
  const auto statuses = f.sink->events_named("provisioning-status");
  // Index 0 is "downloading", so retry n sits at index n. The announced delay grows from 1 s to 2
  // s.
  EXPECT_EQ(statuses[1].payload["nextRetryDelaySec"], 1);
  EXPECT_EQ(statuses[2].payload["nextRetryDelaySec"], 2);
  EXPECT_TRUE(statuses[1].payload["error"].get<std::string>().starts_with(
      "Download failed for vision-test/model.gguf: "));
  // The two pauses add up to 1 + 2 = 3 s, which shows that the announced delays are really waited
  // for.
  EXPECT_GE(f.clock->now() - started, std::chrono::seconds(3));
  EXPECT_EQ(f.hub.requests(), 3);
}

TEST(Transfer, ThreeFailuresEndWithAnErrorEvent) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // The third failure uses up the last attempt, so it is reported as error#3 and no further retry
  // is announced.
  f.hub.plan({LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail});
  auto manager = f.manager();
  Status done =
      manager.download_file(f.url(kVision), kVision, f.models_dir(), concurrency::CancelToken());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("Download failed for vision-test/model.gguf"));
  EXPECT_EQ(f.statuses(),
            (std::vector<std::string>{"downloading", "retrying#1", "retrying#2", "error#3"}));
  // Index 3 follows "downloading" and two retries. The event must carry the same text that the
  // caller gets back.
  EXPECT_EQ(f.sink->events_named("provisioning-status")[3].payload["error"],
            done.error().message());
  EXPECT_FALSE(fs::exists(f.target(kVision)));
}

TEST(Transfer, StallWatchdogEndsTheAttemptBetween45And46Point5Seconds) {
  StoreFixture f;
  f.hub.plan({LoopbackHub::Mode::kStall});
  auto manager = f.manager();
  // The download blocks until the clock moves, so it runs on its own thread while the test thread
  // moves the time.
  auto result = std::async(std::launch::async, [&] {
    return manager.download_file(f.url(kVision), kVision, f.models_dir(),
                                 concurrency::CancelToken());
  });
  // The request must hang at the hub and something must be sleeping on the clock before time
  // moves. Otherwise the advance could happen before the attempt has begun to wait.
  ASSERT_TRUE(f.hub.wait_for_stalled(1));
  f.clock->wait_for_sleepers(1);
  // Just short of the 45 s limit, so the attempt must still be running afterwards.
  f.clock->advance(std::chrono::milliseconds(44900));
  // A pause in real time gives the worker a chance to send an event too early. Waiting for a
  // sleeper again then shows that the attempt went back to waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.clock->wait_for_sleepers(1);
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"downloading"}));

  f.clock->advance(std::chrono::milliseconds(1600));  // 46.5 s in all
  // Waits for the second status event. Index 0 is "downloading", so the retry with the stall
  // message is at index 1.
  auto retrying = f.sink->wait_for("provisioning-status", 2, std::chrono::seconds(20));
  ASSERT_TRUE(retrying);
  EXPECT_EQ((*retrying)[1].payload["error"],
            "Download stalled for vision-test/model.gguf after 45s without progress");
  // The pause before the second attempt, which succeeds.
  f.clock->wait_for_sleepers(1);
  // Exactly the 1 s delay of the first retry. The plan held a single stall, so the second attempt
  // is served normally.
  f.clock->advance(std::chrono::seconds(1));
  Status done = result.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(f.hub.requests(), 2);
}

TEST(Transfer, ResumesACutTransferWithRange) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  f.hub.plan({LoopbackHub::Mode::kTruncate});
  auto manager = f.manager();
  Status done =
      manager.download_file(f.url(kVision), kVision, f.models_dir(), concurrency::CancelToken());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(read_file(f.target(kVision)) == f.files.content[kVision]);
  const auto ranges = f.hub.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  // The first request asks for the whole file and so carries no Range.
  EXPECT_EQ(ranges[0], "");
  EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  // A range from byte 0 would be a restart. Any other start means that bytes of the cut transfer
  // were kept, and the content check above shows that the two pieces fit together.
  EXPECT_NE(ranges[1], "bytes=0-");
}

TEST(Transfer, CancellationReturnsWithoutStatusEvents) {
  StoreFixture f;
  // No ClockDriver here: the clock stands still, so the stall watchdog cannot end the attempt
  // before the cancellation does.
  f.hub.plan({LoopbackHub::Mode::kStall});
  auto manager = f.manager();
  concurrency::CancelToken token;
  auto result = std::async(std::launch::async, [&] {
    return manager.download_file(f.url(kVision), kVision, f.models_dir(), token);
  });
  // Cancelling only once the request hangs means that the token has to break a transfer in
  // progress, not one that has yet to start.
  ASSERT_TRUE(f.hub.wait_for_stalled(1));
  token.cancel();
  Status done = result.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Download cancelled");
  // A cancelled download adds neither a retry nor an error event to the first status.
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"downloading"}));
  // The hub lets go of the held request only after the download has returned, so the return cannot
  // have depended on the hub answering.
  f.hub.release_stalls();
}

TEST(Transfer, UrlErrorsAreReportedOnceAndNeverRetried) {
  StoreFixture f;
  const std::string port = std::to_string(f.hub.port());
  const std::string base = f.hub.endpoint() + "/owner/models/resolve/" + kRevision;
  struct Case {
    std::string url;
    std::string prefix;
  };
  // The first three rows have the wrong scheme or host name; localhost is refused even though it
  // is the same machine. The fourth is no URL at all. The others have the right host but a wrong
  // path: no file part, blob in place of resolve, an empty file name, or steps up to a parent
  // folder.
  const std::vector<Case> cases = {
      {"http://localhost:" + port + "/owner/models/resolve/r/x.bin", "Unsupported download host"},
      {"https://127.0.0.1:" + port + "/owner/models/resolve/r/x.bin", "Unsupported download host"},
      {"ftp://127.0.0.1:" + port + "/owner/models/resolve/r/x.bin", "Unsupported download host"},
      {"not a url", "Invalid Hugging Face URL"},
      {f.hub.endpoint() + "/owner/models/resolve/r", "Unsupported Hugging Face URL format"},
      {f.hub.endpoint() + "/owner/models/blob/r/x.bin", "Unsupported Hugging Face URL format"},
      {base + "/", "Unsupported Hugging Face URL format"},
      {base + "/../../escape.bin", "Unsupported Hugging Face URL format"},
  };
  auto manager = f.manager();
  for (const Case& c : cases) {
    // The manager and sink serve all the rows, so old events are dropped to leave only those of
    // this URL.
    f.sink->clear();
    Status done =
        manager.download_file(c.url, "x/x.bin", f.models_dir(), concurrency::CancelToken());
    ASSERT_FALSE(done) << c.url;
    EXPECT_TRUE(done.error().message().starts_with(c.prefix)) << done.error().message();
    // The plain "error" carries no attempt number, unlike "error#3" after failed transfers.
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"downloading", "error"})) << c.url;
  }
  EXPECT_EQ(f.hub.requests(), 0);
  // Calls the parser directly to check the part of the message after the prefix, which tells the
  // user what is missing.
  EXPECT_NE(parse_hf_url(base + "/", f.hub.endpoint()).error().message().find("missing file path"),
            std::string::npos);
  EXPECT_NE(parse_hf_url(f.hub.endpoint() + "/a/b/c", f.hub.endpoint())
                .error()
                .message()
                .find("Expected / Attendu: " + f.hub.endpoint() + "/<repo>/resolve/<revision>/<file>"),
            std::string::npos);
  // The repository is the two segments before /resolve/, the revision is the single segment after
  // it, and the file path keeps its own slashes.
  auto parsed = parse_hf_url(base + "/dir/file.bin", f.hub.endpoint());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->repo_id, "owner/models");
  EXPECT_EQ(parsed->revision, kRevision);
  EXPECT_EQ(parsed->path, "dir/file.bin");
}

TEST(Transfer, UnsafeFileNamesAreRefusedBeforeAnyPathIsJoined) {
  StoreFixture f;
  auto manager = f.manager();
  // The names cover a leading parent step, an absolute path, parent steps further in, an empty
  // segment and an empty name.
  for (const char* name : {"../escape.bin", "/etc/escape.bin", "a/../../b.bin", "a//b.bin", ""}) {
    // The URL is a valid one, so only the name can be the reason for the refusal.
    Status done = manager.download_file(f.url(kVision), name, f.models_dir(),
                                        concurrency::CancelToken());
    ASSERT_FALSE(done) << name;
    EXPECT_TRUE(done.error().message().starts_with("Unsafe model file name")) << name;
  }
  EXPECT_EQ(f.hub.requests(), 0);
  EXPECT_FALSE(fs::exists(f.dir / "data" / "escape.bin"));
}

TEST(Transfer, ShortCopyRemovesThePartFile) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // The transfer itself succeeds, but the copy to the target's folder ends after 100 bytes. The
  // size check has to notice this before the swap.
  f.fs->truncate_copies_to(100);
  auto manager = f.manager();
  Status done =
      manager.download_file(f.url(kVision), kVision, f.models_dir(), concurrency::CancelToken());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            fmt::format("Download incomplete for {} (expected {} bytes, got 100 bytes)", kVision,
                        f.files.content[kVision].size()));
  // directory_iterator throws on a missing folder, so the loop also depends on the target's folder
  // having been created.
  for (const auto& entry : fs::directory_iterator(f.target(kVision).parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

TEST(Transfer, DeniedSwapStepsAreRetriedOnTheClock) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  base::ScopedLogCapture logs;
  auto manager = f.manager();
  // Three denied copies, then success.
  f.fs->deny(DenyingFileSystem::Op::kPlace, f.target(kVision).parent_path(), 3);
  Status done =
      manager.download_file(f.url(kVision), kVision, f.models_dir(), concurrency::CancelToken());
  ASSERT_TRUE(done) << done.error().message();
  // Each denied copy logs one warning with this prefix, so the count equals the three denials set
  // above.
  int copy_warnings = 0;
  for (const auto& m : logs.sink().messages()) copy_warnings += m.starts_with("[ModelManager] Access Denied copying");
  EXPECT_EQ(copy_warnings, 3);

  // Removal and rename denied ten times each: reported complete, the old
  // file stays and no part file is left behind.
  write_file(f.target(kVision), "old");
  // A count of -1 outlasts the ten tries, so neither removal nor rename ever succeeds.
  f.fs->deny(DenyingFileSystem::Op::kRemove, f.target(kVision), -1);
  f.fs->deny(DenyingFileSystem::Op::kRename, f.target(kVision), -1);
  // The first download has already renamed its part file to this target, so the later check uses
  // the difference.
  const int renames_before = f.fs->calls(DenyingFileSystem::Op::kRename, f.target(kVision));
  done = manager.download_file(f.url(kVision), kVision, f.models_dir(), concurrency::CancelToken());
  ASSERT_TRUE(done) << done.error().message();
  // No baseline is needed here: during the first download there was no old file to remove, so the
  // total is just these ten tries.
  EXPECT_EQ(f.fs->calls(DenyingFileSystem::Op::kRemove, f.target(kVision)), 10);
  EXPECT_EQ(f.fs->calls(DenyingFileSystem::Op::kRename, f.target(kVision)) - renames_before, 10);
  EXPECT_EQ(read_file(f.target(kVision)), "old");
  for (const auto& entry : fs::directory_iterator(f.target(kVision).parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

}  // namespace
}  // namespace zarvo::model_store::testing
