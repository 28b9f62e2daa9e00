/*
 * Checks the text forms used to show strings, paths, optionals and durations for debugging. Tables
 * pair an input with the exact text expected. Strings and paths share most escapes but differ for
 * apostrophes and for bytes that are not UTF-8, so each has its own table.
 */
#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

using std::chrono::nanoseconds;

TEST(DebugQuote, EscapesLikeStringDebug) {
  struct Case {
    std::string_view input;
    const char* expected;
  };
  // The row with a NUL gives its length, since a plain literal would end at that byte. The last
  // literal is split because "\xffb" would be read as one hex escape.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"tab\there", R"("tab\there")"},
      {std::string_view("\r\0\\", 3), R"("\r\0\\")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f\x01", R"("\u{7f}\u{1}")"},
      {"h\u00e9llo \u4e2d\u6587 \U0001F600", "\"h\u00e9llo \u4e2d\u6587 \U0001F600\""},
      {"a\u00a0b", R"("a\u{a0}b")"},
      {"\u200b\u2028\u3000\ufeff", R"("\u{200b}\u{2028}\u{3000}\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\ue000", R"("\u{e000}")"},
      {"\u0378", R"("\u{378}")"},
      {"a\xff" "b", "\"a\uFFFDb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.input), c.expected) << c.expected;
}

TEST(DebugPath, QuotesEscapesApostropheAndShowsRawBytes) {
  struct Case {
    std::string input;
    const char* expected;
  };
  // Unlike debug_quote, a path escapes the apostrophe and shows invalid bytes one by one: the
  // cut-off sequence e2 82 becomes \xE2\x82 rather than a replacement character.
  const Case cases[] = {
      {"/tmp/a b/c.mp4", R"("/tmp/a b/c.mp4")"},
      {"/videos/Bob's clip.mov", R"("/videos/Bob\'s clip.mov")"},
      {"/x/\xff\xfe.mp4", R"("/x/\xFF\xFE.mp4")"},
      {"/x/\xe2\x82.mp4", R"("/x/\xE2\x82.mp4")"},
      {"/x/line\nbreak\t\"q\"", R"("/x/line\nbreak\t\"q\"")"},
      {"/caf\u00e9/\u4e2d", "\"/caf\u00e9/\u4e2d\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_path(std::filesystem::path(c.input)), c.expected) << c.expected;
  }
}

TEST(DebugOption, RendersSomeAndNone) {
  EXPECT_EQ(debug_option(std::optional<std::string>("x\"y")), R"(Some("x\"y"))");
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_option(std::optional<int>(4242)), "Some(4242)");
  EXPECT_EQ(debug_option(std::optional<uint32_t>()), "None");
  // A formatter passed as second argument renders the inner value; the Some(...) wrapping stays
  // the same.
  EXPECT_EQ(debug_option(std::optional<double>(0.5), [](double v) { return fmt::format("{}", v); }),
            "Some(0.5)");
}

TEST(DebugDuration, MatchesDurationDebugForm) {
  struct Case {
    int64_t nanos;
    const char* expected;
  };
  // The largest unit with a nonzero whole part is chosen, up to seconds, and trailing zeros of the
  // fraction go: 1000100 ns is 1.0001ms, while 999999999 ns stays in milliseconds. A negative
  // duration shows as 0ns.
  const Case cases[] = {
      {0, "0ns"},
      {10, "10ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1001, "1.001\u00b5s"},
      {100000, "100\u00b5s"},
      {1000100, "1.0001ms"},
      {1500000, "1.5ms"},
      {850300000, "850.3ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1000000001, "1.000000001s"},
      {2500000000, "2.5s"},
      {61000000000, "61s"},
      {3600123000000, "3600.123s"},
      {-5, "0ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_duration(nanoseconds(c.nanos)), c.expected);
  EXPECT_EQ(debug_duration(std::chrono::milliseconds(2500)), "2.5s");
}

}  // namespace
}  // namespace zarvo::base
