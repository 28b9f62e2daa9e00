// Behaviours of the reference library that small files show and the corpus
// files do not: the Metaspace decoder's first token, patterns that can match
// the empty text in a Split or a Replace, and OnlySecond truncation of a
// single text. The expected values are the reference package's own outputs
// (the one scripts/tokenizer_reference.sh pins), run on these files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/tokenizer.h"
#include "ai/tokenizer/test_util.h"

namespace zarvo::ai::tokenizer {
namespace {

using json = nlohmann::json;
using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr char kMark[] = "\xE2\x96\x81";  // U+2581, the Metaspace mark

Tokenizer load(const json& doc) { return testing_util::load_text(doc.dump()); }

// A word-per-id vocabulary: every piece of these cases is one of its words
// or [UNK] (no word begins with "##", so a piece is never cut into two).
json word_level(const std::vector<std::string>& words) {
  json vocab = json::object();
  for (std::size_t i = 0; i < words.size(); ++i) vocab[words[i]] = i;
  return {{"type", "WordPiece"}, {"vocab", vocab}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100}};
}

json document(json model) {
  return {{"version", "1.0"},      {"truncation", nullptr},     {"padding", nullptr},
          {"added_tokens", json::array()}, {"normalizer", nullptr}, {"pre_tokenizer", nullptr},
          {"post_processor", nullptr}, {"decoder", nullptr},        {"model", std::move(model)}};
}

Offsets offsets_of(const Encoding& e) {
  Offsets out;
  for (const Offset& o : e.offsets) out.emplace_back(o.start, o.end);
  return out;
}

TEST(ReferenceBehaviourTest, MetaspaceDecoderDropsEveryMarkOfTheFirstToken) {
  const std::string m = kMark;
  // 1: "▁▁hi▁x", 2: "▁there", 3: "▁▁", 4: " y▁" (a space of the text), 5: "z"
  const std::vector<std::string> words = {"[UNK]", m + m + "hi" + m + "x", m + "there", m + m, " y" + m, "z"};
  struct Case {
    std::vector<std::uint32_t> ids;
    std::string prefixed;  // "always" and "first"
    std::string never;
  };
  const Case cases[] = {
      {{1, 2}, "hix there", "  hi x there"},
      {{3, 2}, " there", "   there"},
      {{4, 2}, " y there", " y  there"},
      {{2, 1}, "there  hi x", " there  hi x"},
      {{5, 1}, "z  hi x", "z  hi x"},
  };
  for (const char* scheme : {"always", "first", "never"}) {
    json doc = document(word_level(words));
    doc["decoder"] = {{"type", "Metaspace"}, {"replacement", m}, {"prepend_scheme", scheme}, {"split", true}};
    Tokenizer tok = load(doc);
    for (const Case& c : cases) {
      auto decoded = tok.decode(c.ids, false);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, std::string(scheme) == "never" ? c.never : c.prefixed) << scheme << " " << c.ids[0];
    }
  }
}

// Ids of the single-character vocabulary the pattern cases use.
const std::vector<std::string> kChars = {"[UNK]", "a", "b", "c", "x", "ab", "abc", "xx", "-"};
constexpr std::uint32_t kUnk = 0, kA = 1, kB = 2, kC = 3, kX = 4, kXX = 7, kDash = 8;

struct PatternCase {
  std::string text;
  std::vector<std::uint32_t> ids;
  Offsets offsets;
};

void check_encodings(const Tokenizer& tok, const std::vector<PatternCase>& cases, const std::string& label) {
  for (const PatternCase& c : cases) {
    auto e = tok.encode(c.text, false);
    ASSERT_TRUE(e) << label << " " << c.text << ": " << e.error().message();
    EXPECT_EQ(e->ids, c.ids) << label << " \"" << c.text << "\"";
    EXPECT_EQ(offsets_of(*e), c.offsets) << label << " \"" << c.text << "\"";
  }
}

