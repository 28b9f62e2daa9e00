/*
 * Pins the text form of a job spec: a spec that is read and written again must give the same
 * bytes, and bad input must give exact reader messages with line and column.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/job_spec.h"

namespace zarvo::records {
namespace {

using ::testing::HasSubstr;

// optionsJson holds JSON as an escaped string: reading removes one level of escaping and
// serialize() puts it back. Key order and spacing here must match the writer exactly.
constexpr const char* kCanonical =
    R"({"filePath":"/m/a.mov","optionsJson":"{\"siglip\":true}","resetPolicy":"fresh",)"
    R"("submissionMode":"after_current","requestSource":"resume","requestedAtMs":-5})";

TEST(JobSpecTest, RoundTripIsByteStable) {
  auto spec = parse_job_spec(kCanonical);
  ASSERT_TRUE(spec) << spec.error().message();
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
  // Reading stops at the first bad value, so the Fresh case reports the variant though later
  // fields are absent too. Column 56 is the closing quote of "Fresh"; column 102 is the final
  // brace, where a missing field becomes known.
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

}  // namespace
}  // namespace zarvo::records
