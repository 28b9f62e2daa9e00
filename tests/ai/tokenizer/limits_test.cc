// Bounds on what a file or a text can make encoding allocate: padding and
// truncation lengths are refused at load, normalizers cannot grow a text
// without bound, and encode_prefix() gives the first tokens of a long text
// without tokenizing all of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/reference_check.h"
#include "ai/tokenizer/test_util.h"
#include "support/hang_guard.h"

namespace zarvo::ai::tokenizer {
namespace {

using json = nlohmann::json;
using testing_util::fixture;
using testing_util::load_fixture;
using testing_util::read_fixture_text;

json bert_doc() { return json::parse(read_fixture_text("bert.json")); }

TEST(LimitsTest, RefusesPaddingAndTruncationLengthsAtLoad) {
  struct Case {
    std::string name;
    json padding;
    json truncation;
    std::string field;
  };
  const json pad = {{"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                    {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  auto with = [](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  };
  const std::vector<Case> cases = {
      {"fixed", with(pad, "strategy", {{"Fixed", 4000000000u}}), nullptr, "padding.strategy.Fixed"},
      {"multiple", with(pad, "pad_to_multiple_of", 4000000000u), nullptr, "padding.pad_to_multiple_of"},
      {"fixed past the bound", with(pad, "strategy", {{"Fixed", 2000000}}), nullptr, "padding.strategy.Fixed"},
      {"truncation", nullptr,
       {{"direction", "Right"}, {"max_length", 4000000000u}, {"strategy", "LongestFirst"}, {"stride", 0}},
       "truncation.max_length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = bert_doc();
    doc["padding"] = c.padding;
    doc["truncation"] = c.truncation;
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(tok.has_value()) << "loaded a file asking for a length past the bound";
    EXPECT_NE(tok.error().message().find(c.field), std::string::npos) << tok.error().message();
  }
  // Lengths the published files use still load and pad.
  json doc = bert_doc();
  doc["padding"] = with(pad, "strategy", {{"Fixed", 8192}});
  doc["padding"]["pad_to_multiple_of"] = 64;
  auto tok = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  auto e = tok->encode("hello", true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size(), 8192u);
}

TEST(LimitsTest, NormalizersCannotGrowATextWithoutBound) {
  json doubling = json::array();
  for (int i = 0; i < 40; ++i)
    doubling.push_back({{"type", "Replace"}, {"pattern", {{"String", "e"}}}, {"content", "ee"}});
  json one_step = {{"type", "Replace"}, {"pattern", {{"Regex", "."}}}, {"content", std::string(100000, 'x')}};
  for (const json& normalizer : {json{{"type", "Sequence"}, {"normalizers", doubling}}, one_step}) {
    json doc = bert_doc();
    doc["normalizer"] = normalizer;
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    auto e = tok->encode("hello", true);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().is(ErrorKind::kInvalidInput));
    EXPECT_NE(e.error().message().find("normalization would grow"), std::string::npos) << e.error().message();
  }
  // The largest growth of a Unicode form (NFKD of U+FDFA, eleven times) is fine.
  json doc = bert_doc();
  doc["normalizer"] = json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFKD"},
      {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]})");
  auto tok = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "\uFDFA";
  EXPECT_TRUE(tok->encode(text, true).has_value());
}

// A decoder text that is searched for may be empty in a file. An empty
// suffix matches at every character boundary, as in the reference library;
// a member typed as one character refuses the empty text at load. Decoding
// runs in a child so that a regression fails instead of hanging the program.
TEST(LimitsTest, EmptyDecoderTextsNeverHangADecode) {
  struct Case {
    std::string name;
    json decoder;
    std::string outcome;  // the decoded text, or the load error
  };
  const std::vector<Case> cases = {
      {"BPE suffix", {{"type", "BPEDecoder"}, {"suffix", ""}}, " a  b ab"},
      {"BPE suffix twice",
       {{"type", "Sequence"},
        {"decoders", {{{"type", "BPEDecoder"}, {"suffix", ""}}, {{"type", "BPEDecoder"}, {"suffix", ""}}}}},
       "   a      b   ab"},
      {"BPE suffix found", {{"type", "BPEDecoder"}, {"suffix", "b"}}, "a a"},
      {"Metaspace replacement", {{"type", "Metaspace"}, {"replacement", ""}},
       "decoder.replacement: expected a character"},
      {"Metaspace replacement of two characters", {{"type", "Metaspace"}, {"replacement", "ab"}},
       "decoder.replacement: expected a character"},
      {"Strip content",
       {{"type", "Strip"}, {"content", ""}, {"start", 4000000000u}, {"stop", 0}},
       "decoder.content: expected a character"},
      {"Strip content nested",
       {{"type", "Sequence"}, {"decoders", {{{"type", "Strip"}, {"content", nullptr}, {"start", 1}, {"stop", 1}}}}},
       "decoder.decoders[0].content: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = {{"added_tokens", json::array()},
                {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                {"decoder", c.decoder},
                {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b"}}}}};
    auto outcome = zarvo::testing::text_from_child([&doc]() -> std::string {
      auto tok = Tokenizer::from_json(doc.dump());
      if (!tok) return tok.error().message();
      const std::vector<std::uint32_t> ids = {0, 1, 2};
      auto text = tok->decode(ids, false);
      return text ? *text : text.error().message();
    });
    ASSERT_TRUE(outcome.has_value()) << "the load or the decode did not finish";
    EXPECT_EQ(*outcome, c.outcome);
  }
}

// encode_prefix() must agree with encode() on every corpus text, long or
// short, for files with and without a truncation, with a pre-tokenizer that
// splits words and with one that leaves the text whole.
TEST(LimitsTest, PrefixEncodingIsTheStartOfTheWholeEncoding) {
  const json corpus = reference::read_json(fixture("../reference/corpus.json"));
  ASSERT_TRUE(corpus.is_array());
  std::vector<std::string> texts;
  for (const auto& item : corpus) texts.push_back(reference::expand(item));
  // Long texts made of ordinary words, as a query or a transcript would be.
  std::string words;
  for (int i = 0; i < 20000; ++i) words += i % 7 ? "hello world " : "Café naïve 中文 😀\n";
  texts.push_back(words);
  for (const char* name : {"minilm.json", "bert.json", "whisper.json", "clap_prefix_space.json", "gemma.json",
                           "metaspace.json"}) {
    SCOPED_TRACE(name);
    Tokenizer tok = load_fixture(name);
    for (const auto& text : texts) {
      auto whole = tok.encode(text, true);
      ASSERT_TRUE(whole.has_value()) << whole.error().message();
      for (std::size_t max : {1u, 16u, 77u, 512u}) {
        SCOPED_TRACE(::testing::Message() << "max " << max << " text " << text.substr(0, 40));
        auto prefix = tok.encode_prefix(text, true, max);
        ASSERT_TRUE(prefix.has_value()) << prefix.error().message();
        const std::size_t n = std::min(max, whole->size());
        const Encoding& e = prefix->encoding;
        ASSERT_EQ(e.size(), n);
        EXPECT_EQ(prefix->complete, whole->size() <= max);
        EXPECT_TRUE(std::equal(e.ids.begin(), e.ids.end(), whole->ids.begin()));
        EXPECT_TRUE(std::equal(e.offsets.begin(), e.offsets.end(), whole->offsets.begin()));
        EXPECT_TRUE(std::equal(e.attention_mask.begin(), e.attention_mask.end(), whole->attention_mask.begin()));
        EXPECT_TRUE(std::equal(e.type_ids.begin(), e.type_ids.end(), whole->type_ids.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::ai::tokenizer
