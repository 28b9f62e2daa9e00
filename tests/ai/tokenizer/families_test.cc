// Small hand-written files of the byte-level BPE (Whisper, CLAP) and Gemma
// byte-fallback families, with ids, offsets and decodes worked out by hand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/tokenizer.h"
#include "ai/tokenizer/test_util.h"

namespace zarvo::ai::tokenizer {
namespace {

using json = nlohmann::json;

json added(int id, const char* content, bool special, bool lstrip = false) {
  return {{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", lstrip},
          {"rstrip", false},   {"normalized", false}, {"special", special}};
}

Tokenizer load(const json& doc) { return testing_util::load_text(doc.dump()); }

struct Case {
  std::string text;
  std::vector<std::uint32_t> ids;
  std::vector<Offset> offsets;
  std::string decoded;          // skipping special tokens
  std::string decoded_special;  // keeping them
};

void check(const Tokenizer& tok, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = tok.encode(c.text, true);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->ids, c.ids);
    EXPECT_EQ(e->offsets, c.offsets);
    EXPECT_EQ(e->attention_mask, std::vector<std::uint32_t>(c.ids.size(), 1));
    auto skipped = tok.decode(e->ids, true);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, c.decoded);
    auto kept = tok.decode(e->ids, false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, c.decoded_special);
  }
}