// `x*` matches the empty text between any two characters: each empty match
// splits there, except one right where a match of "x"s ended.
TEST(ReferenceBehaviourTest, SplitCountsTheEmptyMatchesOfItsPattern) {
  struct BehaviourCases {
    const char* behavior;
    bool invert;
    std::vector<PatternCase> cases;
  };
  const std::vector<PatternCase> isolated = {
      {"abc", {kA, kB, kC}, {{0, 1}, {1, 2}, {2, 3}}},
      {"axxb", {kA, kXX, kB}, {{0, 1}, {1, 3}, {3, 4}}},
      {"xab", {kX, kA, kB}, {{0, 1}, {1, 2}, {2, 3}}},
      {"abx", {kA, kB, kX}, {{0, 1}, {1, 2}, {2, 3}}},
      {"x", {kX}, {{0, 1}}},
      {"", {}, {}},
      {"ab c", {kA, kB, kUnk, kC}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
  };
  const BehaviourCases table[] = {
      {"Removed", false,
       {{"abc", {kA, kB, kC}, {{0, 1}, {1, 2}, {2, 3}}},
        {"axxb", {kA, kB}, {{0, 1}, {3, 4}}},
        {"xab", {kA, kB}, {{1, 2}, {2, 3}}},
        {"abx", {kA, kB}, {{0, 1}, {1, 2}}},
        {"x", {}, {}},
        {"", {}, {}},
        {"ab c", {kA, kB, kUnk, kC}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}}},
      {"Removed", true,
       {{"abc", {}, {}},
        {"axxb", {kXX}, {{1, 3}}},
        {"xab", {kX}, {{0, 1}}},
        {"abx", {kX}, {{2, 3}}},
        {"x", {kX}, {{0, 1}}},
        {"ab c", {}, {}}}},
      {"Isolated", false, isolated},
      {"Isolated", true, isolated},
      {"Contiguous", false, isolated},
      {"Contiguous", true, isolated},
      {"MergedWithPrevious", false,
       {{"abc", {kA, kB, kC}, {{0, 1}, {1, 2}, {2, 3}}},
        {"axxb", {kUnk, kB}, {{0, 3}, {3, 4}}},
        {"xab", {kX, kA, kB}, {{0, 1}, {1, 2}, {2, 3}}},
        {"abx", {kA, kUnk}, {{0, 1}, {1, 3}}},
        {"x", {kX}, {{0, 1}}}}},
      {"MergedWithPrevious", true,
       {{"abc", {kA, kB, kC}, {{0, 1}, {1, 2}, {2, 3}}},
        {"axxb", {kA, kUnk}, {{0, 1}, {1, 4}}},
        {"xab", {kUnk, kB}, {{0, 2}, {2, 3}}},
        {"abx", {kA, kB, kX}, {{0, 1}, {1, 2}, {2, 3}}}}},
      {"MergedWithNext", false,
       {{"abc", {kA, kB, kC}, {{0, 1}, {1, 2}, {2, 3}}},
        {"axxb", {kA, kUnk}, {{0, 1}, {1, 4}}},
        {"xab", {kUnk, kB}, {{0, 2}, {2, 3}}},
        {"abx", {kA, kB, kX}, {{0, 1}, {1, 2}, {2, 3}}}}},
      {"MergedWithNext", true,
       {{"abc", {kA, kB, kC}, {{0, 1}, {1, 2}, {2, 3}}},
        {"axxb", {kUnk, kB}, {{0, 3}, {3, 4}}},
        {"xab", {kX, kA, kB}, {{0, 1}, {1, 2}, {2, 3}}},
        {"abx", {kA, kUnk}, {{0, 1}, {1, 3}}}}},
  };
  for (const BehaviourCases& row : table) {
    json doc = document(word_level(kChars));
    doc["pre_tokenizer"] = {
        {"type", "Split"}, {"pattern", {{"Regex", "x*"}}}, {"behavior", row.behavior}, {"invert", row.invert}};
    check_encodings(load(doc), row.cases, std::string(row.behavior) + (row.invert ? " inverted" : ""));
  }
}

// A Replace inserts its content at every empty match too; what it inserts
// takes the range of the character before the match's end.
TEST(ReferenceBehaviourTest, ReplaceCountsTheEmptyMatchesOfItsPattern) {
  auto with_replace = [](const char* pattern, const char* content) {
    json doc = document(word_level(kChars));
    doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", pattern}}}, {"content", content}};
    // One piece per character, so each inserted character shows.
    doc["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "."}}}, {"behavior", "Isolated"}, {"invert", false}};
    return load(doc);
  };
  check_encodings(with_replace("x*", "-"),
                  {
                      {"abc", {kDash, kA, kDash, kB, kDash, kC, kDash}, {{0, 0}, {0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}}},
                      {"axxb", {kDash, kA, kDash, kB, kDash}, {{0, 0}, {0, 1}, {2, 3}, {3, 4}, {3, 4}}},
                      {"xab", {kDash, kA, kDash, kB, kDash}, {{0, 1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}}},
                      {"abx", {kDash, kA, kDash, kB, kDash}, {{0, 0}, {0, 1}, {0, 1}, {1, 2}, {2, 3}}},
                      {"x", {kDash}, {{0, 1}}},
                      {"", {}, {}},
                      {"ab c", {kDash, kA, kDash, kB, kDash, kUnk, kDash, kC, kDash},
                       {{0, 0}, {0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}, {3, 4}, {3, 4}}},
                  },
                  "x* -> -");
  check_encodings(with_replace("b*", "x"),
                  {
                      {"abc", {kX, kA, kX, kC, kX}, {{0, 0}, {0, 1}, {1, 2}, {2, 3}, {2, 3}}},
                      {"axxb", {kX, kA, kX, kX, kX, kX, kX}, {{0, 0}, {0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 3}, {3, 4}}},
                      {"x", {kX, kX, kX}, {{0, 0}, {0, 1}, {0, 1}}},
                      {"", {}, {}},
                  },
                  "b* -> x");
}

// A single text is the first sequence, which OnlySecond never cuts: only a
// text that would have to be cut fails, and a length that leaves no room
// empties it as any strategy does.
TEST(ReferenceBehaviourTest, OnlySecondTruncationFailsOnlyATextThatMustBeCut) {
  const std::vector<std::string> words = {"[CLS]", "[SEP]", "[UNK]", "a", "b", "c", "d"};
  constexpr char kNoSecond[] = "Truncation error: Second sequence not provided";
  struct Case {
    std::size_t max_length;
    const char* text;
    bool special;
    std::vector<std::uint32_t> ids;  // empty with `fails`
    bool fails = false;
  };
  const Case cases[] = {
      {2, "a", false, {3}},          {2, "a b", false, {3, 4}},        {2, "a b c", false, {}, true},
      {2, "a", true, {0, 1}},        {2, "a b c d", true, {0, 1}},     {3, "a", true, {0, 3, 1}},
      {3, "a b", true, {}, true},    {3, "a b c", false, {3, 4, 5}},   {3, "a b c d", false, {}, true},
      {4, "a b", true, {0, 3, 4, 1}}, {4, "a b c", true, {}, true},    {4, "a b c d", false, {3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    json doc = document(word_level(words));
    doc["pre_tokenizer"] = {{"type", "WhitespaceSplit"}};
    doc["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 1}}, {"cls", {"[CLS]", 0}}};
    doc["truncation"] = {{"max_length", c.max_length}, {"strategy", "OnlySecond"}, {"stride", 0}, {"direction", "Right"}};
    Tokenizer tok = load(doc);
    auto e = tok.encode(c.text, c.special);
    const std::string label = std::to_string(c.max_length) + " \"" + c.text + "\"" + (c.special ? " special" : "");
    if (c.fails) {
      ASSERT_FALSE(e) << label;
      EXPECT_EQ(e.error().message(), kNoSecond) << label;
      continue;
    }
    ASSERT_TRUE(e) << label << ": " << e.error().message();
    EXPECT_EQ(e->ids, c.ids) << label;
  }
}

}  // namespace
}  // namespace zarvo::ai::tokenizer
