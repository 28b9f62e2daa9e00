#include "eval/text_metrics.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zarvo::eval {
namespace {

TEST(NormalizeText, FoldsCaseKeepsLettersAndDigitsAndOneSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello, World!", "hello world"},
      {"  \tHello   there \n ", "hello there"},
      {"don't", "dont"},
      {"well-known", "wellknown"},
      {"a , b", "a b"},
      {"ΟΔΟΣ", "οδος"},                  // final sigma at the end
      {"ΟΔΟΣΟΣ", "οδοσος"},              // medial sigma inside
      {"\u0130", "i"},                  // lower-cases to i + U+0307; the combining dot goes
      {"e\u0301", "e"},                 // the combining acute is dropped
      {"\u00e9", "\u00e9"},             // the precomposed letter stays (no NFC)
      {"a\u00a0b\u3000c", "a b c"},     // non-breaking and ideographic spaces separate
      {"a\u200bb", "ab"},               // zero-width space is not white space
      {"\u0966\u00b2", "\u0966\u00b2"},  // digits of any script and superscripts stay
      {"5\u00b0\u00ad", "5"},           // degree sign and soft hyphen go
      {"नमस्ते", "नमसते"},                // virama dropped, vowel sign kept
      {"?!... ---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(ErrorRates, EdgeValues) {
  EXPECT_EQ(cer("", ""), 0.0);
  EXPECT_EQ(cer("", "x"), 1.0);
  EXPECT_EQ(cer("x", ""), 1.0);
  EXPECT_EQ(cer("abc", "abd"), 1.0 / 3.0);
  EXPECT_EQ(cer("a", "abc"), 2.0);  // insertions are not clamped
  EXPECT_EQ(cer("ab cd", "abcd"), 0.2);
  EXPECT_EQ(wer("", "x"), std::nullopt);
  EXPECT_EQ(wer("one", "one"), std::nullopt);
  EXPECT_EQ(wer("the cat sat", "the cat sat down"), 1.0 / 3.0);
  EXPECT_EQ(wer("a b", ""), 1.0);
  EXPECT_EQ(wer("a b", "b a"), 1.0);
  EXPECT_EQ(wer("  a \t b  ", "a b"), 0.0);
}

TEST(ErrorRates, MatchIndependentReferenceTable) {
  std::ifstream in(std::string(ZARVO_TEST_SOURCE_DIR) + "/eval/fixtures/error_rates.json");
  ASSERT_TRUE(in) << "missing error_rates.json";
  std::stringstream text;
  text << in.rdbuf();
  const auto rows = nlohmann::json::parse(text.str());
  ASSERT_GE(rows.size(), 10u);
  for (const auto& row : rows) {
    const std::string ref = row["reference"];
    const std::string hyp = row["hypothesis"];
    EXPECT_DOUBLE_EQ(cer(ref, hyp), row["cer"].get<double>()) << ref << " | " << hyp;
    if (row["wer"].is_null()) {
      EXPECT_EQ(wer(ref, hyp), std::nullopt) << ref;
    } else {
      ASSERT_TRUE(wer(ref, hyp).has_value()) << ref;
      EXPECT_DOUBLE_EQ(*wer(ref, hyp), row["wer"].get<double>()) << ref << " | " << hyp;
    }
  }
}

}  // namespace
}  // namespace zarvo::eval
