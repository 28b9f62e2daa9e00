// Cases where the reference library's encodings are easy to get wrong:
// BERT's cleaning of controls that are also white space and of unassigned
// code points, offsets of byte-level tokens inside multi-byte characters,
// offsets after a Unicode form composes, reorders or expands characters,
// empty text with a prefix space, character classes of recent Unicode
// versions, and runs of one class too long to match in one go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/test_util.h"

namespace zarvo::ai::tokenizer {
namespace {

using json = nlohmann::json;
using testing_util::load_fixture;

std::vector<std::pair<std::size_t, std::size_t>> offsets_of(const Encoding& e) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Offset& o : e.offsets) out.emplace_back(o.start, o.end);
  return out;
}

using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(ParityTest, BertCleaningDropsControlsBeforeLookingForSpaces) {
  Tokenizer tok = load_fixture("bert.json");  // "hello" is 5, "world" 6, [UNK] 1
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
    Offsets offsets;
  };
  const std::vector<Case> cases = {
      // \x0b, \x0c and U+0085 are controls and white space: they are dropped,
      // so the word around them stays one word.
      {"hel\x0blo", {2, 5, 3}, {{0, 0}, {0, 6}, {0, 0}}},
      {"hel\x0clo world", {2, 5, 6, 3}, {{0, 0}, {0, 6}, {7, 12}, {0, 0}}},
      {"hel\xC2\x85lo", {2, 5, 3}, {{0, 0}, {0, 7}, {0, 0}}},
      // Tab, line feed and carriage return stay white space.
      {"hello\tworld\r\n", {2, 5, 6, 3}, {{0, 0}, {0, 5}, {6, 11}, {0, 0}}},
      // Format and private-use characters are dropped too.
      {"hel\xE2\x80\x8Dlo", {2, 5, 3}, {{0, 0}, {0, 8}, {0, 0}}},
      {"hel\xEE\x80\x80lo", {2, 5, 3}, {{0, 0}, {0, 8}, {0, 0}}},
      // An unassigned code point (U+0378) stays, and its word is unknown.
      {"hello\xCD\xB8 world", {2, 1, 6, 3}, {{0, 0}, {0, 7}, {8, 13}, {0, 0}}},
      {"\xF1\x90\x80\x80", {2, 1, 3}, {{0, 0}, {0, 4}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto e = tok.encode(c.text, true);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->ids, c.ids);
    EXPECT_EQ(offsets_of(*e), c.offsets);
  }
}

