/*
 * Checks the case mapping, trimming, character class and UTF-8 functions of base/unicode.h against
 * tables of literal input and expected output. Most tests loop over a local Case array and stream
 * the input or limit into the failure message, so a broken row can be found without a debugger.
 * The UTF-8 tests share kMixed, whose characters take 1, 2, 3 and 4 bytes, so character and byte
 * positions drift apart after the first. Ill-formed input is expected to give U+FFFD or a
 * shortened slice, not an error.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

TEST(CaseMapping, LowerUsesFullMappingWithFinalSigma) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Lowercasing depends on context: a capital sigma that ends a word becomes ς, while a lone Σ has
  // no letter before it and becomes σ. The result may also grow, as İ turns into i plus a
  // combining dot. The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD. Its literal is
  // split because a hex escape would otherwise swallow the following B as another digit.
  const Case cases[] = {
      {"HELLO World", "hello world"},
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ ΣΑΣ.", "σας σας."},
      {"Σ", "σ"},
      {"İ", "i\u0307"},
      {"I", "i"},
      {"ǅ", "ǆ"},
      {"ẞ", "ß"},
      {"ÅNGSTRÖM 42", "ångström 42"},
      {"", ""},
      {"A\xff" "B", "a\uFFFDb"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(CaseMapping, UpperExpandsSpecialCases) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Uppercasing may yield more characters than it reads, so callers can't reuse the input's
  // length: ß gives SS and the single ligature ﬁ gives FI. Both σ and ς map to Σ, which means
  // lowering and raising a word need not restore the same bytes.
  const Case cases[] = {
      {"ß", "SS"},
      {"straße", "STRASSE"},
      {"ﬁx", "FIX"},
      {"ŉ", "ʼN"},
      {"i", "I"},
      {"οδος", "ΟΔΟΣ"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_upper(c.input), c.expected) << c.input;
}

TEST(Trim, StripsWhiteSpacePropertyOnly) {
  struct Case {
    const char* input;
    const char* both;
    const char* start;
    const char* end;
  };
  // The columns hold the input, then the results of trimming both ends, the start and the end.
  // U+3000, U+0085, U+00A0 and U+2028 have the White_Space property and are removed. The zero
  // width space U+200B and the byte order mark U+FEFF lack it and must survive. Inner blanks stay,
  // as in " a b ".
  const Case cases[] = {
      {"  hi  ", "hi", "hi  ", "  hi"},
      {"\u3000hi\u0085", "hi", "hi\u0085", "\u3000hi"},
      {"\t\n\v\f\r x \u00A0\u2028", "x", "x \u00A0\u2028", "\t\n\v\f\r x"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
      {" \u3000 ", "", "", ""},
      {"", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.both) << c.input;
    EXPECT_EQ(trim_start(c.input), c.start) << c.input;
    EXPECT_EQ(trim_end(c.input), c.end) << c.input;
  }
}

TEST(CharClasses, FollowUnicodeProperties) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric, whitespace;
  };
  // The classes are not exclusive: Ⅻ is both alphabetic and numeric, while an underscore, a hyphen
  // and an emoji belong to none of the three. Numeric is wider than decimal digits, since ½ and ²
  // count too.
  const Case cases[] = {
      {U'a', true, false, false},     {U'Z', true, false, false},
      {U'é', true, false, false},     {U'中', true, false, false},
      {U'\u0345', true, false, false},  // combining mark with the Alphabetic property
      {U'5', false, true, false},     {U'\u0663', false, true, false},  // Arabic-Indic three
      {U'Ⅻ', true, true, false},      // letter number: both
      {U'½', false, true, false},     {U'²', false, true, false},
      {U'_', false, false, false},    {U'-', false, false, false},
      {U' ', false, false, true},     {U'\u0085', false, false, true},
      {U'\u3000', false, false, true}, {U'\u200B', false, false, false},
      {U'😀', false, false, false},
  };
  for (const Case& c : cases) {
    // The cast makes a failure print the code point as a hex number, because C++20 deletes stream
    // output of char32_t on narrow streams.
    const auto cp = static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << cp;
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << cp;
    // Alphanumeric has no column of its own, as it must equal the union of the first two.
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric) << std::hex << cp;
    EXPECT_EQ(is_whitespace(c.c), c.whitespace) << std::hex << cp;
  }
}

// One, two, three and four byte characters: 10 bytes, 4 characters.
constexpr std::string_view kMixed = "a\u00e9\u4e2d\U0001F600";

TEST(Utf8, DecodesAndCountsCharacters) {
  EXPECT_EQ(code_points(kMixed), (std::vector<char32_t>{U'a', U'é', U'中', U'😀'}));
  EXPECT_EQ(char_count(kMixed), 4u);
  EXPECT_EQ(char_count(""), 0u);
  std::string encoded;
  // Decoding and then appending each character must rebuild the same bytes, which ties code_points
  // and append_utf8 together.
  for (char32_t c : code_points(kMixed)) append_utf8(encoded, c);
  EXPECT_EQ(encoded, kMixed);
  EXPECT_EQ(encode_utf8(U'\U0010FFFF'), "\xf4\x8f\xbf\xbf");
  // A surrogate is not a Unicode scalar value and has no UTF-8 form, so the encoder writes U+FFFD
  // in its place.
  EXPECT_EQ(encode_utf8(char32_t{0xD800}), "\uFFFD");
}

TEST(Utf8, DecodeSkipsTheMaximalIllFormedSubpart) {
  // E2 announces three bytes and 82 is a fitting second one, but 'a' can't be the third. The two
  // bytes are skipped as one unit, leaving pos at 2, so that 'a' is still decoded by the next
  // call.
  const std::string_view text = "\xe2\x82" "a";
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8(text, pos), std::nullopt);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decode_utf8(text, pos), U'a');
  EXPECT_EQ(pos, 3u);
  // The truncated four-byte sequence counts as one character and 'a' as the second.
  EXPECT_EQ(char_count("\xf0\x9f\x98" "a"), 2u);
}

TEST(Utf8, PrefixByCharactersAndByBytes) {
  struct Case {
    std::size_t limit;
    std::string_view by_chars;
    std::string_view by_bytes;
  };
  // Characters of kMixed end at bytes 1, 3, 6 and 10. A byte limit inside a character rounds down
  // to the last end: 5 gives 3 bytes and 9 gives 6. A limit past the end returns the whole text
  // for both functions.
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\u00e9", "a"},
      {3, "a\u00e9\u4e2d", "a\u00e9"},
      {5, kMixed, "a\u00e9"},
      {6, kMixed, "a\u00e9\u4e2d"},
      {9, kMixed, "a\u00e9\u4e2d"},
      {10, kMixed, kMixed},
      {100, kMixed, kMixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix_chars(kMixed, c.limit), c.by_chars) << c.limit;
    EXPECT_EQ(prefix_bytes(kMixed, c.limit), c.by_bytes) << c.limit;
  }
}

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string_view input;
    bool valid;
    std::string_view lossy;
  };
  // The number of U+FFFD marks follows how far a sequence was still well formed. E2 82 and F0 90
  // 80 are proper beginnings, so each becomes one mark. C0 can't start a character, and A0 can't
  // follow ED nor 90 follow F4, so there each byte gets its own mark.
  const Case cases[] = {
      {"", true, ""},
      {kMixed, true, kMixed},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
      {"a\xff" "b", false, "a\uFFFDb"},
      {"\x80", false, "\uFFFD"},
      {"\xe2\x82", false, "\uFFFD"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},              // overlong '/'
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"Hello \xf0\x90\x80World", false, "Hello \uFFFDWorld"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(from_utf8_lossy(c.input), c.lossy);
  }
}

// A slice of a longer byte stream loses only the bytes of the characters
// its edges cut through; ill-formed bytes elsewhere stay for U+FFFD.
TEST(UnicodeTest, CutOffCharactersAtTheEdges) {
  // Only a valid lead byte with too few followers counts as cut off at the end, so FF and a lone
  // 80 stay there. At the start, up to three continuation bytes can be the rest of a cut
  // character. Four cannot, since a character has at most three of them, and that input is left
  // whole.
  const struct {
    std::string_view input;
    std::string_view without_end;
    std::string_view without_start;
  } cases[] = {
      {"hello", "hello", "hello"},
      {"ab\xc3", "ab", "ab\xc3"},
      {"ab\xe2\x82", "ab", "ab\xe2\x82"},
      {"ab\xf0\x90\x80", "ab", "ab\xf0\x90\x80"},
      {"ab\xff", "ab\xff", "ab\xff"},
      {"ab\x80", "ab\x80", "ab\x80"},
      {"\x80", "\x80", ""},
      {"\xa9hi", "\xa9hi", "hi"},
      {"\x82\xac!", "\x82\xac!", "!"},
      {"\x80\x80\x80\x80" "a", "\x80\x80\x80\x80" "a", "\x80\x80\x80\x80" "a"},
      {"\xc3hi", "\xc3hi", "\xc3hi"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so ill-formed input stays readable in the failure message.
    EXPECT_EQ(without_cut_off_end(c.input), c.without_end) << ::testing::PrintToString(std::string(c.input));
    EXPECT_EQ(without_cut_off_start(c.input), c.without_start) << ::testing::PrintToString(std::string(c.input));
  }
}

}  // namespace
}  // namespace zarvo::base
