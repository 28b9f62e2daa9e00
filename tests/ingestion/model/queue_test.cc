/*
 * Pins the text forms that the ingestion queue stores and reports: job specs, deferred successors,
 * failure kinds, redacted messages and enum names. A job spec has one canonical JSON form, which
 * parsing and serializing must reproduce byte for byte, and older payloads are turned into that
 * form with a line on stderr. The expected strings are exact, down to the column numbers in error
 * messages, so a change of wording or key order fails here.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "ingestion/model/job_spec.h"
#include "ingestion/model/queue_text.h"

namespace zarvo::ingestion::model {
namespace {

using ::testing::HasSubstr;

// Key order and the lack of spaces are part of the expectation. The options are JSON text held
// inside a JSON string, hence the escaped quotes, and the negative time shows that the field is
// signed.
constexpr const char* kCanonical =
    R"({"filePath":"/m/a.mov","optionsJson":"{\"siglip\":true}","resetPolicy":"fresh",)"
    R"("submissionMode":"after_current","requestSource":"resume","requestedAtMs":-5})";

TEST(JobSpecTest, RoundTripIsByteStable) {
  auto spec = parse_job_spec(kCanonical);
  ASSERT_TRUE(spec) << spec.error().message();
  // Parsing removes one level of escaping only: the options stay text and are not read as an
  // object.
  EXPECT_EQ(spec->options_json, R"({"siglip":true})");
  EXPECT_EQ(spec->reset_policy, IngestionResetPolicy::kFresh);
  EXPECT_EQ(spec->request_source, IngestionRequestSource::kResume);
  EXPECT_EQ(spec->requested_at_ms, -5);
  EXPECT_EQ(spec->serialize(), kCanonical);
}

TEST(JobSpecTest, ReaderErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Columns count from 1. The missing field is reported at the closing brace, column 102, an
  // unknown variant at the closing quote of its value, and the wrong type at the 3 in column 19.
  // Reading stops at the first error, so the second case names the variant and not the fields it
  // lacks. Variants are case-sensitive.
  const Case cases[] = {
      {R"({"filePath":"a","optionsJson":"{}","resetPolicy":"fresh","submissionMode":"enqueue","requestedAtMs":1})",
       "missing field `requestSource` at line 1 column 102"},
      {R"({"filePath":"a","optionsJson":"{}","resetPolicy":"Fresh"})",
       "unknown variant `Fresh`, expected `fresh` or `resume` at line 1 column 56"},
      {R"({"requestSource":"Manual"})",
       "unknown variant `Manual`, expected one of `manual`, `source_resync`, `source_policy`, "
       "`source_recovery`, `maintenance`, `resume` at line 1 column 25"},
      {R"({"submissionMode":3})",
       "expected value at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = parse_job_spec(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(QueueTextTest, CanonicalForm) {
  struct Case {
    const char* payload;
    const char* canonical;
  };
  // A complete spec is written again in the fixed key order, without its spaces and its unknown
  // key "extra". Other payloads, even ones that are not JSON, become the options text of a new
  // spec with the given file path and the defaults resume, enqueue, manual and 0.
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
    testing::internal::CaptureStderr();
    auto r = canonicalize_spec_json(c.payload, "vid-1", "/in/v.mp4");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.canonical);
    // Only the promoted specs contain the fallback path, since the complete ones name /m/a.mov.
    // That tells the cases that must log from those that must stay silent.
    bool legacy = std::string(c.canonical).find("/in/v.mp4") != std::string::npos;
    EXPECT_EQ(err, legacy ? "[IngestionQueueStore] promoting legacy options payload to canonical "
                            "spec for video vid-1\n"
                          : "");
  }
}

// No payload and a blank one are normal and silent. A broken one also gives no spec, but leaves a
// line on stderr, so a lost successor can be traced.
TEST(QueueTextTest, OptionalNextSpec) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_optional_next_spec(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_optional_next_spec(std::string(" \n ")), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Reading the captured text ended the first capture, so a new one is needed before the call that
  // logs.
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_optional_next_spec(std::string("{oops")), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[IngestionQueueStore] dropping invalid deferred successor payload: key must be a "
            "string at line 1 column 2\n");
  auto spec = parse_optional_next_spec(std::string(kCanonical));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->file_path, "/m/a.mov");
}

TEST(QueueTextTest, FailureKinds) {
  // Matching ignores case, and the order of the checks matters: "no such file after timeout" fits
  // two kinds and must give timeout. "disk full" belongs to none of the kinds and gives unknown,
  // as does the empty message.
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

TEST(QueueTextTest, Redaction) {
  // A path is recognized at the start of the text or after a space, tab, newline, quote or
  // bracket, but not inside a word: "file=/tmp/x" and "abc/def" stay whole. The punctuation after
  // a path is kept, so "/c;d" loses only "/c". Drive-letter and share paths count too, and
  // non-ASCII bytes pass through unbroken.
  const std::pair<const char*, const char*> cases[] = {
      {"failed to open /Users/me/a.mov: denied", "failed to open <redacted-path>: denied"},
      {"/tmp/x at start", "<redacted-path> at start"},
      {"file=/tmp/x", "file=/tmp/x"},
      {"abc/def", "abc/def"},
      {R"(open ("C:\Media\clip.mov") failed)", R"(open ("<redacted-path>") failed)"},
      {R"(share \\nas\media\a.mov, retry)", "share <redacted-path>, retry"},
      {"two '/a/b' and [/c;d]", "two '<redacted-path>' and [<redacted-path>;d]"},
      {"tab\t/var/log/x\nnext /y", "tab\t<redacted-path>\nnext <redacted-path>"},
      {"C:\\at\\start", "<redacted-path>"},
      {"no paths here", "no paths here"},
      {"caf\xC3\xA9 /\xC3\xA9t\xC3\xA9/x", "caf\xC3\xA9 <redacted-path>"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redact_sensitive_paths(text), redacted) << text;
}

// One value can have two texts, such as "terminal" for events and "Terminal" for debugging.
// Swapping the two functions would change what gets written.
TEST(QueueTextTest, EnumTexts) {
  EXPECT_EQ(event_text(QueueFailureDisposition::kRetryable), "retryable");
  EXPECT_EQ(event_text(QueueFailureDisposition::kTerminal), "terminal");
  EXPECT_EQ(debug_name(QueueFailureDisposition::kTerminal), "Terminal");
  EXPECT_EQ(text_of(QueueJobState::kCanceled), "canceled");
  EXPECT_EQ(parse_queue_job_state("leased"), QueueJobState::kLeased);
  EXPECT_EQ(debug_name(QueueSubmitOutcome::kUpdatedDeferred), "UpdatedDeferred");
  EXPECT_EQ(text_of(ObservabilityEventSeverity::kWarning), "warning");
  // Six different numbers reveal a swapped pair of counters, and an unknown age must appear as
  // null instead of being left out.
  QueueStats stats{1, 2, 3, 4, 5, 6, std::nullopt};
  EXPECT_EQ(to_json_value(stats).dump(),
            R"({"queued":1,"paused":2,"leased":3,"running":4,"retrying":5,"failedRecent":6,)"
            R"("oldestQueuedAgeSeconds":null})");
  // A lower bound in milliseconds: a clock counting seconds would return a value about a thousand
  // times smaller and fail.
  EXPECT_GT(base::now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace zarvo::ingestion::model