// GPT-2 byte-level BPE with Whisper's kind of added tokens.
json whisper_doc() {
  return {
      {"added_tokens", {added(17, "<|endoftext|>", true), added(18, "<|0.00|>", false),
                        added(19, "<|startoftranscript|>", true)}},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<|startoftranscript|>"}, {"type_id", 0}}}},
                    {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
        {"special_tokens",
         {{"<|startoftranscript|>", {{"id", "<|startoftranscript|>"}, {"ids", {19}}, {"tokens", {"<|startoftranscript|>"}}}},
          {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {17}}, {"tokens", {"<|endoftext|>"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", {{"h", 0}, {"e", 1}, {"l", 2}, {"o", 3}, {"\xC4\xA0", 4}, {"w", 5}, {"r", 6}, {"d", 7},
                   {"he", 8}, {"ll", 9}, {"hell", 10}, {"hello", 11}, {"\xC4\xA0w", 12}, {"or", 13},
                   {"\xC4\xA0wor", 14}, {"ld", 15}, {"\xC4\xA0world", 16}, {"<|endoftext|>", 17}}},
        {"merges", {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r", "\xC4\xA0w or", "l d", "\xC4\xA0wor ld"}}}},
  };
}

TEST(ByteLevelBpeTest, WhisperFamily) {
  Tokenizer tok = load(whisper_doc());
  check(tok, {
                 {"hello world", {19, 11, 16, 17}, {{0, 0}, {0, 5}, {5, 11}, {0, 0}}, "hello world",
                  "<|startoftranscript|>hello world<|endoftext|>"},
                 // A timestamp token is added but not special: decoding keeps it.
                 {"hello<|0.00|>hello", {19, 11, 18, 11, 17}, {{0, 0}, {0, 5}, {5, 13}, {13, 18}, {0, 0}},
                  "hello<|0.00|>hello", "<|startoftranscript|>hello<|0.00|>hello<|endoftext|>"},
                 // No merge joins "he" and "ld".
                 {"held", {19, 8, 15, 17}, {{0, 0}, {0, 2}, {2, 4}, {0, 0}}, "held",
                  "<|startoftranscript|>held<|endoftext|>"},
                 // Bytes outside the vocabulary (no unknown token) are dropped.
                 {"h\xC3\xA9", {19, 0, 17}, {{0, 0}, {0, 1}, {0, 0}}, "h", "<|startoftranscript|>h<|endoftext|>"},
             });
  EXPECT_EQ(tok.token_to_id("<|0.00|>"), 18u);
  // The added token wins over the model's entry of the same text.
  EXPECT_EQ(tok.token_to_id("<|endoftext|>"), 17u);
  EXPECT_EQ(tok.vocab_size(), 20u);
  EXPECT_EQ(tok.vocab_size(false), 18u);
  EXPECT_EQ(tok.vocabulary(true).size(), 20u);
  EXPECT_EQ(tok.vocabulary(false).size(), 18u);
  std::vector<std::uint32_t> ids = {11, 50000, 16};
  EXPECT_EQ(tok.decode(ids, true).value_or("?"), "hello world");
}

// Ids that stop after the first byte of a character, or start after it (a
// transcript's segment cut at a timestamp), hold no character there when
// decoded as a slice: it was cut off, not ill-formed. Ill-formed bytes
// anywhere else still read as U+FFFD, and a whole decode shows every one
// as the reference does.
TEST(ByteLevelBpeTest, ASliceDropsACharacterCutOffAtAnEdge) {
  json doc = whisper_doc();
  // The byte-level characters of the bytes of "\xC3\xA9" (e acute).
  doc["model"]["vocab"]["\xC3\x83"] = 20;
  doc["model"]["vocab"]["\xC2\xA9"] = 21;
  Tokenizer tok = load(doc);
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::vector<std::uint32_t> ids;
    bool skip_special;
    std::string slice;
    std::string whole;
  } cases[] = {
      {{11, 20, 21}, true, "hello\xC3\xA9", "hello\xC3\xA9"},
      {{11, 20}, true, "hello", "hello" + fffd},
      {{11, 16, 20}, true, "hello world", "hello world" + fffd},
      {{11, 20, 17}, true, "hello", "hello" + fffd},
      {{11, 20, 17}, false, "hello" + fffd + "<|endoftext|>", "hello" + fffd + "<|endoftext|>"},
      {{20, 11}, true, fffd + "hello", fffd + "hello"},
      {{21, 11}, true, "hello", fffd + "hello"},
      {{21}, true, "", fffd},
      {{11, 21}, true, "hello" + fffd, "hello" + fffd},
      {{20, 21, 21}, true, "\xC3\xA9" + fffd, "\xC3\xA9" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tok.decode_slice(c.ids, c.skip_special).value_or("?"), c.slice) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(tok.decode(c.ids, c.skip_special).value_or("?"), c.whole) << ::testing::PrintToString(c.ids);
  }
}

TEST(ByteLevelBpeTest, RobertaFamily) {
  json doc = {
      {"added_tokens", {added(0, "<s>", true), added(1, "<pad>", true), added(2, "</s>", true),
                        added(3, "<unk>", true), added(10, "<mask>", true, true)}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
      {"post_processor", {{"type", "RobertaProcessing"}, {"sep", json::array({"</s>", 2})}, {"cls", json::array({"<s>", 0})},
                          {"trim_offsets", true}, {"add_prefix_space", false}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"},
                 {"vocab", {{"<s>", 0}, {"<pad>", 1}, {"</s>", 2}, {"<unk>", 3}, {"h", 4}, {"i", 5},
                            {"\xC4\xA0", 6}, {"hi", 7}, {"\xC4\xA0h", 8}, {"\xC4\xA0hi", 9}, {"<mask>", 10}}},
                 {"merges", json::array({json::array({"\xC4\xA0", "h"}), json::array({"\xC4\xA0h", "i"}), json::array({"h", "i"})})}}},
  };
  Tokenizer tok = load(doc);
  check(tok, {
                 // Offsets leave out the space a token carries.
                 {"hi hi", {0, 7, 9, 2}, {{0, 0}, {0, 2}, {3, 5}, {0, 0}}, "hi hi", "<s>hi hi</s>"},
                 // <mask> takes the space on its left.
                 {"hi <mask>", {0, 7, 10, 2}, {{0, 0}, {0, 2}, {3, 9}, {0, 0}}, "hi", "<s>hi<mask></s>"},
             });
}

TEST(ByteFallbackBpeTest, GemmaFamily) {
  json doc = {
      {"added_tokens", {added(0, "<pad>", true), added(1, "<eos>", true), added(2, "<bos>", true),
                        added(3, "<unk>", true)}},
      {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}}}}}},
      {"decoder", {{"type", "Sequence"},
                   {"decoders", {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
                                 {{"type", "ByteFallback"}},
                                 {{"type", "Fuse"}}}}}},
      {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"fuse_unk", true}, {"byte_fallback", true},
                 {"vocab", {{"<pad>", 0}, {"<eos>", 1}, {"<bos>", 2}, {"<unk>", 3}, {"<0xC3>", 4}, {"<0xA9>", 5},
                            {"\xE2\x96\x81", 6}, {"h", 7}, {"i", 8}, {"\xE2\x96\x81h", 9}, {"\xE2\x96\x81hi", 10},
                            {"hi", 11}}},
                 {"merges", json::array({json::array({"\xE2\x96\x81", "h"}), json::array({"\xE2\x96\x81h", "i"}), json::array({"h", "i"})})}}},
  };
  Tokenizer tok = load(doc);
  check(tok, {
                 {"hi hi", {2, 11, 10}, {{0, 0}, {0, 2}, {2, 5}}, "hi hi", "<bos>hi hi"},
                 // A character outside the vocabulary falls back to its bytes.
                 {"\xC3\xA9", {2, 4, 5}, {{0, 0}, {0, 2}, {0, 2}}, "\xC3\xA9", "<bos>\xC3\xA9"},
                 // No byte tokens for it: one fused unknown token.
                 {"xx", {2, 3}, {{0, 0}, {0, 2}}, "", "<bos><unk>"},
             });
  EXPECT_EQ(tok.token_to_id("<pad>"), 0u);
  // A lone byte of a longer character decodes to the replacement character.
  std::vector<std::uint32_t> half = {4, 7};
  EXPECT_EQ(tok.decode(half, true).value_or("?"), "\xEF\xBF\xBDh");
}

TEST(BpeOptionsTest, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
  json doc = {
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "BPE"},
                 {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {"bc", 3}, {"abc", 4}}},
                 {"merges", {"b c"}}}},
  };
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    doc["model"]["ignore_merges"] = ignore;
    Tokenizer tok = load(doc);
    auto e = tok.encode("abc", false);
    ASSERT_TRUE(e.has_value());
    std::vector<std::uint32_t> want = ignore ? std::vector<std::uint32_t>{4} : std::vector<std::uint32_t>{0, 3};
    EXPECT_EQ(e->ids, want);
  }
}

}  // namespace
}  // namespace zarvo::ai::tokenizer
