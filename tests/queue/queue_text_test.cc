/*
 * Checks the text conversions of the queue: spec payloads brought to one canonical JSON form,
 * deferred successor specs, failure messages sorted into kinds, and the texts of enums and stats.
 * The tests hand literal input to free functions and compare exact results, so a changed key
 * order, name or log wording fails here. The spec tests also capture the console, because a
 * payload that is promoted or dropped must say so there.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/time.h"
#include "db/event_log.h"
#include "queue/queue_text.h"
#include "records/job_spec.h"

namespace zarvo::queue {
namespace {

using namespace records;

// Apart from the options, each value differs from what a promoted payload gets (fresh against
// resume, -5 against 0), so a field lost in parsing would show.
constexpr const char* kCanonical =
    R"({"filePath":"/m/a.mov","optionsJson":"{\"siglip\":true}","resetPolicy":"fresh",)"
    R"("submissionMode":"after_current","requestSource":"resume","requestedAtMs":-5})";

TEST(QueueTextTest, CanonicalForm) {
  struct Case {
    const char* payload;
    const char* canonical;
  };
  // The second payload has the keys in another order, extra spaces and an unknown key, and must
  // shrink to the same text. The last two are no specs: the whole payload becomes the options
  // string, even when it is not JSON, and the path comes from the caller.
  const Case cases[] = {
      {kCanonical, kCanonical},
      {R"( { "requestedAtMs": -5, "requestSource":"resume", "submissionMode":"after_current",
            "resetPolicy":"fresh", "optionsJson":"{\"siglip\":true}", "filePath":"/m/a.mov", "extra":1 } )",
       kCanonical},
      {R"({"siglip":true})",
       R"({"filePath":"/in/v.mp4","optionsJson":"{\"siglip\":true}","resetPolicy":"resume",)"
       R"("submissionMode":"enqueue","requestSource":"manual","requestedAtMs":0})"},
      {"not json at all",
       R"({"filePath":"/in/v.mp4","optionsJson":"not json at all","resetPolicy":"resume",)"
       R"("submissionMode":"enqueue","requestSource":"manual","requestedAtMs":0})"},
  };
  for (const auto& c : cases) {
    base::ScopedConsoleCapture console;
    auto r = canonicalize_spec_json(c.payload, "vid-1", "/in/v.mp4");
    std::string err = console.err();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.canonical);
    // The caller's path shows up only in promoted results, so finding it tells which cases must
    // log the promotion.
    bool legacy = std::string(c.canonical).find("/in/v.mp4") != std::string::npos;
    EXPECT_EQ(err, legacy ? "[IngestionQueueStore] promoting legacy options payload to canonical "
                            "spec for video vid-1\n"
                          : "");
  }
}

TEST(QueueTextTest, OptionalNextSpec) {
  base::ScopedConsoleCapture console_2;
  EXPECT_EQ(parse_optional_next_spec(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_optional_next_spec(std::string(" \n ")), std::nullopt);
  EXPECT_EQ(console_2.err(), "");
  base::ScopedConsoleCapture console_3;
  // Like a blank payload this gives no spec, but it is logged: at column 2 an "o" stands where a
  // quoted key must begin.
  EXPECT_EQ(parse_optional_next_spec(std::string("{oops")), std::nullopt);
  EXPECT_EQ(console_3.err(),
            "[IngestionQueueStore] dropping invalid deferred successor payload: key must be a "
            "string at line 1 column 2\n");
  auto spec = parse_optional_next_spec(std::string(kCanonical));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->file_path, "/m/a.mov");
}

TEST(QueueTextTest, FailureKinds) {
  // Matching ignores case, and the order of the checks counts: "no such file after timeout" fits
  // two kinds and must come out as timeout.
  const std::pair<const char*, const char*> cases[] = {
      {"Operation TIMED OUT after 30s", "timeout"},
      {"ffprobe timeout", "timeout"},
      {"Permission denied (os error 13)", "permission"},
      {"Access Denied", "permission"},
      {"No such file or directory (os error 2)", "missing_file"},
      {"model not found", "missing_file"},
      {"Connection reset by peer", "network"},
      {"source unavailable", "network"},
      {"Stale file handle (os error 116)", "io"},
      {"I/O failure", "io"},
      {"disk full", "unknown"},
      {"no such file after timeout", "timeout"},
      {"", "unknown"},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(normalize_failure_kind(message), kind) << message;
}

TEST(QueueTextTest, EnumTexts) {
  EXPECT_EQ(event_text(QueueFailureDisposition::kRetryable), "retryable");
  EXPECT_EQ(event_text(QueueFailureDisposition::kTerminal), "terminal");
  EXPECT_EQ(debug_name(QueueFailureDisposition::kTerminal), "Terminal");
  EXPECT_EQ(text_of(QueueJobState::kCanceled), "canceled");
  EXPECT_EQ(parse_queue_job_state("leased"), QueueJobState::kLeased);
  EXPECT_EQ(debug_name(QueueSubmitOutcome::kUpdatedDeferred), "UpdatedDeferred");
  EXPECT_EQ(db::stored_text(db::ObservabilityEventSeverity::kWarning), "warning");
  EXPECT_EQ(db::debug_name(db::ObservabilityEventCategory::kIngestion), "Ingestion");
  // Six different counts make swapped fields visible, and a missing age must be written as null,
  // not left out.
  QueueStats stats{1, 2, 3, 4, 5, 6, std::nullopt};
  EXPECT_EQ(to_json_value(stats).dump(),
            R"({"queued":1,"paused":2,"leased":3,"running":4,"retrying":5,"failedRecent":6,)"
            R"("oldestQueuedAgeSeconds":null})");
  // A clock that counted seconds would give a number about a thousand times smaller and fail.
  EXPECT_GT(base::now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace zarvo::queue
