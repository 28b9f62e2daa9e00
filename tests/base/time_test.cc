/*
 * Checks conversions between SystemTime and its outside forms: RFC 3339 text, SQLite datetime text
 * and Unix counts. Most cases are built from one fixed instant, kSecs, with at() adding the
 * nanoseconds under test. Formatting is compared as exact strings and parsing as instants or exact
 * error messages, and a round trip ties the two together. Functions that read the clock have no
 * fixed answer, so they are checked by suffix, parseability, lower bound or mutual order.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

using std::chrono::nanoseconds;

// 2024-01-02T03:04:05Z
constexpr int64_t kSecs = 1704164645;

SystemTime at(int64_t secs, int64_t nanos = 0) {
  return from_unix_secs(secs) + nanoseconds(nanos);
}

TEST(Rfc3339Format, FixedAndAutoDigits) {
  struct Case {
    int64_t nanos;
    SecondsFormat format;
    const char* expected;
  };
  // Fixed widths cut digits and never round: 999999999 ns in milliseconds stays .999 instead of
  // moving to the next second. kAutoSi picks the shortest of zero, three, six or nine digits that
  // loses nothing, so 120000000 ns prints .120 and 100 ns needs all nine, .000000100.
  const Case cases[] = {
      {123456789, SecondsFormat::kSecs, "2024-01-02T03:04:05+00:00"},
      {123456789, SecondsFormat::kMillis, "2024-01-02T03:04:05.123+00:00"},
      {123456789, SecondsFormat::kMicros, "2024-01-02T03:04:05.123456+00:00"},
      {123456789, SecondsFormat::kNanos, "2024-01-02T03:04:05.123456789+00:00"},
      {0, SecondsFormat::kMillis, "2024-01-02T03:04:05.000+00:00"},
      {999999999, SecondsFormat::kMillis, "2024-01-02T03:04:05.999+00:00"},
      {0, SecondsFormat::kAutoSi, "2024-01-02T03:04:05+00:00"},
      {120000000, SecondsFormat::kAutoSi, "2024-01-02T03:04:05.120+00:00"},
      {123456000, SecondsFormat::kAutoSi, "2024-01-02T03:04:05.123456+00:00"},
      {1000, SecondsFormat::kAutoSi, "2024-01-02T03:04:05.000001+00:00"},
      {100, SecondsFormat::kAutoSi, "2024-01-02T03:04:05.000000100+00:00"},
      {123456789, SecondsFormat::kAutoSi, "2024-01-02T03:04:05.123456789+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_rfc3339(at(kSecs, c.nanos), c.format), c.expected) << c.expected;
  }
}

TEST(Rfc3339Format, CalendarEdges) {
  EXPECT_EQ(to_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
  // Before the epoch the second is floored and the fraction stays positive: -1 ms is second -1
  // plus 999 ms.
  EXPECT_EQ(to_rfc3339(from_unix_millis(-1)), "1969-12-31T23:59:59.999+00:00");
  // A century year is a leap year only when divisible by 400, so 2000 has this day.
  EXPECT_EQ(to_rfc3339(at(951782400)), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(to_rfc3339(at(4102444799, 999000000)), "2099-12-31T23:59:59.999+00:00");
}

TEST(Rfc3339Parse, AcceptsOffsetsAndFractions) {
  struct Case {
    const char* text;
    SystemTime expected;
  };
  // The offset is subtracted to reach UTC: 05:34:05+02:30 and 22:04:05-05:00 on the previous day
  // are both 03:04:05Z. Digits past the ninth are dropped, not rounded. A leap second, 23:59:60,
  // lands on the first second of the next day.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", at(kSecs)},
      {"2024-01-02T03:04:05z", at(kSecs)},
      {"2024-01-02t03:04:05+00:00", at(kSecs)},
      {"2024-01-02 03:04:05-00:00", at(kSecs)},
      {"2024-01-02T05:34:05+02:30", at(kSecs)},
      {"2024-01-01T22:04:05-05:00", at(kSecs)},
      {"2024-01-02T03:04:05.5Z", at(kSecs, 500000000)},
      {"2024-01-02T03:04:05.123+00:00", at(kSecs, 123000000)},
      {"2024-01-02T03:04:05.123456789Z", at(kSecs, 123456789)},
      {"2024-01-02T03:04:05.1234567899999Z", at(kSecs, 123456789)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2016-12-31T23:59:60Z", at(1483228800)},
  };
  for (const Case& c : cases) {
    Result<SystemTime> parsed = parse_rfc3339(c.text);
    // Stops before a failed result is dereferenced; the error text is read only when the assertion
    // fails.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339Parse, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message tells the failures apart: text that ends too soon, a wrong character, a
  // well-formed but impossible value, or text left over after a complete timestamp. An offset is
  // required and needs its colon, so +0200 is refused at the character where the colon belongs.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02T03:04", "premature end of input"},
      {"2024-01-02T03:04:05+02", "premature end of input"},
      {"2024-01-02T03:04:05+0200", "input contains invalid characters"},
      {"2024-1-02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02X03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {" 2024-01-02T03:04:05Z", "input contains invalid characters"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-00T00:00:00Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:60:00Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      // Beyond what a nanosecond time point holds.
      {"9999-12-31T23:59:59Z", "input is out of range"},
      {"1000-01-01T00:00:00Z", "input is out of range"},
      {"2024-01-02T03:04:05Z ", "trailing input"},
      {"2024-01-02T03:04:05+00:00Z", "trailing input"},
  };
  for (const Case& c : cases) {
    Result<SystemTime> parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    EXPECT_TRUE(parsed.error().is(ErrorKind::kParse));
  }
}

TEST(Rfc3339, FormattedTextReadsBackToTheSameInstant) {
  // These values make the default format use each of its widths: 0 gives no fraction, 123000000
  // three digits, 1000 six, and 7 all nine.
  for (int64_t nanos : {0, 7, 1000, 123000000, 999999999}) {
    const SystemTime t = at(kSecs, nanos);
    EXPECT_EQ(parse_rfc3339(to_rfc3339(t)).value(), t);
    EXPECT_EQ(parse_rfc3339(to_rfc3339(t, SecondsFormat::kNanos)).value(), t);
  }
  const std::string now_text = now_rfc3339(SecondsFormat::kMillis);
  EXPECT_TRUE(now_text.ends_with("+00:00")) << now_text;
  EXPECT_TRUE(parse_rfc3339(now_text).has_value()) << now_text;
}

TEST(SqliteDatetime, FormatsAndParsesTheDatetimeNowForm) {
  // This form has whole seconds only, so 999999999 ns is cut off and the second stays 05.
  EXPECT_EQ(to_sqlite_datetime(at(kSecs, 999999999)), "2024-01-02 03:04:05");
  EXPECT_EQ(parse_sqlite_datetime("2024-01-02 03:04:05").value(), at(kSecs));
  EXPECT_EQ(parse_sqlite_datetime("2024-01-02T03:04:05").value(), at(kSecs));
  EXPECT_EQ(parse_sqlite_datetime("2024-01-02 03:04:05.250").value(), at(kSecs, 250000000));
  // The text is read as UTC without saying so, and a zone suffix is rejected, even Z or +00:00.
  for (const char* bad : {"2024-01-02 03:04:05Z", "2024-01-02", "2024-01-02 03:04:05+00:00",
                          "2024-02-30 00:00:00", "yesterday"}) {
    EXPECT_FALSE(parse_sqlite_datetime(bad).has_value()) << bad;
  }
}

TEST(UnixTime, ConvertsWithFloorBeforeTheEpoch) {
  EXPECT_EQ(unix_secs(at(kSecs, 999999999)), kSecs);
  EXPECT_EQ(unix_millis(at(kSecs, 123999999)), kSecs * 1000 + 123);
  // Flooring gives -1 here, where integer division toward zero would give 0.
  EXPECT_EQ(unix_secs(from_unix_millis(-1)), -1);
  EXPECT_EQ(unix_millis(from_unix_millis(-1)), -1);
  EXPECT_EQ(from_unix_millis(kSecs * 1000), from_unix_secs(kSecs));
  EXPECT_GT(now_ms_i64(), kSecs * 1000);
  // The cast keeps both sides unsigned, since now_ms() is compared as a uint64_t.
  EXPECT_GT(now_ms(), static_cast<uint64_t>(kSecs) * 1000);
  EXPECT_GT(current_epoch_secs(), kSecs);
  // One reading of each, taken in order, agree with each other.
  const int64_t secs = current_epoch_secs();
  // Read after the seconds: 5.999 s then gives 5000 <= 5999, while the reverse order could read
  // 4999 ms, then 5 s, and fail.
  const int64_t ms = now_ms_i64();
  EXPECT_LE(secs * 1000, ms);
}

}  // namespace
}  // namespace zarvo::base