bool on_char_boundary(std::string_view text, std::size_t pos) {
  return pos == 0 || pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

TEST(ParityTest, PrefixSpaceOffsetsMoveByWholeCharacters) {
  // RoBERTa with a prefix space and offset trimming (CLAP's text side).
  Tokenizer tok = load_fixture("clap_prefix_space.json");
  struct Case {
    std::string text;
    Offsets offsets;  // without special tokens, as the reference library gives them
  };
  const std::vector<Case> cases = {
      // The prefix space stands on the whole first character; trimming it
      // off the end leaves an empty range before the character, not two of
      // its three bytes.
      {"中", {{0, 0}, {0, 3}, {0, 3}, {0, 3}}},
      {"é", {{0, 2}, {0, 2}}},
      // After an added token the prefix space is trimmed off the start too.
      {"<mask>中", {{0, 6}, {9, 9}, {6, 9}, {6, 9}, {6, 9}}},
      {"a <mask>é", {{0, 1}, {2, 8}, {10, 10}, {8, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = tok.encode(c.text, false);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(offsets_of(*e), c.offsets);
    for (const Offset& o : e->offsets) {
      EXPECT_TRUE(on_char_boundary(c.text, o.start) && on_char_boundary(c.text, o.end))
          << o.start << ".." << o.end;
    }
  }
}

TEST(ParityTest, EmptyTextGetsNoPrefixSpace) {
  Tokenizer tok = load_fixture("clap_prefix_space.json");
  auto with = tok.encode("", true);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->ids, (std::vector<std::uint32_t>{0, 2}));  // <s> </s>
  auto without = tok.encode("", false);
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->ids.empty());
}

// A tokenizer whose tokens are single characters, behind one Unicode form,
// so each token's offsets show which input character it was lined up with.
Tokenizer char_tokenizer(const std::string& form, const std::vector<std::string>& chars) {
  json vocab = {{"<unk>", 0}};
  for (const auto& c : chars)
    if (!vocab.contains(c)) vocab[c] = vocab.size();
  json doc = {{"normalizer", {{"type", form}}},
              {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", vocab}, {"merges", json::array()}}}};
  auto tok = Tokenizer::from_json(doc.dump());
  EXPECT_TRUE(tok.has_value()) << tok.error().message();
  return *tok;
}

TEST(ParityTest, OffsetsFollowTheInputThroughUnicodeForms) {
  struct Case {
    std::string form;
    std::string text;
    std::vector<std::string> tokens;  // the normalized characters, in order
    Offsets offsets;
  };
  const std::vector<Case> cases = {
      // NFC reorders the marks (dot below first), composes a + dot below,
      // and the acute that is left takes the place of the second input mark.
      {"NFC", "a\u0301\u0323b\u0323\u0301c", {"\u1ea1", "\u0301", "\u1e05", "\u0301", "c"},
       {{0, 1}, {3, 5}, {5, 6}, {8, 10}, {10, 11}}},
      // NFC expands U+0958 (excluded from composition): the nukta is
      // inserted on the character it came from.
      {"NFC", "\u0958\u0301b", {"\u0915", "\u093c", "\u0301", "b"}, {{0, 3}, {0, 3}, {3, 5}, {5, 6}}},
      {"NFC", "\ufb2c\u05b0x", {"\u05e9", "\u05b0", "\u05bc", "\u05c1", "x"},
       {{0, 3}, {3, 5}, {3, 5}, {3, 5}, {5, 6}}},
      {"NFD", "\u212b\u0301a", {"A", "\u030a", "\u0301", "a"}, {{0, 3}, {0, 3}, {3, 5}, {5, 6}}},
      {"NFD", "\u1fb3\u0301y", {"\u03b1", "\u0301", "\u0345", "y"}, {{0, 3}, {3, 5}, {3, 5}, {5, 6}}},
      {"NFKC", "\u0041\u030a\u0301b\u0301", {"\u01fa", "b", "\u0301"}, {{0, 1}, {5, 6}, {6, 8}}},
      // Compatibility forms below U+00C0 expand too.
      {"NFKD", "a\u00bd b\u00a8c", {"a", "1", "\u2044", "2", " ", "b", " ", "\u0308", "c"},
       {{0, 1}, {1, 3}, {1, 3}, {1, 3}, {3, 4}, {4, 5}, {5, 7}, {5, 7}, {7, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form + " " + c.text);
    Tokenizer tok = char_tokenizer(c.form, c.tokens);
    auto e = tok.encode(c.text, false);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    std::vector<std::uint32_t> ids;
    for (const auto& t : c.tokens) ids.push_back(tok.token_to_id(t).value_or(0));
    EXPECT_EQ(e->ids, ids);
    EXPECT_EQ(offsets_of(*e), c.offsets);
  }
}

TEST(ParityTest, PatternClassesKnowRecentSymbols) {
  // U+1FABF and U+1FAE8 are symbols since Unicode 15.
  json doc = {{"pre_tokenizer",
               {{"type", "Split"}, {"pattern", {{"Regex", "\\p{S}+"}}}, {"behavior", "Isolated"}}},
              {"model",
               {{"type", "WordPiece"},
                {"vocab", {{"[UNK]", 0}, {"a", 1}, {"\U0001FABF", 2}, {"\U0001FAE8", 3}}}}}};
  auto tok = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  auto e = tok->encode("a\U0001FABFa\U0001FAE8", false);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{1, 2, 1, 3}));
}

TEST(ParityTest, LongRunsOfOneClassAreSplitIntoBoundedPieces) {
  Tokenizer tok = load_fixture("whisper.json");  // GPT-2's byte-level pattern
  const std::vector<std::string> texts = {
      "x " + std::string(1'050'000, 'a') + " end",
      std::string(1'000'000, ' ') + "x",
      std::string(1'000'000, '7'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 3));
    auto e = tok.encode(text, false);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    ASSERT_FALSE(e->offsets.empty());
    // The tokens cover the text in order, with no gap.
    std::size_t covered = 0;
    for (const Offset& o : e->offsets) {
      ASSERT_LE(o.start, covered);
      covered = std::max<std::size_t>(covered, o.end);
    }
    EXPECT_EQ(covered, text.size());
  }
}

}  // namespace
}  // namespace zarvo::ai::tokenizer
