// BERT WordPiece family (MiniLM): normalization, splitting, added tokens,
// template processing, truncation, padding and decoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/test_util.h"

namespace zarvo::ai::tokenizer {
namespace {

using testing_util::fixture;
using testing_util::load_fixture;
using testing_util::read_fixture_text;

// One row of the encoding table. The ids and offsets include the surrounding special tokens, so a
// row holds at least two entries. Offsets are byte ranges into the raw text: "Café" is {14, 19}
// because é takes two bytes. Added [CLS] and [SEP] cover {0, 0}.
struct Case {
  std::string text;
  std::vector<std::uint32_t> ids;
  std::vector<Offset> offsets;
  std::string decoded;          // skipping special tokens
  std::string decoded_special;  // keeping them
};

TEST(WordPieceTest, EncodesTableOfTexts) {
  Tokenizer tok = load_fixture("bert.json");
  const std::vector<Case> cases = {
      {"Hello worlds! Café",
       {2, 5, 6, 7, 8, 9, 3},
       {{0, 0}, {0, 5}, {6, 11}, {11, 12}, {12, 13}, {14, 19}, {0, 0}},
       "hello worlds! cafe",
       "[CLS] hello worlds! cafe [SEP]"},
      {"unaffable 中文。",
       {2, 11, 12, 13, 14, 15, 1, 3},
       {{0, 0}, {0, 2}, {2, 5}, {5, 9}, {10, 13}, {13, 16}, {16, 19}, {0, 0}},
       "unaffable 中 文",
       "[CLS] unaffable 中 文 [UNK] [SEP]"},
      // [MASK] strips the space on its left.
      {"overlord [MASK] theres",
       {2, 28, 29, 4, 17, 18, 7, 3},
       {{0, 0}, {0, 4}, {4, 8}, {8, 15}, {16, 19}, {19, 21}, {21, 22}, {0, 0}},
       "overlord theres",
       "[CLS] overlord [MASK] theres [SEP]"},
      {"hello[MASK]", {2, 5, 4, 3}, {{0, 0}, {0, 5}, {5, 11}, {0, 0}}, "hello", "[CLS] hello [MASK] [SEP]"},
      // A word with any unknown part is one unknown token.
      {"helloworld x", {2, 1, 1, 3}, {{0, 0}, {0, 10}, {11, 12}, {0, 0}}, "", "[CLS] [UNK] [UNK] [SEP]"},
      {"naïve 123 ' s",
       {2, 1, 21, 22, 23, 19, 20, 3},
       {{0, 0}, {0, 6}, {7, 8}, {8, 9}, {9, 10}, {11, 12}, {13, 14}, {0, 0}},
       "123 ' s",
       "[CLS] [UNK] 123 ' s [SEP]"},
      // Control characters go, tabs are spaces.
      {"\tHELLO\x01 world\n", {2, 5, 6, 3}, {{0, 0}, {1, 6}, {8, 13}, {0, 0}}, "hello world",
       "[CLS] hello world [SEP]"},
      {"", {2, 3}, {{0, 0}, {0, 0}}, "", "[CLS] [SEP]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = tok.encode(c.text, true);
    // A failed ASSERT returns from the whole test, so later rows are not run. It has to come
    // before the first use of e->, which is not valid on an error.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->ids, c.ids);
    EXPECT_EQ(e->offsets, c.offsets);
    EXPECT_EQ(e->type_ids, std::vector<std::uint32_t>(c.ids.size(), 0));
    EXPECT_EQ(e->attention_mask, std::vector<std::uint32_t>(c.ids.size(), 1));
    // Skipping drops id 1 as well as the added tokens: the row "helloworld x" encodes to {2, 1, 1,
    // 3} and decodes to the empty string.
    auto skipped = tok.decode(e->ids, true);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, c.decoded);
    auto kept = tok.decode(e->ids, false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, c.decoded_special);

    auto plain = tok.encode(c.text, false);
    ASSERT_TRUE(plain.has_value());
    // Encoding without special tokens must give the same ids less the first and the last. For the
    // empty text {2, 3} leaves an empty list.
    std::vector<std::uint32_t> inner(c.ids.begin() + 1, c.ids.end() - 1);
    EXPECT_EQ(plain->ids, inner);
  }
}

TEST(WordPieceTest, TruncationAndPaddingOfTheFile) {
  // Editing the parsed fixture changes just the sections under test; vocabulary and normalization
  // stay those of the file.
  auto json = nlohmann::json::parse(read_fixture_text("bert.json"));
  // The limit counts the added special tokens. Five words come in, [CLS] and [SEP] take two of the
  // five places, and 5, 6, 5 are what is left of the text.
  json["truncation"] = {{"direction", "Right"}, {"max_length", 5}, {"strategy", "LongestFirst"}, {"stride", 0}};
  // The five ids left after truncation are filled up to eight with id 0. Padding has attention 0
  // but counts as special in special_tokens_mask.
  json["padding"] = {{"strategy", {{"Fixed", 8}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                     {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  auto tok = Tokenizer::from_json(json.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();

  auto e = tok->encode("hello world hello world hello", true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 5, 6, 5, 3, 0, 0, 0}));
  EXPECT_EQ(e->attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(e->special_tokens_mask, (std::vector<std::uint32_t>{1, 0, 0, 0, 1, 1, 1, 1}));

  auto plain = tok->encode("hello world hello world hello", false);
  ASSERT_TRUE(plain.has_value());
  // With no special tokens to make room for, all five words fit the limit, and three pads follow.
  EXPECT_EQ(plain->ids, (std::vector<std::uint32_t>{5, 6, 5, 6, 5, 0, 0, 0}));

  // Left truncation and padding, to a multiple.
  json["truncation"]["direction"] = "Left";
  // Left truncation keeps the last three words, so "a world" goes and 5, 6, 9 stay. With the
  // special tokens that makes five ids, and the next multiple of 4 is 8, hence three pads in
  // front. They carry pad_type_id 1 while the text keeps 0.
  json["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Left"}, {"pad_to_multiple_of", 4},
                     {"pad_id", 0}, {"pad_type_id", 1}, {"pad_token", "[PAD]"}};
  tok = Tokenizer::from_json(json.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  e = tok->encode("a world hello world cafe", true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{0, 0, 0, 2, 5, 6, 9, 3}));
  EXPECT_EQ(e->type_ids, (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e->attention_mask, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(WordPieceTest, BertProcessingAndLookups) {
  auto json = nlohmann::json::parse(read_fixture_text("bert.json"));
  // Replaces the fixture's post processor with the fixed form, where each special token is given
  // as text and id. The result for "hello" must have the same shape as with the template.
  json["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  auto tok = Tokenizer::from_json(json.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  auto e = tok->encode("hello", true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 5, 3}));

  EXPECT_EQ(tok->token_to_id("[MASK]"), 4u);
  EXPECT_EQ(tok->token_to_id("##lord"), 29u);
  EXPECT_EQ(tok->token_to_id("nope"), std::nullopt);
  EXPECT_EQ(tok->id_to_token(29), "##lord");
  // Lookups that find nothing give an empty optional in both directions. The vocabulary has 30
  // entries and "##lord" is 29, so 1000 lies outside it.
  EXPECT_EQ(tok->id_to_token(1000), std::nullopt);
  EXPECT_EQ(tok->vocab_size(), 30u);
  auto vocab = tok->vocabulary();
  EXPECT_EQ(vocab.size(), 30u);
  EXPECT_EQ(vocab.at("cafe"), 9u);
  EXPECT_TRUE(tok->is_special(2));
  EXPECT_FALSE(tok->is_special(5));
}

TEST(WordPieceTest, DecodeSkipsIdsOutsideTheVocabulary) {
  Tokenizer tok = load_fixture("bert.json");
  // Neither 999999 nor 4000000000, which does not fit a signed 32-bit integer, is in the
  // vocabulary. They vanish without a placeholder or an extra space between the two words.
  std::vector<std::uint32_t> ids = {5, 999999, 6, 4000000000u};
  auto text = tok.decode(ids, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "hello world");
}

TEST(WordPieceTest, RefusesTextThatIsNotUtf8) {
  Tokenizer tok = load_fixture("bert.json");
  // \xC3 opens a two-byte sequence, but "(" is not a continuation byte. The whole text is refused,
  // not just the bad part.
  auto e = tok.encode("hello \xC3(", true);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is(ErrorKind::kInvalidInput));
}

}  // namespace
}  // namespace zarvo::ai::tokenizer
