/*
 * Checks that the ASCII helpers change, compare and trim by ASCII rules alone and leave bytes from
 * 0x80 up as they are.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

TEST(AsciiTest, LowerCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("MiXeD 123_Ä\xff"), "mixed 123_Ä\xff");
  std::string s = "ABC";
  make_ascii_lower(s);
  EXPECT_EQ(s, "abc");
  // '@' and '[' are the neighbours of 'A' and 'Z', so an off-by-one in the range check shows here.
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_TRUE(is_ascii_alnum('q'));
  EXPECT_FALSE(is_ascii_alnum('_'));
  EXPECT_FALSE(is_ascii_alnum('\xc3'));
}

TEST(AsciiTest, CaseInsensitiveEqualityAndTrimming) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"NULL", "null", true}, {"Infinity", "INFINITY", true}, {"", "", true},
      {"abc", "abcd", false}, {"\xc3\x84", "\xc3\xa4", false}, {"@", "`", false},
  };
  // "@" and "`", like the last bytes of Ä and ä, differ just by the case bit 0x20, yet must not
  // compare equal.
  for (const auto& c : cases) EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;

  EXPECT_EQ(trim_ascii(" \t\n\v\f\rword x\r\n"), "word x");
  EXPECT_EQ(trim_ascii(" \t "), "");
  // Unicode white space is not ASCII blank.
  EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

}  // namespace
}  // namespace zarvo::base
